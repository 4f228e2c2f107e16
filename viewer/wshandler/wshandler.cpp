#include "viewer/wshandler/wshandler.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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

// The writes of Beast's WebSocket stream (the upgrade answer, pongs, the
// close frame) handed to the connection's writer, which sends them with the
// messages. `done` gets the write's outcome.
class ControlWriter {
  public:
    virtual void writeControl(std::vector<asio::const_buffer> bufs,
                              std::function<void(beast::error_code)> done) = 0;

  protected:
    ~ControlWriter() = default;
};

// The layer under Beast's WebSocket stream: reads go to the socket, writes
// to the connection's writer. Beast writes one frame at a time and waits for
// each; the messages are framed by the writer itself, so that everything
// queued goes out in one write.
class Wire {
  public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    Wire(tcp::socket socket, ControlWriter& writer) : sock_(std::move(socket)), writer_(&writer) {}

    executor_type get_executor() noexcept { return sock_.get_executor(); }
    tcp::socket& next_layer() noexcept { return sock_; }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return sock_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto h, const ConstBuffers& b) {
                std::vector<asio::const_buffer> bufs(asio::buffer_sequence_begin(b),
                                                     asio::buffer_sequence_end(b));
                const std::size_t n = asio::buffer_size(b);
                auto hp = std::make_shared<std::decay_t<decltype(h)>>(std::move(h));
                writer_->writeControl(std::move(bufs), [hp, n](beast::error_code ec) {
                    std::move (*hp)(ec, ec ? 0 : n);
                });
            },
            handler, buffers);
    }

  private:
    tcp::socket sock_;
    ControlWriter* writer_;
};

// Beast ends a connection through these (found by argument lookup): those of
// the socket underneath.
template <class Handler>
void async_teardown(beast::role_type role, Wire& w, Handler&& handler) {
    websocket::async_teardown(role, w.next_layer(), std::forward<Handler>(handler));
}
inline void teardown(beast::role_type role, Wire& w, beast::error_code& ec) {
    websocket::teardown(role, w.next_layer(), ec);
}

// The header of an unmasked final text frame of `n` bytes (server to
// browser); returns its length.
std::size_t textFrameHeader(std::array<unsigned char, 10>& h, std::size_t n) {
    h[0] = 0x81;
    if (n < 126) {
        h[1] = static_cast<unsigned char>(n);
        return 2;
    }
    if (n <= 0xFFFF) {
        h[1] = 126;
        h[2] = static_cast<unsigned char>(n >> 8);
        h[3] = static_cast<unsigned char>(n);
        return 4;
    }
    h[1] = 127;
    for (int i = 0; i < 8; ++i)
        h[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
    return 10;
}

}  // namespace

// One WebSocket connection. All its work runs on the socket's strand.
class Session final : public std::enable_shared_from_this<Session>, private ControlWriter {
  public:
    Session(WsHandler& hub, tcp::socket socket, http::request<http::string_body> req,
            std::shared_ptr<const void> hold)
        : hub_(hub),
          ws_(std::move(socket), static_cast<ControlWriter&>(*this)),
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
        ws_.read_message_max(WsHandler::kReadLimit);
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

    void writeControl(std::vector<asio::const_buffer> bufs,
                      std::function<void(beast::error_code)> done) override {
        control_.push_back({std::move(bufs), std::move(done)});
        kick();
    }

    // The writer: when no write is under way, sends every queued message
    // and every frame Beast has asked for in one gathered write. Messages go
    // only while the connection is open: once Beast has begun the closing
    // handshake (its close frame is then among the control frames, or
    // already sent), no data frame may follow.
    void kick() {
        if (writing_) return;
        const bool open = sub_ && !ended_ && !closing_ && ws_.is_open();
        if (sub_) {
            std::lock_guard<std::mutex> lk(sub_->mu_);
            sub_->kickPosted_ = false;
            if (open && !sub_->closing_) {
                batch_.assign(std::make_move_iterator(sub_->msgs_.begin()),
                              std::make_move_iterator(sub_->msgs_.end()));
                sub_->msgs_.clear();
            }
        }
        inflightControl_ = std::move(control_);
        control_.clear();
        if (batch_.empty() && inflightControl_.empty()) return;

        heads_.resize(batch_.size());
        bufs_.clear();
        batchBytes_ = 0;
        for (std::size_t i = 0; i < batch_.size(); ++i) {
            const std::string& m = *batch_[i];
            bufs_.emplace_back(heads_[i].data(), textFrameHeader(heads_[i], m.size()));
            bufs_.emplace_back(m.data(), m.size());
            batchBytes_ += m.size();
        }
        for (const auto& c : inflightControl_)
            bufs_.insert(bufs_.end(), c.bufs.begin(), c.bufs.end());

        writing_ = true;
        writeTimedOut_ = false;
        const auto seq = ++writeSeq_;
        timer_.expires_after(writeTimeout_);
        timer_.async_wait([self = shared_from_this(), seq](beast::error_code ec) {
            // (A time-out that fired as its write finished is not the next write's.)
            if (!ec && self->writing_ && self->writeSeq_ == seq) {
                // A write that does not finish in time ends the connection.
                // (Said here: the reader may notice the closed socket first.)
                self->writeTimedOut_ = true;
                if (!self->batch_.empty()) self->writeFailed({});
                beast::error_code ignore;
                self->socket().close(ignore);
            }
        });
        asio::async_write(
            socket(), bufs_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
    }

    void onWrite(beast::error_code ec) {
        writing_ = false;
        timer_.cancel();
        const bool hadMessages = !batch_.empty();
        if (sub_) {
            std::lock_guard<std::mutex> lk(sub_->mu_);
            sub_->unsent_ -= std::min(sub_->unsent_, batchBytes_);
        }
        batch_.clear();
        batchBytes_ = 0;
        auto control = std::move(inflightControl_);
        inflightControl_.clear();
        if (ec) {
            if (hadMessages && !writeTimedOut_) writeFailed(ec);
            end();
        }
        // Beast's own writes end here; it may ask for the next one at once.
        for (auto& c : control) c.done(ec);
        kick();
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

    void closeWith(websocket::close_code code, const std::string& reason) {
        // Not while Beast answers the browser's own close.
        if (ended_ || closing_ || !ws_.is_open()) return;
        closing_ = true;
        dropQueue();
        ws_.async_close(websocket::close_reason(code, reason),
                        [self = shared_from_this()](beast::error_code) {
                            self->end();
                            beast::error_code ignore;
                            self->socket().close(ignore);
                        });
    }

    // Nothing more goes to this subscriber (what is being written finishes).
    void dropQueue() {
        if (!sub_) return;
        sub_->closing_ = true;
        std::lock_guard<std::mutex> lk(sub_->mu_);
        for (const auto& m : sub_->msgs_) sub_->unsent_ -= std::min(sub_->unsent_, m->size());
        sub_->msgs_.clear();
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

    struct Control {
        std::vector<asio::const_buffer> bufs;
        std::function<void(beast::error_code)> done;
    };

    WsHandler& hub_;
    websocket::stream<Wire> ws_;
    asio::steady_timer timer_;
    http::request<http::string_body> req_;
    beast::flat_buffer rbuf_;
    SubscriberPtr sub_;
    const std::chrono::milliseconds writeTimeout_;
    // The write under way: its messages, their frame headers, the control
    // frames it carries and the buffers of all of them.
    std::vector<std::shared_ptr<const std::string>> batch_;
    std::vector<std::array<unsigned char, 10>> heads_;
    std::vector<Control> inflightControl_;
    std::vector<asio::const_buffer> bufs_;
    std::size_t batchBytes_ = 0;
    std::vector<Control> control_;  // control frames waiting for the next write
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
    bool writeTimedOut_ = false;
    std::uint64_t writeSeq_ = 0;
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

void WsHandler::enqueue(const SubscriberPtr& s, std::shared_ptr<const std::string> msg) {
    bool tooSlow = false;
    bool kick = false;
    {
        std::lock_guard<std::mutex> lk(s->mu_);
        if (s->closing_) return;
        if (s->unsent_ > 0 && s->unsent_ + msg->size() > Subscriber::kQueueBytes) {
            tooSlow = true;
        } else {
            s->unsent_ += msg->size();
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
    auto shared = std::make_shared<const std::string>(std::move(msg));
    std::lock_guard<std::mutex> lk(subscribersMu_);
    for (const auto& s : subscribers_) enqueue(s, shared);
}

void WsHandler::PublishTo(const SubscriberPtr& s, std::string msg) {
    if (!s) return;
    enqueue(s, std::make_shared<const std::string>(std::move(msg)));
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
