#include "viewer/grpc.h"

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "viewer/log.h"
#include "viewer/proto/dravin.grpc.pb.h"

namespace vornviewer {

namespace {

const char* stateName(grpc_connectivity_state s) {
    switch (s) {
        case GRPC_CHANNEL_IDLE:
            return "IDLE";
        case GRPC_CHANNEL_CONNECTING:
            return "CONNECTING";
        case GRPC_CHANNEL_READY:
            return "READY";
        case GRPC_CHANNEL_TRANSIENT_FAILURE:
            return "TRANSIENT_FAILURE";
        case GRPC_CHANNEL_SHUTDOWN:
            return "SHUTDOWN";
    }
    return "Invalid-State";
}

// The error text of a failed call, in the service's usual wording.
std::string statusText(const grpc::Status& s) {
    static const char* const names[] = {
        "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
        "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
        "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
        "DataLoss", "Unauthenticated"};
    const int code = static_cast<int>(s.error_code());
    const char* name = code >= 0 && code <= 16 ? names[code] : "Unknown";
    return fmt::format("rpc error: code = {} desc = {}", name, s.error_message());
}

// What tells one failed call from another in the log: its status code (the
// description may name addresses and differ each time).
std::string statusReason(const grpc::Status& s) {
    return std::to_string(static_cast<int>(s.error_code()));
}

// Counts the certificates in a PEM text; 0 when none parses.
int countCertificates(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return 0;
    int n = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_free(x);
        ++n;
    }
    BIO_free(bio);
    return n;
}

// The gRPC library's own messages (a failed TLS handshake at every
// connection attempt, say) go into the program's logger at debug level
// instead of straight to standard error: a default run shows nothing of
// them, -vv shows them in the program's line format. A service can make
// them repeat (a failed handshake at every attempt, a connection it drops
// as soon as it is made): each place in the library that writes one is a
// reason of its own, written once and then counted per window.
void grpcLog(gpr_log_func_args* a) {
    if (!logEnabled(LogLevel::Debug)) return;
    // Never destroyed: the library's threads may log at exit (the program's
    // end writes what is counted).
    static auto* lines = new RepeatedLine(LogLevel::Debug, "gRPC library messages");
    const char* file = a->file ? a->file : "grpc";
    lines->write(fmt::format("{}:{}", file, a->line), a->message ? a->message : "", file, a->line,
                 "grpc");
}

void routeGrpcLog() {
    static std::once_flag once;
    std::call_once(once, [] { gpr_set_log_function(grpcLog); });
}

}  // namespace

using Steady = std::chrono::steady_clock;

struct GRPC::State {
    explicit State(StreamLimits l) : limits(l) {}
    ~State();

    const StreamLimits limits;
    std::shared_ptr<grpc::Channel> conn;
    std::unique_ptr<::Stream::Stub> ss;
    std::atomic<bool> conOk{false};
    std::atomic<bool> stop{false};
    std::thread watcher;

    // The streams' operations complete here, and one thread (started by
    // Dial) runs what follows each: the next write, the end of a call.
    grpc::CompletionQueue cq;
    std::thread sender;
    void send();

    // Events the service never got: dropped because their stream's queue
    // was full, or still held by a stream that was cancelled. Counted for all
    // streams: the first drop is logged at once, then at most one line per
    // limits.logWindow with the sum.
    RepeatedLine dropped{LogLevel::Error,
                         [](std::uint64_t n, double seconds, std::string_view) {
                             return fmt::format(
                                 "grpc: SendData: {} more event(s) dropped within {}s: the "
                                 "service does not take them fast enough\n",
                                 n, seconds);
                         },
                         limits.logWindow};
    void drop(std::size_t n) {
        if (n == 0) return;
        VV_REPEATED_COUNT(
            dropped, n,
            "grpc: SendData: {} event(s) dropped: the service does not take them fast enough\n", n);
    }

    // The failure lines, one kind per step of a stream and one for stalled
    // streams, each for all streams: a service that ends every stream, or
    // restarts under the streams of many sensors, gives one line per kind
    // and window, not one per stream and failure.
    RepeatedLine createStreamFailed{LogLevel::Error, "grpc: createStream errors", limits.logWindow};
    RepeatedLine sendDeviceFailed{LogLevel::Error, "grpc: sendDevice errors", limits.logWindow};
    RepeatedLine sendDataFailed{LogLevel::Error, "grpc: SendData errors", limits.logWindow};
    RepeatedLine closeFailed{LogLevel::Error, "grpc: Close errors", limits.logWindow};
    RepeatedLine stalled{LogLevel::Error, "grpc: stalled streams", limits.logWindow};
    // A service that drops each connection as soon as it is ready makes the
    // state change many times a second: each state is a reason of its own.
    RepeatedLine stateChanges{LogLevel::Debug, "grpc: Dial: state changes", limits.logWindow};
    RepeatedLine& failed(std::string_view step) {
        return step == "createStream" ? createStreamFailed
               : step == "sendDevice" ? sendDeviceFailed
               : step == "Close"      ? closeFailed
                                      : sendDataFailed;
    }

    // The watcher: follows the channel's state and keeps conOk in step. An idle
    // channel does not connect on its own (after a lost connection gRPC drops
    // back to IDLE), so the watcher asks it to whenever it sees IDLE; otherwise
    // the viewer would never reach the service again after a service restart.
    void watch() {
        grpc_connectivity_state last = conn->GetState(true);
        while (!stop.load()) {
            if (last == GRPC_CHANNEL_IDLE) conn->GetState(true);
            const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(250);
            if (!conn->WaitForStateChange(last, deadline)) continue;
            last = conn->GetState(false);
            conOk.store(last == GRPC_CHANNEL_READY);
            VV_REPEATED_FOR(stateChanges, stateName(last), "grpc: Dial: new state: {}\n",
                            stateName(last));
        }
    }
};

// One open Events call on the streams' completion queue. The device handler
// queues events; the writer thread (GRPC::State::send) writes them one after
// the other, each completion starting the next. The final status is asked for
// at once, so a call the service ends is noticed without a write. The record
// keeps itself alive until every operation has completed, so a stream that
// is dropped may end a little later.
class EventsStream::Call {
  public:
    enum class Health { Ok, Failed, Ended, Stalled };

    // One operation's completion-queue tag.
    struct Op {
        enum Kind { Write, Finish } kind;
        Call* call;
    };

    static std::shared_ptr<Call> open(::Stream::Stub& ss, grpc::CompletionQueue& cq) {
        std::shared_ptr<Call> c(new Call);
        c->self_ = c;
        c->w_ = ss.PrepareAsyncEvents(&c->ctx_, &c->reply_, &cq);
        // Opening shares the writes' operation: it is the first write, and
        // the first event follows when it has completed.
        c->writing_ = true;
        c->writeSince_ = Steady::now();
        c->pending_ = 2;
        c->w_->StartCall(&c->writeOp_);
        c->w_->Finish(&c->status_, &c->finishOp_);
        return c;
    }

    // The call's state as the handler sees it: Ended once the call is over
    // (status() tells why), Failed while a failed write waits for the call's
    // end, Stalled when a write has not completed within `stall`.
    Health health(std::chrono::milliseconds stall) {
        std::lock_guard<std::mutex> l(mu_);
        if (done_) return Health::Ended;
        if (writing_ && Steady::now() - writeSince_ >= stall) return Health::Stalled;
        return failed_ ? Health::Failed : Health::Ok;
    }

    // Queues one event; false when the queue is full (the event is dropped).
    bool push(::Event ev, std::size_t limit) {
        const ::Event* first;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (over()) return true;  // ending: the event goes with the call
            if (queue_.size() >= limit) return false;
            queue_.push_back(std::move(ev));
            if (writing_) return true;
            startWrite();
            first = &queue_.front();
        }
        // Outside the lock: the library may do the socket's work on this
        // thread. A deque's elements stay where they are while others are
        // added, and the writer thread takes this one off only once written.
        w_->Write(*first, &writeOp_);
        return true;
    }

    // Ends the sending side once the queue is written.
    void close() {
        {
            std::lock_guard<std::mutex> l(mu_);
            closing_ = true;
            if (writing_ || over()) return;
            startWrite();
            sentClose_ = true;
        }
        w_->WritesDone(&writeOp_);
    }

    // Cancels the call (any thread); its end follows shortly. The number of
    // events it had not written (queued or in flight), counted once.
    std::size_t cancel() {
        std::size_t unwritten = 0;
        {
            std::lock_guard<std::mutex> l(mu_);
            if (!cancelled_ && !finished_) unwritten = queue_.size();
            cancelled_ = true;
        }
        ctx_.TryCancel();
        return unwritten;
    }

    std::size_t queued() {
        std::lock_guard<std::mutex> l(mu_);
        return queue_.size();
    }
    Steady::duration writeWaiting() {
        std::lock_guard<std::mutex> l(mu_);
        return writing_ && !done_ ? Steady::now() - writeSince_ : Steady::duration::zero();
    }

    bool waitDone(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> l(mu_);
        return doneCv_.wait_for(l, limit, [this] { return done_; });
    }

    grpc::Status status() {
        std::lock_guard<std::mutex> l(mu_);
        if (!done_) return grpc::Status(grpc::StatusCode::CANCELLED, "the call has not ended");
        if (status_.ok() && failed_ && sentClose_)
            return grpc::Status(grpc::StatusCode::UNKNOWN, "closing the send direction failed");
        return status_;
    }
    // What the failed write was: the opening, the device event, a reading.
    const char* failedStep() {
        std::lock_guard<std::mutex> l(mu_);
        return failedStep_;
    }

    // The writer thread: an operation has completed.
    void completed(Op::Kind kind, bool ok) {
        const ::Event* next = nullptr;
        bool sendClose = false;
        std::shared_ptr<Call> last;
        {
            std::lock_guard<std::mutex> l(mu_);
            --pending_;
            if (kind == Op::Finish) {
                finished_ = true;
            } else if (!ok) {
                // The call is broken: nothing more is written. The write stays
                // "in progress", so a call whose end never comes counts as stalled.
                failed_ = true;
                failedStep_ = !started_                     ? "createStream"
                              : sentClose_                  ? "Close"
                              : queue_.front().has_device() ? "sendDevice"
                                                            : "SendData";
            } else {
                if (started_ && !sentClose_) queue_.pop_front();
                started_ = true;
                writing_ = false;
                if (!over() && !sentClose_) {
                    if (!queue_.empty()) {
                        startWrite();
                        next = &queue_.front();
                    } else if (closing_) {
                        startWrite();
                        sentClose_ = sendClose = true;
                    }
                }
            }
            if (finished_ && pending_ == 0) {
                done_ = true;
                last = std::move(self_);
                doneCv_.notify_all();
            }
        }
        if (next) w_->Write(*next, &writeOp_);
        if (sendClose) w_->WritesDone(&writeOp_);
        // `last` may be the final reference: the record goes with it.
    }

  private:
    Call() = default;

    bool over() const { return cancelled_ || failed_ || finished_; }
    void startWrite() {
        writing_ = true;
        writeSince_ = Steady::now();
        ++pending_;
    }

    grpc::ClientContext ctx_;
    google::protobuf::Empty reply_;
    std::unique_ptr<grpc::ClientAsyncWriter<::Event>> w_;
    Op writeOp_{Op::Write, this};
    Op finishOp_{Op::Finish, this};
    std::shared_ptr<Call> self_;

    std::mutex mu_;
    std::condition_variable doneCv_;
    std::deque<::Event> queue_;  // front: the event being written while writing_
    int pending_ = 0;            // operations started and not completed
    bool started_ = false;       // the opening has completed
    bool writing_ = false;       // the writes' operation is in progress
    Steady::time_point writeSince_{};
    bool failed_ = false;
    const char* failedStep_ = "SendData";
    bool closing_ = false;
    bool sentClose_ = false;
    bool cancelled_ = false;
    bool finished_ = false;  // the final status is in
    bool done_ = false;      // finished_ and nothing pending
    grpc::Status status_;
};

void GRPC::State::send() {
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
        auto* op = static_cast<EventsStream::Call::Op*>(tag);
        op->call->completed(op->kind, ok);
    }
}

GRPC::State::~State() {
    // Every call has been cancelled or has ended by now (a stream cancels its
    // call when it goes); the thread runs what is left and ends.
    cq.Shutdown();
    if (sender.joinable()) {
        sender.join();
    } else {
        void* tag;
        bool ok;
        while (cq.Next(&tag, &ok)) {
        }
    }
}

std::shared_ptr<grpc::ChannelCredentials> createCredentials(std::string_view serverName,
                                                            std::string_view caPem) {
    // The channel adds the certificates lazily at the first handshake; check
    // them now so an unusable built-in certificate stops the program at once.
    if (countCertificates(caPem) == 0) {
        VV_FATAL("grpc: credentials: failed to append certificates");
        std::exit(1);  // in case the logger's fatal level did not end the process
    }
    (void)serverName;  // the expected name is a channel argument (see Dial)
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = std::string(caPem);
    return grpc::SslCredentials(opts);
}

GRPC::GRPC(StreamLimits limits) : st_(std::make_shared<State>(limits)) {
    routeGrpcLog();
}

GRPC::~GRPC() {
    st_->stop.store(true);
    if (st_->watcher.joinable()) st_->watcher.join();
}

bool GRPC::conOk() const {
    return st_->conOk.load();
}

std::optional<std::string> GRPC::Dial(const std::string& address) {
    static constexpr const char* kServerName = "devivozuv";
    if (st_->conn) return "grpc: already dialled";
    if (address.empty()) return "grpc: empty service address";
    auto creds = createCredentials(kServerName);

    grpc::ChannelArguments args;
    // The certificate must be valid for the service's name, whatever host the
    // address names.
    args.SetSslTargetNameOverride(kServerName);
    // Back-off: 1 s first, at most 30 s; each connection attempt gets at least
    // 20 s. gRPC keeps its own multiplier (1.6) and jitter (0.2): it has no
    // argument for either.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 30000);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20000);
    // Keep-alive pings while streams are open, so a service that has gone
    // without closing the connection is noticed. Five minutes is the shortest
    // interval services accept by default (a shorter one gets the connection
    // closed for too many pings); a service that is there but takes nothing
    // is noticed by the streams' own bound (StreamLimits::stall).
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 5 * 60 * 1000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20 * 1000);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // No retries: the library's retry layer keeps a record of every message
    // of a call until the call ends, so a stream that lives for days would
    // hold all it ever sent. A failed stream is opened again by SendData.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);

    auto conn = grpc::CreateCustomChannel(address, creds, args);
    if (!conn) return "grpc: cannot make a channel to " + address;
    st_->conn = conn;
    st_->ss = ::Stream::NewStub(conn);
    st_->watcher = std::thread([st = st_.get()] { st->watch(); });
    st_->sender = std::thread([st = st_.get()] { st->send(); });
    return std::nullopt;
}

std::unique_ptr<EventsStream> GRPC::CreateEventsStream(DravinDevice dev) {
    std::unique_ptr<EventsStream> es(new EventsStream(st_, std::move(dev)));
    if (st_->conOk.load()) {
        if (!es->createStream()) es->sendDevice();
    }
    return es;
}

EventsStream::EventsStream(std::shared_ptr<GRPC::State> rpc, DravinDevice dev)
    : rpc_(std::move(rpc)), dev_(std::move(dev)) {}

EventsStream::~EventsStream() {
    rpc_->drop(nilStream());
}

std::optional<std::string> EventsStream::createStream() {
    if (!rpc_->ss) {
        call_.reset();
        return "grpc: not dialled";
    }
    call_ = Call::open(*rpc_->ss, rpc_->cq);
    return std::nullopt;
}

// Drops the stream: the call is cancelled and ends in the background (its
// end is waited for briefly, so little outlives the stream).
std::size_t EventsStream::nilStream() {
    if (!call_) return 0;
    const std::size_t unwritten = call_->cancel();
    call_->waitDone(std::chrono::milliseconds(500));
    call_.reset();
    return unwritten;
}

std::size_t EventsStream::queued() const {
    return call_ ? call_->queued() : 0;
}

std::chrono::steady_clock::duration EventsStream::writeWaiting() const {
    return call_ ? call_->writeWaiting() : Steady::duration::zero();
}

void EventsStream::sendDevice() {
    if (!call_) return;
    ::Event ev;
    ::Device* d = ev.mutable_device();
    d->mutable_serial()->set_nb(dev_.serial);
    d->set_name(dev_.name);
    d->set_sw_number(dev_.sw_number);
    d->set_version(dev_.version);
    d->set_address(dev_.address);
    ::VornDevice* v = d->mutable_vorn();
    v->set_hash(std::string(dev_.hash.begin(), dev_.hash.end()));
    v->set_capabilities(dev_.capabilities);
    // The first event of a fresh call always fits; its failure shows later,
    // as the call's end ("grpc: sendDevice: ..." in SendData).
    call_->push(std::move(ev), rpc_->limits.queue);
}

void EventsStream::SendData(std::chrono::system_clock::time_point t,
                            const std::vector<float>& values) {
    if (!rpc_->conOk.load()) return;
    if (call_) {
        // What happened to the stream since the last reading: a call that has
        // ended or stalled is reported and dropped, and this reading goes with
        // it; the next one opens a new stream, device event first.
        switch (call_->health(rpc_->limits.stall)) {
            case Call::Health::Ok:
                break;
            case Call::Health::Failed:  // its end (and why) follows shortly
                return;
            case Call::Health::Ended: {
                const char* step = call_->failedStep();
                VV_REPEATED_FOR(rpc_->failed(step), statusReason(call_->status()), "grpc: {}: {}\n",
                                step, statusText(call_->status()));
                call_.reset();
                return;
            }
            case Call::Health::Stalled:
                // One write that has not completed: the service may be taking
                // events, only too slowly to make room for this stream's.
                VV_REPEATED(rpc_->stalled,
                            "grpc: SendData: an event has waited {} ms to be sent: the service "
                            "takes them too slowly, the stream is cancelled\n",
                            rpc_->limits.stall.count());
                // What the stream held and this reading are lost.
                rpc_->drop(nilStream() + 1);
                return;
        }
    } else {
        if (createStream()) return;
        sendDevice();
    }
    ::Event ev;
    ::TimeValue* tv = ev.mutable_time_values();
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t nanos = ns % 1000000000;
    if (nanos < 0) {  // before 1970: nanos stay within [0, 1e9)
        nanos += 1000000000;
        secs -= 1;
    }
    tv->mutable_time()->set_seconds(secs);
    tv->mutable_time()->set_nanos(static_cast<std::int32_t>(nanos));
    for (std::size_t i = 0; i < values.size(); ++i) {
        ::ChValue* cv = tv->add_values();
        cv->set_channel(static_cast<std::uint32_t>(i + 1));
        cv->set_value(values[i]);
    }
    if (!call_->push(std::move(ev), rpc_->limits.queue)) rpc_->drop(1);
}

void EventsStream::Close() {
    if (!call_) return;
    // What is queued is written first; a service that takes the end of the
    // stream but never answers (or takes nothing) must not hold up the
    // sensor's removal: the call is cancelled when its end has not come
    // within kCloseWait, and at once when the service has already stopped
    // taking the stream's events.
    const bool stalled = call_->health(rpc_->limits.stall) == Call::Health::Stalled;
    if (!stalled) call_->close();
    if (stalled || !call_->waitDone(kCloseWait)) {
        rpc_->drop(call_->cancel());
        call_->waitDone(std::chrono::milliseconds(500));
    }
    const grpc::Status st = call_->status();
    if (!st.ok())
        VV_REPEATED_FOR(rpc_->closeFailed, statusReason(st), "grpc: Close: {}\n", statusText(st));
    call_.reset();
}

}  // namespace vornviewer
