#include "viewer/httpserver.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include "viewer/files/files.h"
#include "viewer/log.h"
#include "viewer/wshandler/wshandler.h"

namespace vornviewer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBodyLimit = 64 * 1024;  // no route takes a body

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
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
}

}  // namespace

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(HttpServer& srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)) {}

    void start() { doRead(); }

  private:
    void doRead() {
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        http::async_read(
            stream_, buf_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
            ec == asio::error::eof) {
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
        if (!srv_.hostAllowed(
                std::string_view(req[http::field::host].data(), req[http::field::host].size()))) {
            send(textResponse(http::status::forbidden, req.version(), keep, "403 forbidden\n"),
                 req.method() == http::verb::head);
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
        const bool head = req.method() == http::verb::head;
        if (*path == "/ws") {
            unsigned status = 0;
            if (auto err = srv_.hub_.checkUpgrade(req, status)) {
                VV_ERROR("{}", *err);
                auto res = textResponse(static_cast<http::status>(status), req.version(), keep,
                                        *err + "\n");
                if (status == 426) {
                    res.set(http::field::connection, "Upgrade");
                    res.set(http::field::upgrade, "websocket");
                }
                send(std::move(res), head);
                return;
            }
            // The connection now belongs to the hub.
            srv_.hub_.SubscribeHandler(stream_.release_socket(), std::move(req));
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

    void send(files::Response res, bool head) {
        res.set(http::field::date, dateNow());
        const bool keep = res.keep_alive();
        if (head) {
            auto h = std::make_shared<http::response<http::empty_body>>(std::move(res.base()));
            http::async_write(stream_, *h,
                              [self = shared_from_this(), h, keep](
                                  beast::error_code ec, std::size_t) { self->onWrite(ec, keep); });
            return;
        }
        auto r = std::make_shared<files::Response>(std::move(res));
        http::async_write(stream_, *r,
                          [self = shared_from_this(), r, keep](beast::error_code ec, std::size_t) {
                              self->onWrite(ec, keep);
                          });
    }

    void onWrite(beast::error_code ec, bool keep) {
        if (ec || !keep) {
            close();
            return;
        }
        doRead();
    }

    void close() {
        beast::error_code ignore;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignore);
        stream_.socket().close(ignore);
    }

    HttpServer& srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buf_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

HttpServer::HttpServer(wshandler::WsHandler& hub, DevicesJson devices, unsigned threads)
    : hub_(hub),
      devices_(std::move(devices)),
      nthreads_(threads ? threads : std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u)) {}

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
            std::make_shared<HttpSession>(*this, std::move(socket))->start();
            accept();
        });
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
