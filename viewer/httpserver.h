// The viewer's HTTP server (Boost.Beast on Asio): the embedded page on "/"
// (and "/live"), the attached sensors on "/devices", the WebSocket feed on
// "/ws", all on one loopback port found from 8787 up.
//
// Only requests whose Host is the loopback name and port served here
// (localhost, 127.0.0.1 or [::1] with the port) are answered; others get 403.
// That keeps pages of other sites, reaching us through a rebound DNS name,
// from reading the sensors; the page itself always uses the served address.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

  private:
    friend class HttpSession;
    void accept();
    bool hostAllowed(std::string_view host) const;

    wshandler::WsHandler& hub_;
    DevicesJson devices_;
    unsigned nthreads_;
    boost::asio::io_context ioc_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::thread> threads_;
    std::atomic<int> port_{0};
};

}  // namespace vornviewer
