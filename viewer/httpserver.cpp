#include "viewer/httpserver.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include "platform/limits/limits.h"
#include "viewer/files/files.h"
#include "viewer/log.h"
#include "viewer/wshandler/wshandler.h"

namespace vornviewer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Most 503 answers written at once; beyond, a connection is just closed.
constexpr int kMaxRefusing = 32;

// Percent-decoding of the request path; none for a malformed escape.
std::optional<std::string> decodePath(std::string_view p) {
    std::string out;
    out.reserve(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%') {
            out += p[i];
            continue;
        }
        if (i + 2 >= p.size() || !std::isxdigit(static_cast<unsigned char>(p[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(p[i + 2])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(std::string(p.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

// The Date header, made once per second.
std::string dateNow() {
    thread_local std::time_t last = 0;
    thread_local std::string text;
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    if (t != last) {
        last = t;
        text = files::httpDate(now);
    }
    return text;
}

files::Response textResponse(http::status st, unsigned version, bool keepAlive, std::string body) {
    files::Response res{st, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
}

// The request parser: Beast's own, except for the fields. No route reads
// cookies, and the Cookie header a browser sends for "localhost" (every
// cookie of every local web tool, whatever its port) can be longer than one
// field of a Beast message can hold (64 KiB): such a field would end the
// parse with an exception. So cookies are skipped, and any other field that
// long makes the request too large.
class RequestParser final : public http::basic_parser<true> {
  public:
    RequestParser() : rd_(m_.base(), m_.body()) {}
    files::Request release() { return std::move(m_); }

  private:
    static constexpr std::size_t kFieldLimit = 60000;

    void on_request_impl(http::verb method, beast::string_view method_str,
                         beast::string_view target, int version, beast::error_code&) override {
        m_.target(target);
        if (method != http::verb::unknown)
            m_.method(method);
        else
            m_.method_string(method_str);
        m_.version(version);
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                       beast::error_code& ec) override {
        if (name == http::field::cookie) return;
        if (name_string.size() > kFieldLimit || value.size() > kFieldLimit) {
            ec = http::error::header_limit;
            return;
        }
        m_.insert(name, name_string, value);
    }
    void on_header_impl(beast::error_code& ec) override { ec = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           beast::error_code& ec) override {
        rd_.init(length, ec);
    }
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
        return rd_.put(asio::buffer(body.data(), body.size()), ec);
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code& ec) override {
        return rd_.put(asio::buffer(body.data(), body.size()), ec);
    }
    void on_finish_impl(beast::error_code& ec) override { rd_.finish(ec); }

    files::Request m_;
    http::string_body::reader rd_;
};

// Counts one open connection while it lives.
struct ConnectionSlot {
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {
        ++*count;
    }
    ~ConnectionSlot() { --*count; }
    std::shared_ptr<std::atomic<std::size_t>> count;
};

}  // namespace

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(HttpServer& srv, tcp::socket socket, std::shared_ptr<ConnectionSlot> slot)
        : srv_(srv), stream_(std::move(socket)), slot_(std::move(slot)) {}

    // A new connection has its request time to send the first request.
    void start() { readRequest(); }

  private:
    // Keep-alive: the connection may stay idle until the next request
    // begins; from its first byte on the request has its own time.
    void awaitRequest() {
        if (buf_.size() > 0) {  // the next request came with the last one
            readRequest();
            return;
        }
        stream_.expires_after(srv_.idleTimeout_);
        stream_.async_read_some(buf_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->buf_.commit(n);
                                    if (ec) {
                                        self->close();
                                        return;
                                    }
                                    self->readRequest();
                                });
    }

    void readRequest() {
        parser_.emplace();
        parser_->header_limit(HttpServer::kHeaderLimit);
        parser_->body_limit(HttpServer::kBodyLimit);
        stream_.expires_after(srv_.requestTimeout_);
        http::async_read(
            stream_, buf_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
            ec == asio::error::eof || ec == beast::error::timeout) {
            close();
            return;
        }
        if (ec) {
            // A request we cannot read: say so and hang up, as HTTP servers do.
            if (ec == asio::error::operation_aborted) return;
            const bool tooBig = ec == http::error::body_limit || ec == http::error::header_limit;
            auto res = textResponse(
                tooBig ? http::status::payload_too_large : http::status::bad_request, 11, false,
                tooBig ? "413 Request Entity Too Large" : "400 Bad Request");
            send(std::move(res), false);
            return;
        }
        handle(parser_->release());
    }

    void handle(files::Request req) {
        const bool keep = req.keep_alive();
        const bool head = req.method() == http::verb::head;
        // HTTP/1.1 wants exactly one Host (none is allowed in HTTP/1.0).
        const std::size_t hosts = req.count(http::field::host);
        if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
            send(textResponse(http::status::bad_request, req.version(), false, "400 Bad Request"),
                 head);
            return;
        }
        if (!srv_.hostAllowed(
                std::string_view(req[http::field::host].data(), req[http::field::host].size()))) {
            send(textResponse(http::status::forbidden, req.version(), keep, "403 forbidden\n"),
                 head);
            return;
        }
        std::string_view target(req.target().data(), req.target().size());
        target = target.substr(0, target.find('?'));
        auto path = decodePath(target);
        if (!path) {
            send(textResponse(http::status::bad_request, req.version(), false, "400 Bad Request"),
                 false);
            return;
        }
        if (*path == "/ws") {
            unsigned status = 0;
            if (auto err = srv_.hub_.checkUpgrade(req, status)) {
                srv_.logRefusal(status, *err);
                auto res = textResponse(static_cast<http::status>(status), req.version(), keep,
                                        *err + "\n");
                if (status == 426) {
                    res.set(http::field::connection, "Upgrade");
                    res.set(http::field::upgrade, "websocket");
                }
                send(std::move(res), head);
                return;
            }
            // The connection now belongs to the hub (and still counts).
            srv_.hub_.SubscribeHandler(stream_.release_socket(), std::move(req), slot_);
            return;
        }
        if (*path == "/devices") {
            files::Response res{http::status::ok, req.version()};
            res.set(http::field::content_type, "application/json");
            // The page is served from this origin and needs no CORS header; a
            // development copy of the page on another loopback port does (--dev).
            auto origin = req.find(http::field::origin);
            if (srv_.hub_.debugMode() && origin != req.end()) {
                const std::string o(origin->value());
                const auto p = o.find("://");
                if (p != std::string::npos) {
                    const std::string hp = o.substr(p + 3);
                    if (wshandler::isLoopbackHost(
                            wshandler::splitHostPort(hp.substr(0, hp.find('/'))).first))
                        res.set(http::field::access_control_allow_origin, o);
                }
            }
            if (srv_.devices_) {
                if (auto body = srv_.devices_()) res.body() = std::move(*body);
            }
            res.keep_alive(keep);
            res.prepare_payload();
            send(std::move(res), head);
            return;
        }
        send(files::ServeHTTP(req, *path == "/live" ? std::string("/") : *path), head);
    }

    // Every answer goes through here: none may be read as another type than
    // it names, and no other site may frame the page (and show its visitors
    // the sensors, or take their clicks).
    void send(files::Response res, bool head) {
        res.set(http::field::date, dateNow());
        res.set("X-Content-Type-Options", "nosniff");
        if (res[http::field::content_type].starts_with("text/html"))
            res.set("Content-Security-Policy", "frame-ancestors 'none'");
        const bool keep = res.keep_alive();
        if (head) {
            write(std::make_shared<http::response<http::empty_body>>(std::move(res.base())), keep);
            return;
        }
        write(std::make_shared<files::Response>(std::move(res)), keep);
    }

    // An answer is written piece by piece, each piece with the write time
    // limit: a client that stops reading (one that pipelines requests and
    // never reads the answers) loses its connection once nothing has moved
    // for that long, while a slow reader of a large file keeps it.
    template <class Message>
    void write(std::shared_ptr<Message> msg, bool keep) {
        using Serializer =
            http::serializer<false, typename Message::body_type, typename Message::fields_type>;
        auto sr = std::make_shared<Serializer>(*msg);
        writeSome(std::move(msg), std::move(sr), keep);
    }

    template <class Message, class Serializer>
    void writeSome(std::shared_ptr<Message> msg, std::shared_ptr<Serializer> sr, bool keep) {
        stream_.expires_after(srv_.writeTimeout_);
        http::async_write_some(stream_, *sr,
                               [self = shared_from_this(), msg = std::move(msg), sr, keep](
                                   beast::error_code ec, std::size_t) mutable {
                                   if (!ec && !sr->is_done()) {
                                       self->writeSome(std::move(msg), std::move(sr), keep);
                                       return;
                                   }
                                   self->onWrite(ec, keep);
                               });
    }

    void onWrite(beast::error_code ec, bool keep) {
        if (ec || !keep) {
            close();
            return;
        }
        awaitRequest();
    }

    void close() {
        beast::error_code ignore;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignore);
        stream_.socket().close(ignore);
    }

    HttpServer& srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    std::optional<RequestParser> parser_;
    std::shared_ptr<ConnectionSlot> slot_;
};

namespace {
std::size_t connectionCap() {
    const auto limit = vornlimits::openDescriptorLimit();
    if (!limit) return HttpServer::kMaxConnections;
    const std::size_t left =
        *limit > HttpServer::kReservedDescriptors ? *limit - HttpServer::kReservedDescriptors : 0;
    return std::clamp<std::size_t>(left, 8, HttpServer::kMaxConnections);
}
}  // namespace

HttpServer::HttpServer(wshandler::WsHandler& hub, DevicesJson devices, unsigned threads)
    : hub_(hub),
      devices_(std::move(devices)),
      nthreads_(threads ? threads : std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u)),
      maxConnections_(connectionCap()) {}

HttpServer::~HttpServer() {
    Stop();
}

std::string HttpServer::Address() const {
    const int p = port_.load();
    return p ? "localhost:" + std::to_string(p) : std::string();
}

bool HttpServer::hostAllowed(std::string_view host) const {
    auto [name, port] = wshandler::splitHostPort(host);
    return !port.empty() && port == std::to_string(port_.load()) && wshandler::isLoopbackHost(name);
}

bool HttpServer::Start(int firstPort, int lastPort) {
    const auto addr = asio::ip::make_address("127.0.0.1");
    for (int port = firstPort; port <= lastPort; ++port) {
        VV_DEBUG("try {}", "localhost:" + std::to_string(port));
        auto acc = std::make_unique<tcp::acceptor>(ioc_);
        beast::error_code ec;
        const tcp::endpoint ep(addr, static_cast<unsigned short>(port));
        acc->open(ep.protocol(), ec);
        // Address reuse: a restarted viewer gets its port back although the old
        // connections still linger in TIME_WAIT. (A port another program
        // listens on stays taken.)
        if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) continue;
        acceptor_ = std::move(acc);
        port_.store(port);
        accept();
        for (unsigned i = 0; i < nthreads_; ++i) threads_.emplace_back([this] { ioc_.run(); });
        return true;
    }
    return false;
}

void HttpServer::accept() {
    acceptor_->async_accept(
        asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors and the like: pause instead of spinning.
                auto t = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(100));
                t->async_wait([this, t](beast::error_code) { accept(); });
                return;
            }
            beast::error_code ignore;
            socket.set_option(tcp::no_delay(true), ignore);
            if (open_->load() >= maxConnections_) {
                refuseBusy(std::move(socket));
            } else {
                std::make_shared<HttpSession>(*this, std::move(socket),
                                              std::make_shared<ConnectionSlot>(open_))
                    ->start();
            }
            accept();
        });
}

void HttpServer::refuseBusy(tcp::socket socket) {
    if (refusing_.load() >= kMaxRefusing) {
        beast::error_code ignore;
        socket.close(ignore);
        return;
    }
    // 503, then a short wait for the client's end: closing with its request
    // unread would reset the connection and could lose the answer.
    static const std::string kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\nContent-Length: 24\r\nConnection: close\r\n\r\n503 "
        "Service Unavailable\n";
    struct Refusal {
        explicit Refusal(tcp::socket s, std::atomic<int>& n) : stream(std::move(s)), count(n) {
            ++count;
        }
        ~Refusal() { --count; }
        beast::tcp_stream stream;
        std::atomic<int>& count;
        char sink[1024];
        void drain(std::shared_ptr<Refusal> self) {
            stream.async_read_some(asio::buffer(sink), [self](beast::error_code ec, std::size_t) {
                if (!ec) self->drain(self);
            });
        }
    };
    auto r = std::make_shared<Refusal>(std::move(socket), refusing_);
    r->stream.expires_after(std::chrono::seconds(1));
    asio::async_write(r->stream, asio::buffer(kBusy), [r](beast::error_code ec, std::size_t) {
        if (ec) return;
        beast::error_code ignore;
        r->stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
        r->drain(r);
    });
}

void HttpServer::logRefusal(unsigned status, const std::string& text) {
    // The status is the reason: a 426 among many 403 (each with another
    // Origin) is written at once.
    VV_REPEATED_FOR(refusals_, std::to_string(status), "{}", text);
}

void HttpServer::Stop() {
    if (acceptor_) {
        asio::post(ioc_, [this] {
            beast::error_code ignore;
            acceptor_->close(ignore);
        });
    }
    ioc_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace vornviewer
