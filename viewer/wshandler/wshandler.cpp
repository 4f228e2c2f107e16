#include "viewer/wshandler/wshandler.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>

#include "viewer/log.h"

namespace vornviewer::wshandler {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

const char* const kTooSlow = "connection too slow to keep up with messages";
const char* const kUnexpectedData = "unexpected data message";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A text in double quotes with backslash escapes, as error messages quote
// values that came from outside.
std::string quoted(std::string_view s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                o += "\\\"";
                break;
            case '\\':
                o += "\\\\";
                break;
            case '\n':
                o += "\\n";
                break;
            case '\r':
                o += "\\r";
                break;
            case '\t':
                o += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    o += fmt::format("\\x{:02x}", c);
                } else {
                    o += static_cast<char>(c);
                }
        }
    }
    return o + "\"";
}

// The host[:port] part of an Origin such as "http://localhost:8787"; empty
// when it is not a URL with an authority ("null", garbage).
std::string originHost(std::string_view origin) {
    const auto p = origin.find("://");
    if (p == std::string_view::npos || p == 0) return {};
    std::string_view rest = origin.substr(p + 3);
    const auto end = rest.find_first_of("/?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    const auto at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    return std::string(rest);
}

// What tells one failure of a connection from another in the log: the
// error's category and code (its text is the same for every connection).
std::string errorReason(const beast::error_code& ec) {
    return fmt::format("{}:{}", ec.category().name(), ec.value());
}

bool normalClose(const websocket::close_reason& r) {
    return r.code == websocket::close_code::normal || r.code == websocket::close_code::going_away;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    return iequals(host, "localhost") || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

std::pair<std::string, std::string> splitHostPort(std::string_view hp) {
    if (!hp.empty() && hp.front() == '[') {
        const auto close = hp.find(']');
        if (close == std::string_view::npos) return {std::string(hp), {}};
        std::string host(hp.substr(0, close + 1));
        std::string_view rest = hp.substr(close + 1);
        if (!rest.empty() && rest.front() == ':') return {host, std::string(rest.substr(1))};
        return {host, {}};
    }
    const auto colon = hp.find(':');
    // An IPv6 address must be in brackets: "::1:8787" is no host and port.
    if (colon == std::string_view::npos || hp.find(':', colon + 1) != std::string_view::npos)
        return {std::string(hp), {}};
    return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

namespace {

using Clock = std::chrono::steady_clock;

// The socket under Beast's WebSocket stream, noting when the system last
// took bytes of a write: the write time limit ends a write that makes no
// progress, not a large message that a browser reads while it comes (the
// connection's send buffer is small, so such a write lasts until the
// browser has read most of it).
class ProgressSocket {
  public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    explicit ProgressSocket(tcp::socket socket) : sock_(std::move(socket)) {}

    executor_type get_executor() noexcept { return sock_.get_executor(); }
    tcp::socket& next_layer() noexcept { return sock_; }
    Clock::time_point lastProgress() const { return lastProgress_; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return sock_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto h, const ConstBuffers& b) {
                // (All of a connection's work runs on its socket's strand,
                // so the handler runs there as the socket's own would.)
                sock_.async_write_some(
                    b, [this, h = std::move(h)](beast::error_code ec, std::size_t n) mutable {
                        if (n) lastProgress_ = Clock::now();
                        std::move(h)(ec, n);
                    });
            },
            handler, buffers);
    }

  private:
    tcp::socket sock_;
    Clock::time_point lastProgress_;
};

// Beast ends a connection through these (found by argument lookup): those of
// the socket underneath.
template <class Handler>
void async_teardown(beast::role_type role, ProgressSocket& s, Handler&& handler) {
    websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}
inline void teardown(beast::role_type role, ProgressSocket& s, beast::error_code& ec) {
    websocket::teardown(role, s.next_layer(), ec);
}

}  // namespace

// One WebSocket connection. All its work runs on the socket's strand.
class Session final : public std::enable_shared_from_this<Session> {
  public:
    Session(WsHandler& hub, tcp::socket socket, http::request<http::string_body> req,
            std::shared_ptr<const void> hold)
        : hub_(hub),
          ws_(std::move(socket)),
          timer_(ws_.get_executor()),
          req_(std::move(req)),
          writeTimeout_(hub.writeTimeout()),
          hold_(std::move(hold)) {}

    void start() {
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(30);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set("X-Content-Type-Options", "nosniff"); }));
        ws_.auto_fragment(false);
        ws_.text(true);
        ws_.read_message_max(WsHandler::kReadLimit);
        // Left to itself the system lets a connection's send buffer grow to
        // megabytes, where a browser that falls behind hides from the queue's
        // bound until a write stalls past the time-out (and the connection
        // then ends without a close frame).
        beast::error_code ignore;
        socket().set_option(asio::socket_base::send_buffer_size(WsHandler::kSendBuffer), ignore);
        ws_.async_accept(req_,
                         [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
    }

    // From any thread: messages wait in the queue.
    void kickFromAnywhere() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] { self->kick(); });
    }
    void closeFromAnywhere(websocket::close_code code, std::string reason) {
        asio::post(ws_.get_executor(),
                   [self = shared_from_this(), code, reason = std::move(reason)] {
                       self->closeWith(code, reason);
                   });
    }
    void shutdownFromAnywhere() {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            self->closeWith(websocket::close_code::going_away, "");
        });
    }

  private:
    tcp::socket& socket() { return ws_.next_layer().next_layer(); }

    void onAccept(beast::error_code ec) {
        if (ec) {
            // A peer can fail its handshakes as fast as it can connect.
            VV_REPEATED_FOR(hub_.handshakeFailures_, errorReason(ec), "{}", ec.message());
            return;
        }
        req_ = {};
        // From now on the handshake time-out bounds the closing handshake: a
        // browser that does not answer our close frame is dropped after the
        // write time-out, as one that does not take our messages is.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = writeTimeout_;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        sub_ = std::make_shared<Subscriber>();
        sub_->session_ = weak_from_this();
        hub_.add(sub_);
        if (hub_.OnNewSubscriber) {
            try {
                hub_.OnNewSubscriber(sub_);
            } catch (const std::exception& e) {
                // Once per connection, and a peer can connect again and again.
                VV_REPEATED_FOR(hub_.greetingFailures_, e.what(), "{}", e.what());
            }
        }
        doRead();
        kick();
    }

    // The background reader: Beast answers pings and the close handshake
    // while a read is pending; a data message is not expected from the page.
    void doRead() {
        ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onRead(ec);
        });
    }
    void onRead(beast::error_code ec) {
        if (ec) {
            // The browser went away or closed: the subscription ends quietly.
            end();
            return;
        }
        rbuf_.consume(rbuf_.size());
        closeWith(websocket::close_code::policy_error, kUnexpectedData);
    }

    // The writer: when no write is under way, writes the next message. It
    // takes everything queued at once and then writes it message by message,
    // so the queue's lock is taken once per burst, not once per message.
    // Messages go only while the connection is open: once the closing
    // handshake has begun no data frame may follow.
    void kick() {
        if (writing_ || !sub_ || ended_ || closing_) return;
        if (next_ == batch_.size()) {
            batch_.clear();
            next_ = 0;
            std::lock_guard<std::mutex> lk(sub_->mu_);
            sub_->kickPosted_ = false;
            sub_->writingCost_ = 0;
            sub_->writingLargest_ = 0;
            if (sub_->closing_ || !ws_.is_open()) return;
            batch_.assign(std::make_move_iterator(sub_->msgs_.begin()),
                          std::make_move_iterator(sub_->msgs_.end()));
            sub_->msgs_.clear();
            sub_->writingCost_ = sub_->waitingCost_;
            sub_->writingLargest_ = sub_->waitingLargest_;
            sub_->waitingCost_ = 0;
            sub_->waitingLargest_ = 0;
        }
        if (next_ == batch_.size()) return;
        writing_ = true;
        writeStarted_ = Clock::now();
        armTimer();
        ws_.async_write(
            asio::buffer(*batch_[next_]),
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        writing_ = false;
        if (ec) {
            if (!writeTimedOut_) writeFailed(ec);
            batch_.clear();
            next_ = 0;
            end();
            timer_.cancel();
            return;
        }
        {
            std::lock_guard<std::mutex> lk(sub_->mu_);
            const std::size_t cost = messageCost(*batch_[next_]);
            sub_->writingCost_ -= std::min(sub_->writingCost_, cost);
        }
        batch_[next_++].reset();
        if (ended_) {
            timer_.cancel();
            return;
        }
        if (closing_) {
            batch_.clear();
            next_ = 0;
            sendClose();
            return;
        }
        kick();
    }

    // The time limit of the write under way: the write time-out since it
    // began or since the system last took bytes of it. One timer serves
    // every write: it is set again only when it runs out, for the write then
    // under way.
    Clock::time_point writeDue() const {
        return std::max(writeStarted_, ws_.next_layer().lastProgress()) + writeTimeout_;
    }
    void armTimer() {
        if (timerSet_) return;
        timerSet_ = true;
        timer_.expires_at(writeDue());
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->onTimer(ec); });
    }
    void onTimer(beast::error_code ec) {
        timerSet_ = false;
        if (ec || !writing_) return;  // cancelled, or nothing under way: the next write sets it
        if (Clock::now() < writeDue()) {
            armTimer();
            return;
        }
        // A write that stalls that long ends the connection: no close frame
        // can follow a frame sent in part. (Said here: the reader may notice
        // the closed socket first.)
        writeTimedOut_ = true;
        writeFailed({});
        beast::error_code ignore;
        socket().close(ignore);
    }

    // The one place that reports a failed write of messages (an error, or the
    // time-out).
    void writeFailed(beast::error_code ec) {
        if (ended_ || closing_) return;
        if (writeTimedOut_) {
            VV_REPEATED_FOR(hub_.writeFailures(), "timeout", "failed to write msg: {}",
                            fmt::format("write timed out after {}s",
                                        std::chrono::duration<double>(writeTimeout_).count()));
            return;
        }
        // The browser's own close frame came first: nothing went wrong.
        if (normalClose(ws_.reason())) return;
        VV_REPEATED_FOR(hub_.writeFailures(), errorReason(ec), "failed to write msg: {}",
                        ec.message());
    }

    // Nothing more is queued; the close frame follows the message being
    // written, if any (Beast takes no close while a write is under way).
    void closeWith(websocket::close_code code, const std::string& reason) {
        // Not while Beast answers the browser's own close.
        if (ended_ || closing_ || !ws_.is_open()) return;
        closing_ = true;
        closeReason_ = websocket::close_reason(code, reason);
        dropQueue();
        if (!writing_) sendClose();
    }
    void sendClose() {
        timer_.cancel();  // the closing handshake has a time limit of its own
        if (ended_ || !ws_.is_open()) {
            end();
            return;
        }
        ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code) {
            self->end();
            beast::error_code ignore;
            self->socket().close(ignore);
        });
    }

    // Nothing more goes to this subscriber (a message being written finishes).
    void dropQueue() {
        batch_.resize(std::min(batch_.size(), next_ + (writing_ ? 1 : 0)));
        if (!sub_) return;
        sub_->closing_ = true;
        std::lock_guard<std::mutex> lk(sub_->mu_);
        sub_->msgs_.clear();
        sub_->waitingCost_ = sub_->waitingLargest_ = 0;
        sub_->writingCost_ = sub_->writingLargest_ = 0;
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        if (sub_) {
            hub_.remove(sub_);
            dropQueue();
        }
        // Nothing more to say: a close handshake already under way finishes by
        // itself, otherwise the connection (broken or closed) is dropped.
        if (!closing_) {
            beast::error_code ignore;
            socket().close(ignore);
        }
        // A write still under way keeps its time limit.
        if (!writing_) timer_.cancel();
    }

    WsHandler& hub_;
    websocket::stream<ProgressSocket> ws_;
    asio::steady_timer timer_;
    http::request<http::string_body> req_;
    beast::flat_buffer rbuf_;
    SubscriberPtr sub_;
    const std::chrono::milliseconds writeTimeout_;
    std::vector<Message> batch_;  // taken from the queue; batch_[next_] is written next
    std::size_t next_ = 0;
    Clock::time_point writeStarted_;
    websocket::close_reason closeReason_;
    bool writing_ = false;
    bool timerSet_ = false;
    bool closing_ = false;
    bool ended_ = false;
    bool writeTimedOut_ = false;
    std::shared_ptr<const void> hold_;
};

void Subscriber::closeSlow() {
    if (closing_.exchange(true)) return;
    if (auto s = session_.lock())
        s->closeFromAnywhere(websocket::close_code::policy_error, kTooSlow);
}

WsHandler::WsHandler() = default;
WsHandler::~WsHandler() = default;

void WsHandler::EnableDebugMode() {
    debug_.store(true);
}

std::optional<std::string> WsHandler::checkUpgrade(const http::request<http::string_body>& req,
                                                   unsigned& status) const {
    if (!websocket::is_upgrade(req)) {
        status = 426;
        return "WebSocket protocol violation: not a WebSocket upgrade request";
    }
    auto it = req.find(http::field::origin);
    if (it == req.end()) return std::nullopt;  // not a browser page: nothing to check
    const std::string origin(it->value());
    const std::string host(req[http::field::host]);
    const std::string oh = originHost(origin);
    if (!oh.empty() && iequals(oh, host)) return std::nullopt;
    if (debug_.load() && !oh.empty() && isLoopbackHost(splitHostPort(oh).first))
        return std::nullopt;
    status = 403;
    return fmt::format("request Origin {} is not authorized for Host {}", quoted(origin),
                       quoted(host));
}

void WsHandler::SubscribeHandler(asio::ip::tcp::socket socket, http::request<http::string_body> req,
                                 std::shared_ptr<const void> hold) {
    std::make_shared<Session>(*this, std::move(socket), std::move(req), std::move(hold))->start();
}

void WsHandler::add(const SubscriberPtr& s) {
    std::lock_guard<std::mutex> lk(subscribersMu_);
    subscribers_.insert(s);
}

void WsHandler::remove(const SubscriberPtr& s) {
    std::lock_guard<std::mutex> lk(subscribersMu_);
    subscribers_.erase(s);
}

bool WsHandler::HasSubscriber() {
    std::lock_guard<std::mutex> lk(subscribersMu_);
    return !subscribers_.empty();
}

std::size_t WsHandler::subscriberCount() {
    std::lock_guard<std::mutex> lk(subscribersMu_);
    return subscribers_.size();
}

Message share(std::string msg) {
    return std::make_shared<const std::string>(std::move(msg));
}

std::size_t messageCost(const std::string& msg) {
    // What the allocator adds to each allocation (its header and rounding).
    constexpr std::size_t kPerAllocation = 16;
    // The shared block: the counts, its table pointer and the string.
    constexpr std::size_t kShared = 2 * sizeof(long) + sizeof(void*) + sizeof(std::string);
    std::size_t c = sizeof(Message) + kShared + kPerAllocation;
    if (msg.capacity() > std::string().capacity()) c += msg.capacity() + 1 + kPerAllocation;
    return c;
}

void WsHandler::enqueue(const SubscriberPtr& s, Message msg) {
    const std::size_t cost = messageCost(*msg);
    bool tooSlow = false;
    bool kick = false;
    {
        std::lock_guard<std::mutex> lk(s->mu_);
        if (s->closing_) return;
        const std::size_t unsent = s->waitingCost_ + s->writingCost_ + cost;
        // (The largest taken by the writer may have been sent already: then
        // what is left of them stands for it.)
        const std::size_t largest =
            std::max({s->waitingLargest_, std::min(s->writingLargest_, s->writingCost_), cost});
        if (unsent - largest > Subscriber::kQueueBytes) {
            tooSlow = true;
        } else {
            s->waitingCost_ += cost;
            s->waitingLargest_ = std::max(s->waitingLargest_, cost);
            s->msgs_.push_back(std::move(msg));
            kick = !s->kickPosted_;
            s->kickPosted_ = true;
        }
    }
    if (tooSlow) {
        s->closeSlow();
        return;
    }
    if (kick)
        if (auto session = s->session_.lock()) session->kickFromAnywhere();
}

void WsHandler::Publish(std::string msg) {
    Publish(share(std::move(msg)));
}

void WsHandler::Publish(Message msg) {
    if (!msg) return;
    std::lock_guard<std::mutex> lk(subscribersMu_);
    for (const auto& s : subscribers_) enqueue(s, msg);
}

void WsHandler::PublishTo(const SubscriberPtr& s, std::string msg) {
    PublishTo(s, share(std::move(msg)));
}

void WsHandler::PublishTo(const SubscriberPtr& s, Message msg) {
    if (!s || !msg) return;
    enqueue(s, std::move(msg));
}

void WsHandler::PublishJSON(std::string_view type, const std::function<void(json::Writer&)>& data) {
    if (auto m = wsMsg(type, data)) Publish(std::move(*m));
}

void WsHandler::PublishToJSON(const SubscriberPtr& s, std::string_view type,
                              const std::function<void(json::Writer&)>& data) {
    if (auto m = wsMsg(type, data)) PublishTo(s, std::move(*m));
}

void WsHandler::closeAll() {
    std::vector<SubscriberPtr> subs;
    {
        std::lock_guard<std::mutex> lk(subscribersMu_);
        subs.assign(subscribers_.begin(), subscribers_.end());
    }
    for (auto& s : subs)
        if (auto session = s->session_.lock()) session->shutdownFromAnywhere();
}

std::optional<std::string> wsMsg(std::string_view type,
                                 const std::function<void(json::Writer&)>& data) {
    json::Writer w;
    w.beginObject().key("type").string(type).key("data");
    if (data) {
        data(w);
    } else {
        w.null();
    }
    w.endObject();
    return w.result();
}

std::optional<std::string> versionMsg(std::string_view core, std::string_view name) {
    return wsMsg("version", [&](json::Writer& w) {
        w.beginObject().key("core").string(core).key("name").string(name).endObject();
    });
}

std::optional<std::string> rtDataMsg(std::uint32_t serial, const std::vector<float>& values,
                                     json::TimePoint t) {
    std::vector<std::uint64_t> keys;
    for (std::size_t i = 0; i < values.size(); ++i) keys.push_back(i + 1);
    json::sortKeysAsText(keys);
    return wsMsg("rt-data", [&](json::Writer& w) {
        w.beginObject().key("serial").number(serial).key("values").beginObject();
        for (auto k : keys) {
            w.key(std::to_string(k)).beginArray().beginObject();
            w.key("value").float32(values[k - 1]).key("time").time(t);
            w.endObject().endArray();
        }
        w.endObject().endObject();
    });
}

}  // namespace vornviewer::wshandler
