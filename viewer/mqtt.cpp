#include "viewer/mqtt.h"

#include <mqtt/async_client.h>
#include <mqtt/delivery_token.h>

#include <cmath>
#include <ctime>

#include "viewer/log.h"

namespace vornviewer {

namespace {

constexpr auto kPublishWait = std::chrono::seconds(5);

// Appends `s` with JSON escapes for '"', '\' and control characters; every
// other byte (UTF-8 such as "°C") stays as it is.
void appendEscaped(std::string& out, std::string_view s) {
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

// What tells one failed publish from another in the log: the client's
// return and reason codes, not its text, which may name the topic.
std::string failureReason(const std::exception& e) {
    if (const auto* m = dynamic_cast<const mqtt::exception*>(&e))
        return fmt::format("mqtt:{}:{}", m->get_return_code(), m->get_reason_code());
    return e.what();
}

}  // namespace

std::string mqttTopicName(std::string_view s) {
    // Subscribers listen on "/kiv/<serial>/<name>" with the name as the
    // sensor reports it; only what would turn the topic into a wildcard or
    // make the broker drop the connection (control characters, bad UTF-8) is
    // replaced.
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += (c < 0x20 || c == 0x7f || c == '+' || c == '#') ? '_' : static_cast<char>(c);
            ++i;
            continue;
        }
        // One UTF-8 sequence: check its form, replace it when broken.
        std::size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        if (c >= 0xf5) len = 0;
        bool ok = len != 0 && i + len <= s.size();
        std::uint32_t cp = 0;
        if (ok) {
            cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
            for (std::size_t k = 1; k < len; ++k) {
                const unsigned char cc = static_cast<unsigned char>(s[i + k]);
                if ((cc & 0xc0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (cc & 0x3f);
            }
        }
        if (ok) {
            const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
            const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
            ok = !overlong && !surrogate && cp <= 0x10ffff;
        }
        if (!ok) {
            out += '_';
            ++i;
            continue;
        }
        if (cp >= 0x80 && cp <= 0x9f) {
            out += '_';  // C1 control character
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string mqttDeviceTopic(std::uint32_t serial) {
    return fmt::format("/kiv/{}", serial);
}

std::string mqttValueTopic(std::uint32_t serial, std::string_view chName) {
    return fmt::format("/kiv/{}/{}", serial, mqttTopicName(chName));
}

std::string rfc1123z(std::chrono::system_clock::time_point t) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Whole seconds, rounded down also before 1970.
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    localtime_r(&tt, &tm);
    const long off = tm.tm_gmtoff / 60;
    const char sign = off < 0 ? '-' : '+';
    const long a = off < 0 ? -off : off;
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", days[tm.tm_wday],
                       tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, sign, a / 60, a % 60);
}

std::string mqttValuePayload(std::string_view valueText, float value, std::string_view unit,
                             std::chrono::system_clock::time_point t) {
    std::string out = "{\"value\": ";
    if (std::isfinite(value)) {
        out += valueText;
    } else {
        out += "null";  // "NaN" or "+Inf" would not be JSON
    }
    out += ", \"unit\": \"";
    appendEscaped(out, unit);
    out += "\", \"time\": \"";
    appendEscaped(out, rfc1123z(t));
    out += "\"}";
    return out;
}

Mqtt::Mqtt(std::unique_ptr<mqtt::async_client> c) : cli_(std::move(c)) {}

Mqtt::~Mqtt() = default;

std::unique_ptr<Mqtt> Mqtt::Connect(const std::string& broker, std::string& error,
                                    const std::function<bool()>& interrupted) {
    try {
        // No persistence: QoS 0 only, nothing to keep across runs.
        std::unique_ptr<Mqtt> m(
            new Mqtt(std::make_unique<mqtt::async_client>(broker, "", nullptr)));
        mqtt::connect_options opts;
        opts.set_mqtt_version(MQTTVERSION_3_1_1);
        opts.set_clean_session(true);
        opts.set_keep_alive_interval(std::chrono::seconds(30));
        opts.set_connect_timeout(std::chrono::seconds(30));
        opts.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10));
        // Called on the client's own thread after the first connection and
        // after every automatic reconnection.
        Mqtt* self = m.get();
        m->cli_->set_connected_handler([self](const std::string&) { self->republish(); });
        auto tok = m->cli_->connect(opts);
        while (!tok->wait_for(std::chrono::milliseconds(50))) {
            if (interrupted && interrupted()) {
                error = "interrupted";
                // The program ends now: the client with its pending connect
                // is left to the end of the process instead of being torn
                // down under its own threads.
                (void)m.release();
                return nullptr;
            }
        }
        return m;
    } catch (const mqtt::exception& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return nullptr;
}

std::shared_ptr<mqtt::delivery_token> Mqtt::send(const std::string& topic,
                                                 std::string_view payload) {
    try {
        return cli_->publish(topic, payload.data(), payload.size(), 0, false);
    } catch (const std::exception& e) {
        VV_REPEATED_FOR(publishFailures_, failureReason(e), "mqtt: publish on {}: {}", topic,
                        e.what());
    }
    return nullptr;
}

void Mqtt::await(const std::shared_ptr<mqtt::delivery_token>& tok, const std::string& topic) {
    if (!tok) return;
    try {
        // A broker that takes no more data must not hold the sensor's cycle
        // (nor its unplugging) up for ever.
        if (!tok->wait_for(kPublishWait))
            VV_REPEATED(publishWaits_, "mqtt: publish on {} not completed within 5s", topic);
    } catch (const std::exception& e) {
        VV_REPEATED_FOR(publishFailures_, failureReason(e), "mqtt: publish on {}: {}", topic,
                        e.what());
    }
}

void Mqtt::publish(const std::string& topic, std::string_view payload) {
    await(send(topic, payload), topic);
}

void Mqtt::PublishDevice(const void* key, std::uint32_t serial, std::string_view deviceJson) {
    const std::string topic = mqttDeviceTopic(serial);
    // Published before it is known: the client's callbacks take knownMu_,
    // so it is never held while calling into the client.
    const auto tok = send(topic, deviceJson);
    {
        std::lock_guard<std::mutex> g(knownMu_);
        known_.push_back({key, topic, std::string(deviceJson), tok});
    }
    await(tok, topic);
}

void Mqtt::ForgetDevice(const void* key) {
    std::lock_guard<std::mutex> g(knownMu_);
    std::erase_if(known_, [key](const Known& k) { return k.key == key; });
}

namespace {

// True while the publish has not gone out (nor failed).
bool waiting(const std::shared_ptr<mqtt::delivery_token>& tok) {
    if (!tok) return false;
    try {
        return !tok->try_wait();
    } catch (const std::exception&) {
        return false;  // it failed: done with
    }
}

}  // namespace

void Mqtt::republish() {
    // On the client's callback thread: publish, never wait here (the
    // completion would come on this very thread).
    std::lock_guard<std::mutex> g(knownMu_);
    if (!known_.empty())
        VV_REPEATED(reconnections_, "mqtt: connected, device messages again: {}", known_.size());
    for (auto& k : known_) {
        // A device message that a lost connection kept from going out is
        // still queued and goes out on this one; another behind it would
        // only repeat it (the record does not change while its sensor is
        // there).
        if (waiting(k.pending)) continue;
        k.pending = send(k.topic, k.payload);
    }
}

void Mqtt::PublishValue(std::uint32_t serial, std::string_view chName, std::string_view valueText,
                        float value, std::string_view unit,
                        std::chrono::system_clock::time_point t) {
    publish(mqttValueTopic(serial, chName), mqttValuePayload(valueText, value, unit, t));
}

void Mqtt::Disconnect(std::chrono::milliseconds quiesce) {
    try {
        cli_->disconnect(quiesce)->wait_for(quiesce + std::chrono::seconds(2));
    } catch (const std::exception& e) {
        VV_DEBUG("mqtt: disconnect: {}", e.what());
    }
}

}  // namespace vornviewer
