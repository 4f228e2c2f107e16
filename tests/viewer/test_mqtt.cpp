// MQTT publishing: topics, payloads, and a real mosquitto broker.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

#include "tests/viewer/publish/peers.h"
#include "viewer/mqtt.h"

using namespace pubtest;
using namespace vornviewer;

namespace {
// The extra 750 ms checks that formatting cuts the fraction: 1700000000 s is 22:13:20 UTC, and the
// expected texts show second 20, not a rounded 21.
const auto kT = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                std::chrono::milliseconds(750);

// The zone belongs to the whole process and outlives the test that set it, so a test that compares
// time texts sets its own first. tzset() makes the C library read the changed variable.
void setTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}
}  // namespace

TEST(MqttTopic, OnlyWildcardsControlsAndBrokenUtf8AreReplaced) {
    // A whole character that is refused becomes one underscore, while broken UTF-8 gets one per
    // byte: C2 85 turns into "_", but the overlong C0 AF turns into "__".
    const struct {
        std::string in, out;
    } cases[] = {
        {"T", "T"},
        {"Temperature", "Temperature"},
        {"a+b#c", "a_b_c"},
        {"#", "_"},
        {"+", "_"},
        {"a/b", "a/b"},
        {std::string("x\0y", 3), "x_y"},
        {"tab\tnl\n", "tab_nl_"},
        {"del\x7f", "del_"},
        {"\xc2\x85", "_"},  // C1 control U+0085
        {"\xc2\xb0"
         "C",
         "\xc2\xb0"
         "C"},                             // °C stays
        {"\xe2\x82\xac", "\xe2\x82\xac"},  // €
        {"\xf0\x9f\x8c\xa1", "\xf0\x9f\x8c\xa1"},
        {"\xff", "_"},            // not UTF-8
        {"\xc0\xaf", "__"},       // overlong '/'
        {"\xed\xa0\x80", "___"},  // surrogate
        {"\xe2\x82", "__"},       // cut sequence
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(mqttTopicName(c.in), c.out);
    }
    EXPECT_EQ(mqttDeviceTopic(12345), "/kiv/12345");
    EXPECT_EQ(mqttValueTopic(12345, "T"), "/kiv/12345/T");
    // An empty value name keeps the trailing slash, so its topic stays different from the device
    // topic /kiv/12345.
    EXPECT_EQ(mqttValueTopic(12345, ""), "/kiv/12345/");
    EXPECT_EQ(mqttValueTopic(7, "CO2 #1"), "/kiv/7/CO2 _1");
}

TEST(MqttPayload, ValueUnitAndTime) {
    setTz("UTC");
    // The number comes from the given text, not from the float: 21.456f with the text "21.46" is
    // written as 21.46.
    EXPECT_EQ(mqttValuePayload("21.46", 21.456f,
                               "\xc2\xb0"
                               "C",
                               kT),
              "{\"value\": 21.46, \"unit\": \"\xc2\xb0"
              "C\", \"time\": \"Tue, 14 Nov 2023 22:13:20 +0000\"}");
    EXPECT_EQ(mqttValuePayload("1", 1.0f, "a\"b\\c\n\x01", kT),
              "{\"value\": 1, \"unit\": \"a\\\"b\\\\c\\n\\u0001\", \"time\": \"Tue, 14 Nov 2023 "
              "22:13:20 +0000\"}");
    // JSON has no number for NaN or infinity, so the value becomes null while unit and time are
    // still written.
    EXPECT_EQ(mqttValuePayload("NaN", std::nanf(""), "%", kT),
              "{\"value\": null, \"unit\": \"%\", \"time\": \"Tue, 14 Nov 2023 22:13:20 +0000\"}");
    EXPECT_EQ(mqttValuePayload("+Inf", INFINITY, "", kT).substr(0, 15), "{\"value\": null,");
}

TEST(MqttPayload, Rfc1123WithNumericZone) {
    // POSIX zone texts count hours west of Greenwich, so the sign is reversed in the output:
    // "EST5" gives -0500 and "CET-1" gives +0100. November lies outside the CEST rule, hence not
    // +0200. "IST-5:30" moves 22:13:20 past midnight, so the weekday and the day must change too.
    const struct {
        const char* tz;
        const char* text;
    } cases[] = {
        {"UTC", "Tue, 14 Nov 2023 22:13:20 +0000"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "Tue, 14 Nov 2023 23:13:20 +0100"},
        {"EST5", "Tue, 14 Nov 2023 17:13:20 -0500"},
        {"IST-5:30", "Wed, 15 Nov 2023 03:43:20 +0530"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        setTz(c.tz);
        EXPECT_EQ(rfc1123z(kT), c.text);
    }
    // The loop leaves the last zone of the table in force; the epoch text below needs UTC again.
    setTz("UTC");
    EXPECT_EQ(rfc1123z(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
              "Thu, 01 Jan 1970 00:00:00 +0000");
}

TEST(MqttBroker, ConnectFailsWithoutBroker) {
    std::string err;
    auto m = Mqtt::Connect("tcp://127.0.0.1:" + std::to_string(freePort()), err);
    EXPECT_EQ(m, nullptr);
    EXPECT_FALSE(err.empty());
}

TEST(MqttBroker, PublishesQos0NotRetainedOnTheTopics) {
    if (!haveProgram("/usr/sbin/mosquitto") || !haveProgram("/usr/bin/mosquitto_sub"))
        GTEST_SKIP() << "mosquitto not installed";
    // The payloads expected below end in +0000.
    setTz("UTC");
    Broker broker;
    ASSERT_TRUE(broker.start());
    std::string err;
    auto m = Mqtt::Connect("tcp://127.0.0.1:" + std::to_string(broker.port), err);
    ASSERT_NE(m, nullptr) << err;
    {
        Subscriber sub;
        // The lines compared below are two zeros, the topic and the payload, so a match covers QoS
        // and the retained flag together with the text.
        sub.start(broker.port, "/kiv/#");
        // The subscription is in place once a probe comes through.
        ASSERT_TRUE(waitFor([&] {
            // A message that is not retained is lost when nobody has subscribed yet, so the probe
            // is sent again on each try.
            m->publish("/kiv/0", "probe");
            return sub.has("0 0 /kiv/0 probe");
        }));
        // The address of the broker object merely serves as a key for the sensor; the serial
        // number makes the topic.
        m->PublishDevice(&broker, 12345, R"({"Serial":12345})");
        m->PublishValue(12345, "T", "21.46", 21.456f,
                        "\xc2\xb0"
                        "C",
                        kT);
        m->PublishValue(12345, "a+b#", "1", 1.0f, "", kT);
        m->PublishValue(12345, "", "2", 2.0f, "", kT);
        // The value with the empty name was published last. Messages on one connection arrive in
        // order, so once it is here the others are too, and one snapshot is enough. The space
        // after the slash keeps /kiv/12345/T from matching.
        ASSERT_TRUE(waitFor([&] { return sub.has("0 0 /kiv/12345/ "); }));
        const auto lines = sub.snapshot();
        // Compares whole lines, so extra text in a payload fails the test; sub.has() above is also
        // content with the start of a line.
        auto find = [&](const std::string& l) {
            return std::find(lines.begin(), lines.end(), l) != lines.end();
        };
        EXPECT_TRUE(find("0 0 /kiv/12345 {\"Serial\":12345}"));
        EXPECT_TRUE(
            find("0 0 /kiv/12345/T {\"value\": 21.46, \"unit\": \"\xc2\xb0"
                 "C\", \"time\": \"Tue, 14 Nov 2023 22:13:20 +0000\"}"));
        EXPECT_TRUE(
            find("0 0 /kiv/12345/a_b_ {\"value\": 1, \"unit\": \"\", \"time\": \"Tue, 14 Nov 2023 "
                 "22:13:20 +0000\"}"));
        m->Disconnect();
        broker.proc.stop();
    }
}

TEST(MqttBroker, DeviceMessagesAgainAfterABrokerRestartUntilForgotten) {
    if (!haveProgram("/usr/sbin/mosquitto") || !haveProgram("/usr/bin/mosquitto_sub"))
        GTEST_SKIP() << "mosquitto not installed";
    Broker broker;
    ASSERT_TRUE(broker.start());
    std::string err;
    auto m = Mqtt::Connect("tcp://127.0.0.1:" + std::to_string(broker.port), err);
    ASSERT_NE(m, nullptr) << err;
    // Both hold 0 on purpose: the sensors are told apart by address, not by value.
    const int a = 0, b = 0;  // the keys of two sensors
    m->PublishDevice(&a, 1, R"({"Serial":1})");
    m->PublishDevice(&b, 2, R"({"Serial":2})");
    m->ForgetDevice(&b);  // the second has gone

    // The new broker takes the same port, because the client reconnects to the address it was
    // given at first.
    broker.proc.stop();
    broker.proc.start({"/usr/sbin/mosquitto", "-p", std::to_string(broker.port)});
    ASSERT_TRUE(waitFor([&] { return listening(broker.port); }, std::chrono::seconds(5)));
    Subscriber sub;
    sub.start(broker.port, "/kiv/#");
    // A subscriber from before the restart has to subscribe again; the
    // client reconnects within its first back-off step and says who is there.
    ASSERT_TRUE(
        waitFor([&] { return sub.has("0 0 /kiv/1 {\"Serial\":1}"); }, std::chrono::seconds(15)));
    // That a message stays away cannot be waited for, so a wrong one for the second sensor gets
    // 300 ms to show up after the first sensor's has arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(sub.has("0 0 /kiv/2 "));
    m->Disconnect();
}

TEST(MqttBroker, PublishingAfterTheBrokerWentAwayDoesNotHang) {
    if (!haveProgram("/usr/sbin/mosquitto")) GTEST_SKIP() << "mosquitto not installed";
    Broker broker;
    ASSERT_TRUE(broker.start());
    std::string err;
    auto m = Mqtt::Connect("tcp://127.0.0.1:" + std::to_string(broker.port), err);
    ASSERT_NE(m, nullptr) << err;
    // The client still believes it is connected here. The test has no expectation after this
    // point: it passes by returning from the three publishes and from Disconnect().
    broker.proc.stop();
    for (int i = 0; i < 3; ++i) m->PublishValue(1, "T", "1", 1.0f, "", kT);  // each wait is bounded
    m->Disconnect();
}

namespace {

// A TCP proxy in front of the broker. While `cut` is set it closes each new
// connection right after passing the broker's CONNACK on, and passes
// nothing the client sends after it: a broker that accepts every connection
// and drops it at once.
class CuttingProxy {
  public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname() reads back. If a
    // step fails, `port` stays 0 and no acceptor thread is started, so the user has to check
    // `port`.
    explicit CuttingProxy(int brokerPort) : brokerPort_(brokerPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept(); });
    }
    // The order matters: shutting the listening socket down wakes the blocked accept(), joining
    // the acceptor means that no further serve() threads are added, and dropAll() then ends the
    // connections the remaining threads are reading from.
    ~CuttingProxy() {
        ::shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        dropAll();
        std::vector<std::thread> ts;
        {
            // The threads are moved out under the lock and joined without it. serve() takes the
            // same mutex before it ends, so joining while holding it would deadlock.
            std::lock_guard<std::mutex> l(mu_);
            ts.swap(threads_);
        }
        for (auto& t : ts) t.join();
        ::close(listen_);
    }
    /// Ends the connections that are open now.
    void dropAll() {
        // Shutting down wakes the threads blocked in recv() but leaves the closing to serve().
        // That one removes its descriptors from open_ under this lock before it closes them, so no
        // reused number is hit here.
        std::lock_guard<std::mutex> l(mu_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }

    int port = 0;
    // Read once when a connection starts; a change leaves the open connections as they are.
    std::atomic<bool> cut{false};
    std::atomic<int> cuts{0};  // connections closed after their CONNACK

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // into an error return instead of a SIGPIPE that would end the test process.
    static bool writeAll(int fd, const char* p, ssize_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= w;
        }
        return true;
    }
    void accept() {
        for (;;) {
            const int c = ::accept(listen_, nullptr, nullptr);
            // This is how the acceptor thread ends when the destructor shuts the socket down.
            if (c < 0) return;
            std::lock_guard<std::mutex> l(mu_);
            threads_.emplace_back([this, c] { serve(c); });
        }
    }
    // Runs on one thread per client connection: this thread carries data from the broker to the
    // client, and `up` carries the other direction. When one side ends, the shutdowns wake the
    // other.
    void serve(int c) {
        const int u = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopback(brokerPort_);
        {
            std::lock_guard<std::mutex> l(mu_);
            open_.push_back(c);
            open_.push_back(u);
        }
        const bool cutThis = cut.load();
        // Shared by the two threads. Until it is set, the client's bytes must pass even on a
        // connection to be cut, since the broker sends no CONNACK without having seen the CONNECT.
        std::atomic<bool> connacked{false};
        if (::connect(u, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            // The lambda uses this function's locals by reference, so the thread has to be joined
            // before they go out of scope.
            std::thread up([&] {
                char buf[4096];
                ssize_t n;
                while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
                    if (!(cutThis && connacked) && !writeAll(u, buf, n)) break;
                ::shutdown(u, SHUT_RDWR);
            });
            char buf[4096];
            if (cutThis) {
                // CONNACK: four bytes.
                std::size_t got = 0;
                ssize_t n = 0;
                // TCP may deliver the four bytes in pieces. Asking for the missing ones alone also
                // leaves anything behind the CONNACK unread.
                while (got < 4 && (n = ::recv(u, buf + got, 4 - got, 0)) > 0)
                    got += static_cast<std::size_t>(n);
                // Set before the CONNACK is passed on: the client may publish as soon as it sees
                // it, and those bytes must already be discarded.
                connacked = true;
                if (got == 4 && writeAll(c, buf, 4)) ++cuts;
            } else {
                ssize_t n;
                while ((n = ::recv(u, buf, sizeof buf, 0)) > 0)
                    if (!writeAll(c, buf, n)) break;
            }
            ::shutdown(c, SHUT_RDWR);
            ::shutdown(u, SHUT_RDWR);
            up.join();
        }
        {
            std::lock_guard<std::mutex> l(mu_);
            std::erase(open_, c);
            std::erase(open_, u);
        }
        ::close(c);
        ::close(u);
    }

    int brokerPort_;
    int listen_ = -1;
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> threads_;
    std::vector<int> open_;
};

}  // namespace

// Each reconnection publishes the device messages again; one that cannot go
// out before the connection drops again is not queued once more behind
// itself: a broker that closed every connection right after CONNACK and then
// became healthy gets one device message per sensor, not one per attempt.
TEST(MqttBroker, AtMostOneDeviceMessagePerSensorWaitsForAConnection) {
    if (!haveProgram("/usr/sbin/mosquitto") || !haveProgram("/usr/bin/mosquitto_sub"))
        GTEST_SKIP() << "mosquitto not installed";
    Broker broker;
    ASSERT_TRUE(broker.start());
    CuttingProxy proxy(broker.port);
    ASSERT_NE(proxy.port, 0);
    std::string err;
    auto m = Mqtt::Connect("tcp://127.0.0.1:" + std::to_string(proxy.port), err);
    ASSERT_NE(m, nullptr) << err;
    constexpr int kSensors = 16;
    // Just the addresses are used, one distinct key per sensor.
    int keys[kSensors];
    // Serials 100 to 115 give topics that all begin with /kiv/1, which counts() below relies on.
    for (int i = 0; i < kSensors; ++i)
        m->PublishDevice(&keys[i], 100 + i, fmt::format(R"({{"Serial":{}}})", 100 + i));

    // The broker drops every connection after its CONNACK, for several
    // reconnections.
    proxy.cut = true;
    // The flag comes first: if the connections were dropped before it was set, a quick
    // reconnection could get through uncut.
    proxy.dropAll();
    ASSERT_TRUE(waitFor([&] { return proxy.cuts >= 1; }, std::chrono::seconds(30)));

    // A subscriber straight at the broker, in place once a probe comes through.
    Subscriber sub;
    // The first round of device messages went out before this subscription, so it does not enter
    // the counts.
    sub.start(broker.port, "/kiv/#");
    // A second client, straight at the broker, because `m` cannot get a message through the
    // cutting proxy.
    auto probe = Mqtt::Connect("tcp://127.0.0.1:" + std::to_string(broker.port), err);
    ASSERT_NE(probe, nullptr) << err;
    ASSERT_TRUE(waitFor([&] {
        probe->publish("/kiv/0", "probe");
        return sub.has("0 0 /kiv/0 probe");
    }));

    // Healthy again: every sensor's device message comes, once.
    proxy.cut = false;
    // Counts messages per topic. In "0 0 /kiv/100 {...}" the topic starts at 4 and the next space
    // is at 12, which gives the eight characters /kiv/100. Lines on /kiv/0 fail the prefix test
    // and stay out.
    auto counts = [&] {
        std::map<std::string, int> n;
        for (const auto& l : sub.snapshot())
            if (l.rfind("0 0 /kiv/1", 0) == 0) ++n[l.substr(4, l.find(' ', 4) - 4)];
        return n;
    };
    // Waits for 16 different topics; a duplicate adds to a count but not to the size of the map.
    ASSERT_TRUE(waitFor([&] { return counts().size() == kSensors; }, std::chrono::seconds(30)));
    // Whatever the client still had queued goes before a message published
    // now (one connection, in order).
    ASSERT_TRUE(waitFor([&] {
        // The text differs from "probe", as the lines of the first wait are still in the
        // subscriber's record.
        m->publish("/kiv/0", "after");
        return sub.has("0 0 /kiv/0 after");
    }));
    for (const auto& [topic, n] : counts()) EXPECT_EQ(n, 1) << topic;
    m->Disconnect();
    probe->Disconnect();
}
