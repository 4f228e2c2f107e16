// The viewer's HTTP server (Boost.Beast on Asio): the embedded page on "/"
// (and "/live"), the attached sensors on "/devices", the WebSocket feed on
// "/ws", all on one loopback port found from 8787 up.
//
// Only requests whose Host is the loopback name and port served here
// (localhost, 127.0.0.1 or [::1] with the port) are answered; others get 403.
// That keeps pages of other sites, reaching us through a rebound DNS name,
// from reading the sensors; the page itself always uses the served address.
// A request with two Host headers, or an HTTP/1.1 request with none, gets 400.
//
// What clients can make the server hold is bounded: request headers up to
// 256 KiB (browsers send every cookie of "localhost", whatever the port),
// bodies up to 64 KiB; a request must arrive whole within 10 s, an answer
// must make progress at least every 5 s (a client that stops reading loses
// its connection), and a keep-alive connection may stay idle for 30 s
// (WebSocket connections, quiet by design, stay, under the hub's own write
// limit); at most maxConnections() connections (HTTP and
// WebSocket together) are open, below the descriptor limit, and the next
// ones are answered 503. Refused WebSocket upgrades are logged once per
// status, then counted for 10 s and summed up in one line, so a page cannot
// flood the console with them.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "viewer/log.h"

namespace vornviewer {

namespace wshandler {
class WsHandler;
}

class HttpServer {
  public:
    /// threads: I/O threads serving the connections (0: half the cores, 2 to 8).
    /// Encodes the device map for "/devices" (holding the map's mutex while it
    /// encodes); none when the encoding failed (the answer is then empty).
    using DevicesJson = std::function<std::optional<std::string>()>;

    static constexpr int kFirstPort = 8787;
    static constexpr int kLastPort = 55400;
    static constexpr std::size_t kHeaderLimit = 256 * 1024;
    static constexpr std::size_t kBodyLimit = 64 * 1024;  // no route takes a body
    static constexpr std::chrono::seconds kRequestTimeout{10};
    static constexpr std::chrono::seconds kIdleTimeout{30};
    /// Longest an answer's write may go without progress.
    static constexpr std::chrono::seconds kWriteTimeout{5};
    static constexpr std::chrono::seconds kRefusalWindow{10};
    /// Descriptors left to the rest of the program (sensors, the broker, the
    /// data service, the log) below the system's limit.
    static constexpr std::size_t kReservedDescriptors = 128;
    static constexpr std::size_t kMaxConnections = 1024;

    HttpServer(wshandler::WsHandler& hub, DevicesJson devices, unsigned threads = 0);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Listens on the first free port of 127.0.0.1 from `firstPort` up to
    /// `lastPort` (logging "try %v" for each) and serves in background threads.
    /// False when no port was free.
    bool Start(int firstPort = kFirstPort, int lastPort = kLastPort);

    /// The served address, "localhost:PORT" (empty before Start succeeded).
    std::string Address() const;
    int Port() const { return port_.load(); }

    /// Stops serving and joins the threads (tests; the program never stops it).
    void Stop();

    /// Most connections open at once: the descriptor limit less
    /// kReservedDescriptors, at most kMaxConnections (at least 8).
    std::size_t maxConnections() const { return maxConnections_; }
    std::size_t openConnections() const { return open_->load(); }

    /// For tests, before Start: shorter time-outs, fewer connections.
    void setTimeouts(std::chrono::milliseconds request, std::chrono::milliseconds idle,
                     std::chrono::milliseconds write = kWriteTimeout) {
        requestTimeout_ = request;
        idleTimeout_ = idle;
        writeTimeout_ = write;
    }
    void setMaxConnections(std::size_t n) { maxConnections_ = n; }

  private:
    friend class HttpSession;
    void accept();
    void refuseBusy(boost::asio::ip::tcp::socket socket);
    bool hostAllowed(std::string_view host) const;
    /// Logs a refused WebSocket upgrade (`status` its answer's): the first
    /// of a status at once, the next ones of that status within the refusal
    /// window as one line with their count when it ends (refusals_).
    void logRefusal(unsigned status, const std::string& text);

    wshandler::WsHandler& hub_;
    DevicesJson devices_;
    unsigned nthreads_;
    boost::asio::io_context ioc_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::thread> threads_;
    std::atomic<int> port_{0};
    std::chrono::milliseconds requestTimeout_ = kRequestTimeout;
    std::chrono::milliseconds idleTimeout_ = kIdleTimeout;
    std::chrono::milliseconds writeTimeout_ = kWriteTimeout;
    std::size_t maxConnections_;
    // Shared with the connections, which may outlive the server's threads.
    std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<int> refusing_{0};  // 503 answers being written

    RepeatedLine refusals_{LogLevel::Error, "refused WebSocket upgrades", kRefusalWindow};
};

}  // namespace vornviewer
