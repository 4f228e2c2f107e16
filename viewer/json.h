// The one JSON writer of the viewer. Every JSON text the viewer produces (the
// device JSON, the WebSocket messages, the capability record, the MQTT device
// message) is written with it, so they all follow the same rules:
//   - members in the order they are written (callers write record fields in order);
//   - objects keyed by numbers use the decimal text as key, in ascending TEXT
//     order ("1", "10", "2"): sort with sortKeysAsText before writing;
//   - in texts, "<", ">" and "&" become \u003c, \u003e, \u0026 (also U+2028 and
//     U+2029 are escaped, and invalid UTF-8 becomes U+FFFD);
//   - 32-bit floats as the shortest decimal that reads back as the same float,
//     in exponent form below 1e-6 (zero excepted) and from 1e21 in magnitude,
//     exponent without leading zeros ("1e-7", "1e+21");
//   - a value that is not a finite number makes the whole encoding fail;
//   - time stamps as RFC 3339 text in local time with up to nine fraction digits
//     (trailing zeros dropped) and the zone offset ("Z" for UTC);
//   - no blanks or line breaks (indent() makes the indented form for logs).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornviewer::json {

using TimePoint = std::chrono::system_clock::time_point;

class Writer {
  public:
    Writer& beginObject();
    Writer& endObject();
    Writer& beginArray();
    Writer& endArray();
    /// The next member's key (inside an object); the value follows.
    Writer& key(std::string_view name);
    Writer& string(std::string_view text);
    Writer& number(std::uint64_t value);
    Writer& number(std::int64_t value);
    Writer& number(std::uint32_t value) { return number(static_cast<std::uint64_t>(value)); }
    Writer& number(std::uint16_t value) { return number(static_cast<std::uint64_t>(value)); }
    Writer& number(std::uint8_t value) { return number(static_cast<std::uint64_t>(value)); }
    Writer& number(int value) { return number(static_cast<std::int64_t>(value)); }
    /// A 32-bit float; not finite -> the encoding fails.
    Writer& float32(float value);
    /// A 64-bit float (shortest double text, same exponent rule); not finite -> fails.
    Writer& float64(double value);
    Writer& boolean(bool value);
    Writer& null();
    /// Standard Base64 text of the bytes.
    Writer& base64(const std::vector<std::uint8_t>& bytes);
    /// RFC 3339 local time with nanoseconds (see timeText).
    Writer& time(TimePoint t);
    /// An already encoded JSON value, inserted as it stands.
    Writer& raw(std::string_view encoded);
    /// Marks the encoding as failed (a value of the caller could not be encoded).
    Writer& fail();

    bool ok() const { return ok_; }
    /// The text, or none when any value failed.
    std::optional<std::string> result() const;

  private:
    void beforeValue();
    std::string out_;
    std::vector<bool> first_;  // one per open container: no member written yet
    bool afterKey_ = false;
    bool ok_ = true;
};

/// A JSON string literal (with quotes) of `text`, escaped by the rules above.
std::string quote(std::string_view text);
/// JSON number text of a finite float32 (see the rules above); none when not finite.
std::optional<std::string> float32Text(float value);
std::optional<std::string> float64Text(double value);
/// The shortest digits of a finite value in plain (non-exponent) form.
template <typename F>
std::string plainText(F v);
/// RFC 3339 text of `t` in local time: "2024-05-01T10:00:00.5+02:00", "...Z".
std::string timeText(TimePoint t);
/// The same with whole seconds only (log lines).
std::string timeTextSeconds(TimePoint t);
std::string base64Text(const std::vector<std::uint8_t>& bytes);

/// Sorts numeric keys by their decimal text ("1" < "10" < "2"), the order of
/// every number-keyed object in the viewer's JSON.
void sortKeysAsText(std::vector<std::uint64_t>& keys);

/// The indented form of a compact JSON text: a line break and `unit` per level
/// inside non-empty objects and arrays, ": " after keys (the identification
/// log line). Input must be valid JSON as this writer makes it.
std::string indent(std::string_view compact, std::string_view unit = "  ");

}  // namespace vornviewer::json
