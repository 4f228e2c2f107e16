#include "viewer/grpc.h"

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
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
// them, -vv shows them in the program's line format.
void grpcLog(gpr_log_func_args* a) {
    if (!logEnabled(LogLevel::Debug)) return;
    logWrite(LogLevel::Debug, a->message ? a->message : "", a->file ? a->file : "grpc", a->line,
             "grpc");
}

void routeGrpcLog() {
    static std::once_flag once;
    std::call_once(once, [] { gpr_set_log_function(grpcLog); });
}

}  // namespace

struct GRPC::State {
    std::shared_ptr<grpc::Channel> conn;
    std::unique_ptr<::Stream::Stub> ss;
    std::atomic<bool> conOk{false};
    std::atomic<bool> stop{false};
    std::thread watcher;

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
            VV_DEBUG("grpc: Dial: new state: {}\n", stateName(last));
        }
    }
};

struct EventsStream::Call {
    grpc::ClientContext ctx;
    google::protobuf::Empty reply;
    std::unique_ptr<grpc::ClientWriter<::Event>> writer;
};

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

GRPC::GRPC() : st_(std::make_shared<State>()) {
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

    auto conn = grpc::CreateCustomChannel(address, creds, args);
    if (!conn) return "grpc: cannot make a channel to " + address;
    st_->conn = conn;
    st_->ss = ::Stream::NewStub(conn);
    st_->watcher = std::thread([st = st_.get()] { st->watch(); });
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
    nilStream();
}

std::optional<std::string> EventsStream::createStream() {
    if (!rpc_->ss) {
        call_.reset();
        return "grpc: not dialled";
    }
    auto call = std::make_unique<Call>();
    call->writer = rpc_->ss->Events(&call->ctx, &call->reply);
    if (!call->writer) {
        const std::string err = "cannot open the Events stream";
        VV_ERROR("grpc: createStream: {}\n", err);
        call_.reset();
        return err;
    }
    call_ = std::move(call);
    return std::nullopt;
}

void EventsStream::nilStream() {
    if (!call_) return;
    call_->ctx.TryCancel();
    call_->writer->Finish();
    call_.reset();
}

std::optional<std::string> EventsStream::sendDevice() {
    if (!call_) return "no stream";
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
    if (call_->writer->Write(ev)) return std::nullopt;
    // A failed write means the call has ended: Finish collects its status
    // (which tells why) at once and releases the call.
    const std::string err = statusText(call_->writer->Finish());
    VV_ERROR("grpc: sendDevice: {}\n", err);
    call_.reset();
    return err;
}

void EventsStream::SendData(std::chrono::system_clock::time_point t,
                            const std::vector<float>& values) {
    if (!rpc_->conOk.load()) return;
    if (!call_) {
        if (createStream()) return;
        if (sendDevice()) return;  // sendDevice dropped the stream already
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
    if (call_->writer->Write(ev)) return;
    const std::string err = statusText(call_->writer->Finish());
    VV_ERROR("grpc: SendData: {}\n", err);
    call_.reset();
}

void EventsStream::Close() {
    if (!call_) return;
    // A service that takes the end of the stream but never answers must not
    // hold up the sensor's removal: the call is cancelled when its end has
    // not come within kCloseWait (TryCancel may be called from any thread).
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread guard([&] {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, kCloseWait, [&] { return done; })) call_->ctx.TryCancel();
    });
    bool ok = call_->writer->WritesDone();
    grpc::Status st = call_->writer->Finish();
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_one();
    guard.join();
    if (!ok && st.ok())
        st = grpc::Status(grpc::StatusCode::UNKNOWN, "closing the send direction failed");
    if (!st.ok()) VV_ERROR("grpc: Close: {}\n", statusText(st));
    call_.reset();
}

}  // namespace vornviewer
