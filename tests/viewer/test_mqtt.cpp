// MQTT publishing: topics, payloads, and a real mosquitto broker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tests/viewer/publish/peers.h"
#include "viewer/mqtt.h"

using namespace pubtest;
using namespace vornviewer;

namespace {
const auto kT = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                std::chrono::milliseconds(750);

void setTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}
}  // namespace

TEST(MqttTopic, OnlyWildcardsControlsAndBrokenUtf8AreReplaced) {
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
    EXPECT_EQ(mqttValueTopic(12345, ""), "/kiv/12345/");
    EXPECT_EQ(mqttValueTopic(7, "CO2 #1"), "/kiv/7/CO2 _1");
}

TEST(MqttPayload, ValueUnitAndTime) {
    setTz("UTC");
    EXPECT_EQ(mqttValuePayload("21.46", 21.456f,
                               "\xc2\xb0"
                               "C",
                               kT),
              "{\"value\": 21.46, \"unit\": \"\xc2\xb0"
              "C\", \"time\": \"Tue, 14 Nov 2023 22:13:20 +0000\"}");
    EXPECT_EQ(mqttValuePayload("1", 1.0f, "a\"b\\c\n\x01", kT),
              "{\"value\": 1, \"unit\": \"a\\\"b\\\\c\\n\\u0001\", \"time\": \"Tue, 14 Nov 2023 "
              "22:13:20 +0000\"}");
    EXPECT_EQ(mqttValuePayload("NaN", std::nanf(""), "%", kT),
              "{\"value\": null, \"unit\": \"%\", \"time\": \"Tue, 14 Nov 2023 22:13:20 +0000\"}");
    EXPECT_EQ(mqttValuePayload("+Inf", INFINITY, "", kT).substr(0, 15), "{\"value\": null,");
}

TEST(MqttPayload, Rfc1123WithNumericZone) {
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
    setTz("UTC");
    Broker broker;
    ASSERT_TRUE(broker.start());
    std::string err;
    auto m = Mqtt::Connect("tcp://127.0.0.1:" + std::to_string(broker.port), err);
    ASSERT_NE(m, nullptr) << err;
    {
        Subscriber sub;
        sub.start(broker.port, "/kiv/#");
        // The subscription is in place once a probe comes through.
        ASSERT_TRUE(waitFor([&] {
            m->publish("/kiv/0", "probe");
            return sub.has("0 0 /kiv/0 probe");
        }));
        m->PublishDevice(&broker, 12345, R"({"Serial":12345})");
        m->PublishValue(12345, "T", "21.46", 21.456f,
                        "\xc2\xb0"
                        "C",
                        kT);
        m->PublishValue(12345, "a+b#", "1", 1.0f, "", kT);
        m->PublishValue(12345, "", "2", 2.0f, "", kT);
        ASSERT_TRUE(waitFor([&] { return sub.has("0 0 /kiv/12345/ "); }));
        const auto lines = sub.snapshot();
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
    const int a = 0, b = 0;  // the keys of two sensors
    m->PublishDevice(&a, 1, R"({"Serial":1})");
    m->PublishDevice(&b, 2, R"({"Serial":2})");
    m->ForgetDevice(&b);  // the second has gone

    broker.proc.stop();
    broker.proc.start({"/usr/sbin/mosquitto", "-p", std::to_string(broker.port)});
    ASSERT_TRUE(waitFor([&] { return listening(broker.port); }, std::chrono::seconds(5)));
    Subscriber sub;
    sub.start(broker.port, "/kiv/#");
    // A subscriber from before the restart has to subscribe again; the
    // client reconnects within its first back-off step and says who is there.
    ASSERT_TRUE(
        waitFor([&] { return sub.has("0 0 /kiv/1 {\"Serial\":1}"); }, std::chrono::seconds(15)));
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
    broker.proc.stop();
    for (int i = 0; i < 3; ++i) m->PublishValue(1, "T", "1", 1.0f, "", kT);  // each wait is bounded
    m->Disconnect();
}
