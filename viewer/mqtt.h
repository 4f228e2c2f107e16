// MQTT publishing (--mqtt), on paho-mqtt-cpp: one client for the program,
// shared by the device handlers. The device message goes to "/kiv/<serial>",
// one value message per channel and reading to "/kiv/<serial>/<channel name>",
// both with QoS 0 and not retained.
//
// This module stands beside the viewer core (vornviewer.cpp): the program
// shell connects and disconnects, the device handlers publish.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "viewer/log.h"

namespace mqtt {
class async_client;
class delivery_token;
}  // namespace mqtt

namespace vornviewer {

/// The broker when --broker is not given: TCP port 1883 on this machine.
inline constexpr const char* kDefaultMqttBroker = "tcp://localhost:1883";

class Mqtt {
  public:
    /// Makes the client with the fixed settings (empty client id, clean
    /// session, keep-alive 30 s, connect time-out 30 s, automatic reconnect at
    /// most 10 minutes apart, no first-connection retry, no will) and connects,
    /// waiting for the outcome, or until `interrupted` (asked every 50 ms)
    /// says true (error "interrupted"). On failure: nullptr and the error's text.
    static std::unique_ptr<Mqtt> Connect(const std::string& broker, std::string& error,
                                         const std::function<bool()>& interrupted = {});

    ~Mqtt();

    /// The device message of the sensor `key` stands for (`deviceJson`: the
    /// VornDevice record's JSON). It is published again, without waiting,
    /// after every reconnection until ForgetDevice(key): the broker keeps
    /// nothing for a clean session, so a subscriber that came back with it
    /// would otherwise never learn the sensors again. At most one device
    /// message per sensor waits in the client: while one has not gone out
    /// (a connection lost right after it was made), a reconnection does not
    /// queue another behind it.
    void PublishDevice(const void* key, std::uint32_t serial, std::string_view deviceJson);
    void ForgetDevice(const void* key);
    /// One value: `valueText` as on the console, `value` the float it came
    /// from (a non-finite value is written as null).
    void PublishValue(std::uint32_t serial, std::string_view chName, std::string_view valueText,
                      float value, std::string_view unit, std::chrono::system_clock::time_point t);

    /// Disconnects, allowing `quiesce` for work in progress.
    void Disconnect(std::chrono::milliseconds quiesce = std::chrono::milliseconds(250));

    /// Publishes and waits at most 5 s for completion (then logs at debug
    /// level and goes on); errors are not reported (the client reconnects).
    void publish(const std::string& topic, std::string_view payload);

  private:
    struct Known {
        const void* key;
        std::string topic;
        std::string payload;
        std::shared_ptr<mqtt::delivery_token> pending;  // the last device message published
    };
    explicit Mqtt(std::unique_ptr<mqtt::async_client> c);
    void republish();
    /// Publishes without waiting; the token, or nullptr when the client refused.
    std::shared_ptr<mqtt::delivery_token> send(const std::string& topic, std::string_view payload);
    /// Waits at most kPublishWait for the publish to complete.
    void await(const std::shared_ptr<mqtt::delivery_token>& tok, const std::string& topic);

    std::mutex knownMu_;
    std::vector<Known> known_;  // in the order the sensors were identified
    // A broker that is gone fails every value's publish, one that drops each
    // connection makes the client reconnect every second: a line at once,
    // then one per window with the count.
    RepeatedLine publishFailures_{LogLevel::Debug, "mqtt: publish errors"};
    RepeatedLine publishWaits_{LogLevel::Debug, "mqtt: publishes not completed in time"};
    RepeatedLine reconnections_{LogLevel::Debug, "mqtt: reconnections"};
    // Last, so the client (and its callbacks) end before what they use.
    std::unique_ptr<mqtt::async_client> cli_;
};

/// A channel name made safe as one part of a topic: "+", "#", U+0000 and other
/// control characters (C0, DEL, C1) and bytes that are not UTF-8 become "_";
/// "/" stays.
std::string mqttTopicName(std::string_view name);
/// "/kiv/<serial>" and "/kiv/<serial>/<name>".
std::string mqttDeviceTopic(std::uint32_t serial);
std::string mqttValueTopic(std::uint32_t serial, std::string_view chName);
/// {"value": V, "unit": "U", "time": "T"}: V the value text (null when the
/// value is not finite), U and T with JSON escapes for '"', '\' and control
/// characters only.
std::string mqttValuePayload(std::string_view valueText, float value, std::string_view unit,
                             std::chrono::system_clock::time_point t);
/// RFC 1123 with numeric zone, local time: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string rfc1123z(std::chrono::system_clock::time_point t);

}  // namespace vornviewer
