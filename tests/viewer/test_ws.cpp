// The WebSocket hub in-process with Beast clients: the greeting, live
// messages, bursts from sensors read in step, pings between messages, the
// slow-subscriber close, the write time limit, data messages from the page,
// the origin check.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <latch>
#include <set>

#include "tests/viewer/publish/pubtest.h"
#include "tests/viewer/viewer_fixture.h"
#include "viewer/httppublishing.h"
#include "viewer/httpserver.h"
#include "viewer/wshandler/wshandler.h"

using namespace pubtest;
using vornviewer::HttpServer;
using vornviewer::wshandler::WsHandler;

namespace {

class WsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<HttpServer>(hub, [] { return std::optional<std::string>("{}"); });
        const int p = freePort();
        ASSERT_TRUE(server->Start(p, p + 100));
        port = server->Port();
    }
    void TearDown() override { server->Stop(); }
    WsHandler hub;
    std::unique_ptr<HttpServer> server;
    int port = 0;
};

}  // namespace

TEST(WsMessages, RtDataKeysInTextOrderAndNoNonFiniteValues) {
    setenv("TZ", "UTC", 1);
    tzset();
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                   std::chrono::milliseconds(500);
    auto m = vornviewer::wshandler::rtDataMsg(7, {21.5f, 0.1f}, t);
    ASSERT_TRUE(m);
    EXPECT_EQ(
        *m,
        R"({"type":"rt-data","data":{"serial":7,"values":{"1":[{"value":21.5,"time":"2023-11-14T22:13:20.5Z"}],)"
        R"("2":[{"value":0.1,"time":"2023-11-14T22:13:20.5Z"}]}}})");
    std::vector<float> eleven(11, 1.0f);
    auto k = vornviewer::wshandler::rtDataMsg(1, eleven, t);
    ASSERT_TRUE(k);
    EXPECT_LT(k->find("\"1\":"), k->find("\"10\":"));
    EXPECT_LT(k->find("\"10\":"), k->find("\"11\":"));
    EXPECT_LT(k->find("\"11\":"), k->find("\"2\":"));
    EXPECT_FALSE(vornviewer::wshandler::rtDataMsg(1, {1.0f, std::nanf("")}, t));
    EXPECT_FALSE(vornviewer::wshandler::rtDataMsg(1, {INFINITY}, t));
    EXPECT_EQ(*vornviewer::wshandler::versionMsg("v0.5", "vornviewer"),
              R"({"type":"version","data":{"core":"v0.5","name":"vornviewer"}})");
}

TEST(WsGreeting, VersionThenDevicesThenLiveData) {
    setenv("TZ", "UTC", 1);
    tzset();
    vornviewer::ProgramInfo info;
    info.name = "vornviewer";
    vornviewer::ViewerPublishing pub(info, {});
    pub.setFirstPort(freePort());
    pub.CreateWsHub(false);
    auto started = pub.StartHttpServer();
    ASSERT_TRUE(started.serving);
    const int port = pub.http()->Port();
    EXPECT_FALSE(pub.HasSubscriber());

    WsClient c;
    ASSERT_EQ(c.connect(port, "http://localhost:" + std::to_string(port)), "");
    EXPECT_EQ(c.read(), R"({"type":"version","data":{"core":"v0.5","name":"vornviewer"}})");
    EXPECT_EQ(c.read(), R"({"type":"devices","data":{}})");
    ASSERT_TRUE(waitFor([&] { return pub.HasSubscriber(); }));
    pub.PublishRtData(42, {1.5f}, std::chrono::system_clock::time_point(std::chrono::seconds(0)));
    EXPECT_EQ(
        c.read(),
        R"({"type":"rt-data","data":{"serial":42,"values":{"1":[{"value":1.5,"time":"1970-01-01T00:00:00Z"}]}}})");
    c.ws.close(websocket::close_code::normal);
    EXPECT_TRUE(waitFor([&] { return !pub.HasSubscriber(); }));
}

TEST_F(WsTest, DataMessageFromThePageCloses1008) {
    WsClient c;
    ASSERT_EQ(c.connect(port), "");
    ASSERT_TRUE(waitFor([&] { return hub.HasSubscriber(); }));
    c.ws.text(true);
    c.ws.write(asio::buffer(std::string("hello")));
    beast::error_code ec;
    c.read(ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c.ws.reason().code, websocket::close_code::policy_error);
    EXPECT_EQ(std::string(c.ws.reason().reason.c_str()), "unexpected data message");
    EXPECT_TRUE(waitFor([&] { return !hub.HasSubscriber(); }));
}

TEST_F(WsTest, BinaryMessageClosesToo) {
    WsClient c;
    ASSERT_EQ(c.connect(port), "");
    c.ws.binary(true);
    c.ws.write(asio::buffer(std::string("\x01\x02", 2)));
    beast::error_code ec;
    c.read(ec);
    EXPECT_EQ(c.ws.reason().code, websocket::close_code::policy_error);
}

TEST_F(WsTest, FrameLongerThanTheReadLimitIsRefusedAtItsHeader) {
    WsClient c;
    ASSERT_EQ(c.connect(port), "");
    ASSERT_TRUE(waitFor([&] { return hub.HasSubscriber(); }));
    // A masked binary frame that announces 15 MB, of which only 1 KB comes.
    std::string frame = {'\x82', '\xff', 0, 0, 0, 0, 0, '\xe4', '\xe1', '\xc0', 1, 2, 3, 4};
    frame += std::string(1024, 'x');
    asio::write(c.ws.next_layer(), asio::buffer(frame));
    beast::error_code ec;
    c.read(ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c.ws.reason().code, websocket::close_code::too_big);
    EXPECT_TRUE(waitFor([&] { return !hub.HasSubscriber(); }));
    EXPECT_LT(WsHandler::kReadLimit, 64u * 1024);
}

TEST_F(WsTest, SlowSubscriberIsClosedOthersKeepReceiving) {
    WsClient slow, fast;
    ASSERT_EQ(slow.connect(port, "", 4096), "");
    ASSERT_EQ(fast.connect(port), "");
    ASSERT_TRUE(waitFor([&] { return hub.subscriberCount() == 2; }));
    constexpr int kMessages = 80;
    std::atomic<int> fastGot{0};
    std::thread reader([&] {
        beast::error_code ec;
        while (fastGot < kMessages) {
            fast.read(ec);
            if (ec) break;
            ++fastGot;
        }
    });
    const std::string big(256 * 1024, 'x');
    for (int i = 0; i < kMessages; ++i) {
        hub.Publish("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + big + "\"}");
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    reader.join();
    EXPECT_EQ(fastGot.load(), kMessages);
    // The slow one now drains what reached it, then finds the close.
    int got = 0;
    beast::error_code ec;
    slow.ws.read_message_max(1 << 20);
    while (true) {
        slow.read(ec);
        if (ec) break;
        ++got;
    }
    EXPECT_LT(got, kMessages);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(slow.ws.reason().code, websocket::close_code::policy_error);
    EXPECT_EQ(std::string(slow.ws.reason().reason.c_str()),
              "connection too slow to keep up with messages");
    EXPECT_TRUE(waitFor([&] { return hub.subscriberCount() == 1; }));
}

TEST_F(WsTest, ForeignOriginRefused403) {
    const std::string p = std::to_string(port);
    const struct {
        std::string origin;
        bool dev;
        bool ok;
    } cases[] = {
        {"", false, true},
        {"http://localhost:" + p, false, true},
        {"http://LOCALHOST:" + p, false, true},
        {"http://localhost:3000", false, false},
        {"http://evil.example", false, false},
        {"null", false, false},
        {"http://localhost:3000", true, true},
        {"http://127.0.0.1:3000", true, true},
        {"http://[::1]:3000", true, true},
        {"http://evil.example", true, false},
        {"http://localhost.evil.example:" + p, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + (c.dev ? " (dev)" : ""));
        if (c.dev) hub.EnableDebugMode();
        WsClient cl;
        const std::string err = cl.connect(port, c.origin);
        if (c.ok) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err, "");
            auto r = request(port, "/ws",
                             {{"Connection", "Upgrade"},
                              {"Upgrade", "websocket"},
                              {"Sec-WebSocket-Version", "13"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                              {"Origin", c.origin}});
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, "request Origin \"" + c.origin +
                                  "\" is not authorized for Host \"localhost:" + p + "\"\n");
        }
    }
}

TEST_F(WsTest, PublishToReachesOnlyThatSubscriber) {
    std::vector<vornviewer::wshandler::SubscriberPtr> subs;
    std::mutex mu;
    hub.OnNewSubscriber = [&](const vornviewer::wshandler::SubscriberPtr& s) {
        std::lock_guard<std::mutex> lk(mu);
        subs.push_back(s);
        hub.PublishTo(s, "hello " + std::to_string(subs.size()));
    };
    WsClient a, b;
    ASSERT_EQ(a.connect(port), "");
    EXPECT_EQ(a.read(), "hello 1");
    ASSERT_EQ(b.connect(port), "");
    EXPECT_EQ(b.read(), "hello 2");
    hub.PublishToJSON(subs[0], "x", [](vornviewer::json::Writer& w) { w.number(1); });
    hub.PublishJSON(
        "y", [](vornviewer::json::Writer& w) { w.float32(NAN); });  // not encodable: nobody gets it
    hub.PublishJSON("z", nullptr);
    EXPECT_EQ(a.read(), R"({"type":"x","data":1})");
    EXPECT_EQ(a.read(), R"({"type":"z","data":null})");
    EXPECT_EQ(b.read(), R"({"type":"z","data":null})");
}

// Sensors read in step, so their readings come in bursts, one message from
// each sensor's handler at the same moment. A browser that reads gets every
// one of them and stays connected, however many sensors there are.
TEST_F(WsTest, BurstsOfReadingsReachAReadingClientWhole) {
    constexpr int kRounds = 10;
    for (int sensors : {16, 32, 100}) {
        SCOPED_TRACE(std::to_string(sensors) + " sensors");
        WsClient c;
        ASSERT_EQ(c.connect(port), "");
        ASSERT_TRUE(waitFor([&] { return hub.subscriberCount() == 1; }));
        for (int round = 0; round < kRounds; ++round) {
            std::latch go(sensors);
            std::vector<std::thread> handlers;
            for (int s = 0; s < sensors; ++s) {
                handlers.emplace_back([&, s] {
                    auto m = vornviewer::wshandler::rtDataMsg(
                        static_cast<std::uint32_t>(s),
                        {static_cast<float>(round), 21.5f, 45.0f, 1013.25f},
                        std::chrono::system_clock::now());
                    go.arrive_and_wait();
                    hub.Publish(std::move(*m));
                });
            }
            for (auto& t : handlers) t.join();
        }
        std::vector<int> got(static_cast<std::size_t>(sensors), 0);
        for (int i = 0; i < sensors * kRounds; ++i) {
            beast::error_code ec;
            const std::string m = c.read(ec);
            ASSERT_FALSE(ec) << "after " << i << " messages: " << ec.message() << " "
                             << c.ws.reason().code << " " << c.ws.reason().reason.c_str();
            const auto at = m.find("\"serial\":");
            ASSERT_NE(at, std::string::npos) << m;
            const int serial = std::atoi(m.c_str() + at + 9);
            ASSERT_TRUE(serial >= 0 && serial < sensors) << m;
            ++got[static_cast<std::size_t>(serial)];
        }
        for (int s = 0; s < sensors; ++s) EXPECT_EQ(got[static_cast<std::size_t>(s)], kRounds) << s;
        EXPECT_EQ(hub.subscriberCount(), 1u);
        c.ws.close(websocket::close_code::normal);
        ASSERT_TRUE(waitFor([&] { return hub.subscriberCount() == 0; }));
    }
}

namespace {

// A text of `n` bytes that differs at every position from its neighbours'
// and from any shifted copy of itself, so a lost, doubled or moved byte shows.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, ' ');
    std::uint32_t x = 2463534242u ^ seed;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>('!' + x % 90);
    }
    return s;
}

}  // namespace

// Frames of every length form (16-bit and 64-bit lengths, right at their
// edges) and far over the queue's bound reach the browser whole, in order.
TEST_F(WsTest, LargeFramesArriveWhole) {
    WsClient c;
    ASSERT_EQ(c.connect(port), "");
    c.ws.read_message_max(8u << 20);
    ASSERT_TRUE(waitFor([&] { return hub.subscriberCount() == 1; }));
    const std::size_t sizes[] = {
        125, 126, 65535, 65536, 65537, 200000, 999999, 1500000, 3 * WsHandler::kSendBuffer};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        hub.Publish(pattern(sizes[i], i));
        beast::error_code ec;
        const std::string m = c.read(ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_TRUE(c.ws.got_text());
        ASSERT_EQ(m.size(), sizes[i]);
        EXPECT_TRUE(m == pattern(sizes[i], i));
    }
    EXPECT_EQ(hub.subscriberCount(), 1u);
}

// One message larger than the bound (the "devices" message of many sensors)
// never closes a browser that reads: neither in the greeting, right behind
// "version", nor published to all while readings wait in every queue.
TEST_F(WsTest, OneLargeMessageNeverClosesAReader) {
    const std::string big = pattern(3 * vornviewer::wshandler::Subscriber::kQueueBytes / 2, 7);
    hub.OnNewSubscriber = [&](const vornviewer::wshandler::SubscriberPtr& s) {
        hub.PublishTo(s, "version");
        hub.PublishTo(s, big);
    };
    WsClient a, b;
    for (auto* c : {&a, &b}) {
        ASSERT_EQ(c->connect(port), "");
        c->ws.read_message_max(8u << 20);
        EXPECT_EQ(c->read(), "version");
        EXPECT_TRUE(c->read() == big);
    }
    ASSERT_TRUE(waitFor([&] { return hub.subscriberCount() == 2; }));
    constexpr int kReadings = 200;
    std::vector<std::string> want;
    for (int i = 0; i < kReadings; ++i) {
        want.push_back("reading " + std::to_string(i));
        if (i == kReadings / 2) want.push_back("big");
    }
    for (const auto& m : want) hub.Publish(m == "big" ? big : m);
    for (auto* c : {&a, &b}) {
        std::vector<std::string> got;
        for (std::size_t i = 0; i < want.size(); ++i) {
            beast::error_code ec;
            std::string m = c->read(ec);
            ASSERT_FALSE(ec) << "after " << got.size() << " messages: " << c->ws.reason().code
                             << " " << c->ws.reason().reason.c_str();
            got.push_back(m.size() == big.size() && m == big ? "big" : std::move(m));
        }
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(hub.subscriberCount(), 2u);
}

// The hub's answers to pings go out between the messages, each frame whole.
TEST_F(WsTest, PingsAreAnsweredBetweenMessages) {
    WsClient c;
    ASSERT_EQ(c.connect(port), "");
    ASSERT_TRUE(waitFor([&] { return hub.subscriberCount() == 1; }));
    std::vector<std::string> pings, pongs;
    c.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    constexpr int kMessages = 400;
    for (int i = 0; i < kMessages; ++i) {
        hub.Publish("message " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
        if (i % 4 == 0) {
            pings.push_back("ping " + std::to_string(i));
            c.ws.ping(websocket::ping_data(pings.back().c_str()));
        }
    }
    for (int i = 0; i < kMessages; ++i) {
        beast::error_code ec;
        const std::string m = c.read(ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(m,
                  "message " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
    }
    // The last answers may follow the last message.
    for (int i = 0; i < 100 && pongs.size() < pings.size(); ++i) {
        hub.Publish("tick");
        EXPECT_EQ(c.read(), "tick");
    }
    EXPECT_EQ(pongs, pings);
}

namespace {

// Starts `server` (of `hub`) and connects `c` as a browser with a small receive buffer
// that reads nothing until the test says so.
void connectStoppedReader(WsHandler& hub, HttpServer& server, WsClient& c) {
    const int p = freePort();
    ASSERT_TRUE(server.Start(p, p + 100));
    ASSERT_EQ(c.connect(server.Port(), "", 4096), "");
    ASSERT_TRUE(waitFor([&] { return hub.subscriberCount() == 1; }));
}

}  // namespace

// A browser that stops reading: once the system's buffers are full the write
// under way cannot finish, and the connection ends at the write's time limit
// with one line. A message larger than the queue's bound is still sent when
// nothing else waits.
TEST(WsLimits, AWriteThatDoesNotFinishInTimeEndsTheConnection) {
    viewertest::CapturedLog logged;
    WsHandler hub;
    hub.setWriteTimeout(std::chrono::milliseconds(500));
    HttpServer server(hub, nullptr);
    WsClient stopped;
    ASSERT_NO_FATAL_FAILURE(connectStoppedReader(hub, server, stopped));
    const auto t0 = std::chrono::steady_clock::now();
    hub.Publish(std::string(4 * vornviewer::wshandler::Subscriber::kQueueBytes, 'x'));
    ASSERT_TRUE(waitFor([&] { return hub.subscriberCount() == 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    server.Stop();
    std::vector<std::string> lines;
    for (const auto& l : logged.lines())
        if (l.find("failed to write msg") != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=error msg=\"failed to write msg: write timed out after 0.5s\""),
              std::string::npos)
        << lines[0];
}

// A browser that stopped reading holds at most about the bound, counted by
// what its messages cost in memory, not by their bytes: short messages cost
// several times their length each. Once the system's small send buffer is
// full it is closed as too slow, long before its messages' bytes reach the
// bound; it finds the close frame when it reads again.
TEST(WsLimits, AStoppedReaderIsClosedByWhatItsMessagesCost) {
    WsHandler hub;
    HttpServer server(hub, nullptr);
    WsClient stopped;
    ASSERT_NO_FATAL_FAILURE(connectStoppedReader(hub, server, stopped));
    const std::string msg(25, 'x');
    const std::size_t cost = vornviewer::wshandler::messageCost(msg);
    EXPECT_GE(cost, 100u);
    // Six times what the bound and the system's buffers hold by cost.
    const std::size_t n =
        6 * (vornviewer::wshandler::Subscriber::kQueueBytes + 2 * WsHandler::kSendBuffer) / cost;
    for (std::size_t i = 0; i < n; ++i) hub.Publish(msg);
    std::size_t got = 0;
    beast::error_code ec;
    while (got < n) {
        stopped.read(ec);
        if (ec) break;
        ++got;
    }
    EXPECT_LT(got, n / 2);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(stopped.ws.reason().code, websocket::close_code::policy_error);
    EXPECT_EQ(std::string(stopped.ws.reason().reason.c_str()),
              "connection too slow to keep up with messages");
    server.Stop();
}

// The write time limit ends a write that the system takes nothing of, not a
// large message that a browser reads while it comes, however long it takes.
TEST(WsLimits, ABrowserThatReadsALargeMessageSlowlyKeepsItsConnection) {
    WsHandler hub;
    hub.setWriteTimeout(std::chrono::milliseconds(500));
    HttpServer server(hub, nullptr);
    WsClient c;
    ASSERT_NO_FATAL_FAILURE(connectStoppedReader(hub, server, c));
    const std::string big = pattern(3u << 19, 3);
    const auto t0 = std::chrono::steady_clock::now();
    hub.Publish(big);
    std::string got;
    std::array<char, 16 * 1024> chunk;
    beast::error_code ec;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the slow reader itself
        const std::size_t n = c.ws.read_some(asio::buffer(chunk), ec);
        ASSERT_FALSE(ec) << "after " << got.size() << " bytes: " << ec.message();
        got.append(chunk.data(), n);
    } while (!c.ws.is_message_done());
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 2 * hub.writeTimeout());
    EXPECT_TRUE(got == big);
    hub.Publish("after");
    EXPECT_EQ(c.read(), "after");
    server.Stop();
}

// Browsers whose writes fail again and again (here several that stopped
// reading, at the same moment) give one line at once and then one line per
// window with the count, not one line each.
TEST(WsLimits, FailedWritesOfManyConnectionsAreLoggedOnceThenCounted) {
    viewertest::CapturedLog logged;
    WsHandler hub;
    hub.setWriteTimeout(std::chrono::milliseconds(300));
    hub.writeFailures().setWindow(std::chrono::milliseconds(2000));
    HttpServer server(hub, nullptr);
    const int p = freePort();
    ASSERT_TRUE(server.Start(p, p + 100));
    constexpr int kStopped = 5;
    std::vector<std::unique_ptr<WsClient>> stopped;
    for (int i = 0; i < kStopped; ++i) {
        stopped.push_back(std::make_unique<WsClient>());
        ASSERT_EQ(stopped.back()->connect(server.Port(), "", 4096), "");
    }
    ASSERT_TRUE(waitFor([&] { return hub.subscriberCount() == kStopped; }));
    hub.Publish(std::string(4 * vornviewer::wshandler::Subscriber::kQueueBytes, 'x'));
    ASSERT_TRUE(waitFor([&] { return hub.subscriberCount() == 0; }));
    auto failures = [&] {
        std::vector<std::string> out;
        for (const auto& l : logged.lines())
            if (l.find("failed to write msg") != std::string::npos) out.push_back(l);
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return failures().size() == 2; }, std::chrono::seconds(5)));
    const auto lines = failures();
    EXPECT_NE(lines[0].find("msg=\"failed to write msg: write timed out after 0.3s\""),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("msg=\"4 more failed WebSocket writes within 2s, the last: failed "
                            "to write msg: write timed out after 0.3s\""),
              std::string::npos)
        << lines[1];
    server.Stop();
}

namespace {

// A peer that sends a WebSocket upgrade and resets the connection at once.
void upgradeAndReset(int port) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    const std::string req = "GET /ws HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                            "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(s, asio::buffer(req));
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
}

}  // namespace

// Peers whose upgrades fail in the handshake, as fast as they can connect,
// give one line per reason at once and then one line per reason and window
// with the count, not one line each; the counts add up to the failures.
TEST(WsLimits, FailedHandshakesAreLoggedOncePerReasonThenCounted) {
    constexpr int kAttempts = 200;
    const std::string kMissingKey = "The WebSocket handshake Sec-WebSocket-Key field is missing";
    const struct {
        const char* name;
        std::function<void(int port)> attempt;
        // Every attempt fails in the handshake with this text; empty: most
        // do (one the server reads after the reset ends quietly), with
        // "Connection reset by peer" or "Broken pipe".
        std::string text;
    } cases[] = {
        {"without Sec-WebSocket-Key",
         [](int port) {
             EXPECT_EQ(request(port, "/ws",
                               {{"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Version", "13"}})
                           .status,
                       400);
         },
         kMissingKey},
        {"resets after its upgrade", upgradeAndReset, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        viewertest::CapturedLog logged;
        vornviewer::ManualRepeatClock clock;
        WsHandler hub;
        HttpServer server(hub, nullptr);
        const int p = freePort();
        ASSERT_TRUE(server.Start(p, p + 100));
        const int port = server.Port();
        for (int i = 0; i < kAttempts; ++i) c.attempt(port);
        // Connections are accepted in turn: once this one is answered, every
        // attempt has been, and each holds its count until it has ended.
        ASSERT_EQ(request(port, "/devices").status, 200);
        ASSERT_TRUE(waitFor([&] { return server.openConnections() == 0; }));
        const std::string more = " more failed WebSocket handshakes within 10s, the last: ";
        std::set<std::string> first;  // lines as they stand
        for (const auto& l : logged.lines()) {
            EXPECT_NE(l.find(" level=error "), std::string::npos) << l;
            EXPECT_NE(l.find(":onAccept:\""), std::string::npos) << l;
            EXPECT_EQ(viewertest::msgOf(l).find(more), std::string::npos) << l;
            EXPECT_TRUE(first.insert(viewertest::msgOf(l)).second) << "twice: " << l;
        }
        if (!c.text.empty()) {
            EXPECT_EQ(first, std::set<std::string>{c.text});
        } else {
            EXPECT_FALSE(first.empty());
            for (const auto& m : first)
                EXPECT_TRUE(m == "Connection reset by peer" || m == "Broken pipe") << m;
        }
        // The window ends: each reason's count, with its own text.
        const auto before = logged.lines().size();
        clock.advance(std::chrono::seconds(10));
        const auto lines = logged.lines();
        long total = static_cast<long>(first.size());
        for (std::size_t i = before; i < lines.size(); ++i) {
            const std::string m = viewertest::msgOf(lines[i]);
            const auto at = m.find(more);
            ASSERT_NE(at, std::string::npos) << lines[i];
            EXPECT_EQ(first.count(m.substr(at + more.size())), 1u) << lines[i];
            total += std::stol(m.substr(0, at));
        }
        if (!c.text.empty()) {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(viewertest::msgOf(lines.back()),
                      std::to_string(kAttempts - 1) + more + c.text);
        } else {
            EXPECT_LE(total, kAttempts);
        }
        EXPECT_GT(total, 1);
        // Nothing was counted since: the windows end quietly.
        clock.advance(std::chrono::seconds(10));
        EXPECT_EQ(logged.lines().size(), lines.size());
        server.Stop();
    }
}
