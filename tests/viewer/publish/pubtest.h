// Helpers of the publishing tests: free loopback ports, a plain HTTP client
// and a WebSocket client on Boost.Beast, running child processes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace pubtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

/// A port that was free a moment ago (the kernel's pick).
inline int freePort() {
    asio::io_context ioc;
    // Port 0 lets the kernel choose. The acceptor closes on return, so another process may take
    // the port before the caller does; Broker::start() therefore tries again with a new one.
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

// Lookups are exact, so has() and get() need lower-case names. get() returns an empty string both
// for a missing header and for an empty one; has() tells them apart. Of a repeated header, the
// last value stays.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool has(const std::string& h) const { return headers.count(h) != 0; }
    std::string get(const std::string& h) const {
        auto it = headers.find(h);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast to unsigned char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

/// One request on a new connection. `host` empty: "localhost:<port>".
inline Reply request(int port, const std::string& target,
                     std::vector<std::pair<std::string, std::string>> hdrs = {},
                     http::verb method = http::verb::get, std::string host = {}) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    // Connect, write and read are the overloads without an error code, so a refused connection or
    // a broken reply throws and never yields a Reply.
    s.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host.empty() ? "localhost:" + std::to_string(port) : host);
    // set() replaces a field of the same name, so an entry in hdrs can also override the Host set
    // above.
    for (auto& [k, v] : hdrs) req.set(k, v);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    // The answer to HEAD may announce a Content-Length without sending a body. Without skip, the
    // read would wait for those bytes.
    if (method == http::verb::head) p.skip(true);
    http::read(s, buf, p);
    auto res = p.release();
    Reply r;
    r.status = static_cast<int>(res.result_int());
    for (auto& f : res) r.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    r.body = res.body();
    return r;
}

/// A blocking WebSocket client.
struct WsClient {
    asio::io_context ioc;
    // Declared after ioc because it is built on it and must be destroyed before it.
    websocket::stream<tcp::socket> ws{ioc};
    http::response<http::string_body> upgradeRes;

    /// Returns the handshake error (empty on success).
    std::string connect(int port, std::string origin = {}, int rcvbuf = 0) {
        beast::error_code ec;
        auto& sock = ws.next_layer();
        sock.open(tcp::v4());
        // Set between open and connect, as the receive window is negotiated while connecting. A
        // small buffer makes a client that doesn't read hold up the server sooner; 0 keeps the
        // system's default.
        if (rcvbuf) sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
        sock.connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
            ec);
        if (ec) return ec.message();
        // The decorator edits the upgrade request, so it has to be in place before the handshake.
        if (!origin.empty())
            ws.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
        // upgradeRes also receives the answer when the server declines the upgrade, so a test can
        // look at its status.
        ws.handshake(upgradeRes, "localhost:" + std::to_string(port), "/ws", ec);
        return ec ? ec.message() : std::string();
    }
    /// The next text message; empty and `ec` set when the connection ended.
    std::string read(beast::error_code& ec) {
        beast::flat_buffer b;
        ws.read(b, ec);
        return ec ? std::string() : beast::buffers_to_string(b.data());
    }
    // Drops the error, so an empty result may be an empty message or the end of the connection.
    std::string read() {
        beast::error_code ec;
        return read(ec);
    }
};

/// A child process (argv[0] is the program path), stopped on destruction.
struct Child {
    pid_t pid = -1;
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        start(argv, env);
    }
    // Overwrites pid, so a running child has to be stopped first, as Broker::start() does between
    // attempts.
    void start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        pid = fork();
        if (pid == 0) {
            // Runs in the child only and leaves the test's own environment alone. putenv keeps the
            // pointer, and the strings last until exec.
            for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            // Reached only if exec failed. _exit skips the exit handlers and the stdio buffers
            // inherited from the test process.
            _exit(127);
        }
    }
    int stop(int sig = SIGTERM) {
        // kill() with -1 or 0 would signal a whole set of processes, so a child that was never
        // started or is already stopped ends here.
        if (pid <= 0) return -1;
        kill(pid, sig);
        int st = 0;
        // Reaps the child and blocks until it has ended. The result is the raw wait status, to be
        // read with WIFEXITED and its relatives.
        waitpid(pid, &st, 0);
        pid = -1;
        return st;
    }
    ~Child() { stop(); }
};

/// Waits (bounded) until `pred` holds.
template <typename P>
bool waitFor(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check, for a condition that came true during the final sleep. With a limit of 0
    // this is the only call.
    return pred();
}

/// True when something accepts connections on 127.0.0.1:port.
inline bool listening(int port) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
              ec);
    return !ec;
}

}  // namespace pubtest
