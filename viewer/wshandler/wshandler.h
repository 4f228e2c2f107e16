// The WebSocket hub: every browser on "/ws" is a subscriber with a queue of
// its own; the program publishes to one subscriber or to all. Each
// connection has one writer, which sends the queued messages one after the
// other, each as one text frame written by Beast (which puts its pongs and
// close frames between them).
//
// Publishing never waits. What a browser has not been sent yet (queued or
// being written) is counted by what it holds in memory (see messageCost). A
// browser is too slow when that, leaving out its single largest message,
// would pass kQueueBytes: the message is dropped and the browser closed with
// 1008 "connection too slow to keep up with messages" (the page reconnects
// and is greeted again). So one large message (a "devices" message of many
// sensors, the greeting's included) never closes a browser that reads, and a
// browser holds at most kQueueBytes and one message. The system's send
// buffer of a connection is kept small (kSendBuffer), so a browser that falls
// behind shows in that count rather than in the system's buffers. A write
// that the system takes nothing of for the write time-out (5 s) ends the
// connection: a browser that stopped reading goes once the system's buffers
// are full, one that reads a large message while it comes stays.
// The hub reads nothing from the browsers: a data message from one closes it
// with 1008 "unexpected data message".
//
// Locks: subscribersMu guards the set; each subscriber's queue has its own
// lock, taken under subscribersMu while publishing (a leaf lock). The device
// map's mutex is always taken before subscribersMu (the viewer publishes the
// "devices" message while holding the map's mutex).
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/json.h"
#include "viewer/log.h"

namespace vornviewer::wshandler {

class Session;

/// An encoded message, shared by every queue it is in.
using Message = std::shared_ptr<const std::string>;
/// Makes a message to publish (to many subscribers without a copy each).
Message share(std::string msg);
/// What a message waiting in one queue holds in memory: its text's
/// allocation, the shared block with its counts and the queue's slot, each
/// allocation with the allocator's own overhead. (Counted whole for every
/// queue: the others may have sent and let go of it.)
std::size_t messageCost(const std::string& msg);

/// One open connection's subscription.
class Subscriber {
  public:
    /// Most that a subscriber may hold unsent (queued and being written), by
    /// messageCost and not counting its largest message; a message that
    /// would pass it closes the subscriber as too slow. So a message that is
    /// the only one unsent is always taken, and so is one large message among
    /// small ones.
    static constexpr std::size_t kQueueBytes = 1024 * 1024;
    /// Closes this subscriber's connection with 1008 "connection too slow to
    /// keep up with messages" (once; later calls do nothing).
    void closeSlow();

  private:
    friend class WsHandler;
    friend class Session;
    std::mutex mu_;
    std::deque<Message> msgs_;        // FIFO, not yet being written
    std::size_t waitingCost_ = 0;     // messageCost of msgs_
    std::size_t waitingLargest_ = 0;  // the largest of them
    std::size_t writingCost_ = 0;     // of the messages the writer has taken and not yet sent
    std::size_t writingLargest_ = 0;  // the largest of them
    bool kickPosted_ = false;         // the writer has been told that messages wait
    std::weak_ptr<Session> session_;
    std::atomic<bool> closing_{false};  // nothing more is queued
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

class WsHandler {
  public:
    WsHandler();  ///< NewWsHandler: no subscriber, no callback, origin check on
    ~WsHandler();

    /// Called with each new subscriber, in its connection's task, right after
    /// it joined the set (the viewer's greeting).
    std::function<void(const SubscriberPtr&)> OnNewSubscriber;

    /// --dev: accepts pages served from other loopback origins (another port
    /// on this machine). Origins on other hosts are still refused.
    void EnableDebugMode();
    bool debugMode() const { return debug_.load(); }

    /// Route "/ws": takes over the connection of an upgrade request and runs
    /// its life on the socket's executor (returns at once). A refused upgrade
    /// (not a WebSocket request, foreign Origin) is answered here. `hold` is
    /// kept for as long as the connection lives (the HTTP server counts its
    /// connections with it).
    void SubscribeHandler(boost::asio::ip::tcp::socket socket,
                          boost::beast::http::request<boost::beast::http::string_body> req,
                          std::shared_ptr<const void> hold = nullptr);

    /// The largest message read from a browser. The hub takes no data
    /// messages at all (it closes on the first), so a frame that announces
    /// more is refused at its header and never buffered.
    static constexpr std::size_t kReadLimit = 4096;

    /// Whether an upgrade request for "/ws" may go on: none when it may, else
    /// the refusal's text and HTTP status (426 not an upgrade, 403 an Origin
    /// that is not the request's Host: "request Origin %q is not authorized
    /// for Host %q"). The HTTP server answers refusals itself.
    std::optional<std::string> checkUpgrade(
        const boost::beast::http::request<boost::beast::http::string_body>& req,
        unsigned& status) const;

    /// To every current subscriber / to one subscriber; never waits.
    void Publish(std::string msg);
    void Publish(Message msg);
    void PublishTo(const SubscriberPtr& s, std::string msg);
    void PublishTo(const SubscriberPtr& s, Message msg);
    /// Envelope {"type":..,"data":..} with `data` written by the callback;
    /// when the encoding fails nothing is sent.
    void PublishJSON(std::string_view type, const std::function<void(json::Writer&)>& data);
    void PublishToJSON(const SubscriberPtr& s, std::string_view type,
                       const std::function<void(json::Writer&)>& data);

    bool HasSubscriber();
    std::size_t subscriberCount();

    /// The system's send buffer asked for each connection (the system may
    /// double it for its own bookkeeping): enough for a message burst of many
    /// sensors, small next to kQueueBytes.
    static constexpr int kSendBuffer = 128 * 1024;

    /// The longest a connection's write may go without the system taking
    /// any of it (5 s; tests set less, before the first connection).
    static constexpr std::chrono::milliseconds kWriteTimeout{5000};
    void setWriteTimeout(std::chrono::milliseconds t) { writeTimeoutMs_.store(t.count()); }
    std::chrono::milliseconds writeTimeout() const {
        return std::chrono::milliseconds(writeTimeoutMs_.load());
    }

    /// Closes every connection (tests; the program never stops the hub).
    void closeAll();

    /// The "failed to write msg" lines of all connections: a browser that
    /// resets its connection again and again, or many that do, give one line
    /// at once, then at most one per window with the count (tests shorten it).
    vornviewer::RepeatedLine& writeFailures() { return writeFailures_; }

  private:
    friend class Session;
    void add(const SubscriberPtr& s);
    void remove(const SubscriberPtr& s);
    void enqueue(const SubscriberPtr& s, Message msg);

    std::mutex subscribersMu_;
    std::set<SubscriberPtr> subscribers_;
    std::atomic<bool> debug_{false};
    std::atomic<std::chrono::milliseconds::rep> writeTimeoutMs_{kWriteTimeout.count()};
    vornviewer::RepeatedLine writeFailures_{vornviewer::LogLevel::Error, "failed WebSocket writes"};
    // Upgrades that failed in the handshake (a peer that resets, a request
    // without a key) and greetings that failed: like the write failures, a
    // line at once, then one per window with the count.
    vornviewer::RepeatedLine handshakeFailures_{vornviewer::LogLevel::Error,
                                                "failed WebSocket handshakes"};
    vornviewer::RepeatedLine greetingFailures_{vornviewer::LogLevel::Error,
                                               "failed WebSocket greetings"};
};

/// The envelope of every message: {"type":"...","data":...}; none on failure.
std::optional<std::string> wsMsg(std::string_view type,
                                 const std::function<void(json::Writer&)>& data);

/// "version": {"core":..,"name":..}.
std::optional<std::string> versionMsg(std::string_view core, std::string_view name);

/// "rt-data" of one reading: {"serial":N,"values":{"1":[{"value":v,"time":t}],...}},
/// keys sorted as text; none when a value is not finite.
std::optional<std::string> rtDataMsg(std::uint32_t serial, const std::vector<float>& values,
                                     json::TimePoint t);

/// True for "localhost", "127.0.0.1", "::1" / "[::1]" (any letter case).
bool isLoopbackHost(std::string_view host);
/// Splits "host:port" / "[v6]:port" into host and port text.
std::pair<std::string, std::string> splitHostPort(std::string_view hostport);

}  // namespace vornviewer::wshandler
