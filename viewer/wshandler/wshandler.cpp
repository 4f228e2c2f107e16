#include "viewer/wshandler/wshandler.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>

#include "viewer/log.h"

namespace vornviewer::wshandler {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(5);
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

// One WebSocket connection. All its work runs on the socket's strand.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(WsHandler& hub, asio::ip::tcp::socket socket, http::request<http::string_body> req,
            std::shared_ptr<const void> hold)
        : hub_(hub),
          ws_(std::move(socket)),
          timer_(ws_.get_executor()),
          req_(std::move(req)),
          hold_(std::move(hold)) {}

    void start() {
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(30);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.auto_fragment(false);
        ws_.read_message_max(WsHandler::kReadLimit);
        ws_.async_accept(req_,
                         [self = shared_from_this()](beast::error_code ec) { self->onAccept(ec); });
    }

    // From any thread: a message waits in the queue.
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
    void onAccept(beast::error_code ec) {
        if (ec) {
            VV_ERROR("{}", ec.message());
            return;
        }
        req_ = {};
        sub_ = std::make_shared<Subscriber>();
        sub_->session_ = weak_from_this();
        hub_.add(sub_);
        if (hub_.OnNewSubscriber) {
            try {
                hub_.OnNewSubscriber(sub_);
            } catch (const std::exception& e) {
                VV_ERROR("{}", e.what());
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

    void kick() {
        if (writing_ || ended_ || !sub_) return;
        std::shared_ptr<const std::string> msg;
        {
            std::lock_guard<std::mutex> lk(sub_->mu_);
            if (sub_->msgs_.empty()) return;
            msg = std::move(sub_->msgs_.front());
            sub_->msgs_.erase(sub_->msgs_.begin());
        }
        writing_ = true;
        timer_.expires_after(kWriteTimeout);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && self->writing_) {
                // A write that does not finish in time ends the connection.
                self->writeTimedOut_ = true;
                beast::error_code ignore;
                beast::get_lowest_layer(self->ws_).socket().close(ignore);
            }
        });
        ws_.text(true);
        ws_.async_write(asio::buffer(*msg),
                        [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
                            self->onWrite(ec);
                        });
    }

    void onWrite(beast::error_code ec) {
        writing_ = false;
        timer_.cancel();
        if (ec) {
            if (!ended_ && !closing_) {
                if (writeTimedOut_) {
                    VV_ERROR("failed to write msg: {}", "write timed out after 5s");
                } else if (!(ec == websocket::error::closed && normalClose(ws_.reason()))) {
                    VV_ERROR("failed to write msg: {}", ec.message());
                }
            }
            end();
            return;
        }
        kick();
    }

    void closeWith(websocket::close_code code, const std::string& reason) {
        if (ended_ || closing_) return;
        closing_ = true;
        ws_.async_close(websocket::close_reason(code, reason),
                        [self = shared_from_this()](beast::error_code) {
                            self->end();
                            beast::error_code ignore;
                            beast::get_lowest_layer(self->ws_).socket().close(ignore);
                        });
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        if (sub_) hub_.remove(sub_);
        // Nothing more to say: a close handshake already under way finishes by
        // itself, otherwise the connection (broken or closed) is dropped.
        if (!closing_) {
            beast::error_code ignore;
            beast::get_lowest_layer(ws_).socket().close(ignore);
        }
        timer_.cancel();
    }

    WsHandler& hub_;
    websocket::stream<beast::tcp_stream> ws_;
    asio::steady_timer timer_;
    http::request<http::string_body> req_;
    beast::flat_buffer rbuf_;
    SubscriberPtr sub_;
    bool writing_ = false;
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

void WsHandler::enqueue(const SubscriberPtr& s, std::shared_ptr<const std::string> msg) {
    bool full = false;
    {
        std::lock_guard<std::mutex> lk(s->mu_);
        if (s->msgs_.size() >= Subscriber::kQueueCapacity) {
            full = true;
        } else {
            s->msgs_.push_back(std::move(msg));
        }
    }
    if (full) {
        s->closeSlow();
        return;
    }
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
