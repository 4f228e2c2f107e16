/*
 * Converts device configuration records between a little-endian byte format, in-memory fields and
 * JSON. Reading starts in DeviceConfig::unpack, which checks the CRC, picks the record class from
 * the 16-bit identification and lets its unpack_from walk the bytes with a Cursor. Each pack
 * writes the same fields in the same order and appends a new CRC, so a layout change has to be
 * made in both methods of a class. JSON import works key by key: a bad value is logged and the
 * field kept. The calibration record also keeps its raw bytes and the offset of its signature,
 * which signature_verification needs.
 */
#include "vornlib/vornlib/vorndevice/config.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/vornprotocol/crc.h"

namespace vornlib {

// Makes sure the package is loaded before the logger is looked up, on every call, so callers need
// no set-up order of their own.
vornlog::Logger& config_logger() {
    ensure_package_loaded();
    return vornlog::getLogger("vornlib.vornlib.vorndevice.config");
}

namespace {

// ---------------------------------------------------------------------------
// Binary helpers
// ---------------------------------------------------------------------------

constexpr std::int64_t kT0Unix = 946684800;  // 2000-01-01 00:00:00 UTC
// Upper limit of an unsigned 32-bit field, held as a signed 64-bit value so that negative input
// can be compared with it without wrapping round.
constexpr std::int64_t kMaxU32 = 0xFFFFFFFFLL;

// Takes a wide signed value so that a size or field that is too large is refused here, not
// silently cut to its low byte. The name in what goes into the error message.
void putU8(Bytes& out, std::int64_t v, const char* what) {
    if (v < 0 || v > 255) throw PackError(std::string(what) + " does not fit one byte");
    out.push_back(static_cast<std::uint8_t>(v));
}

// Low byte first, so 0x1234 becomes 34 12. There is no range check: bits above 16 are dropped, and
// the callers pass only an identification.
void putU16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// Low byte first. The check comes before the first push_back, so a refused value leaves out
// unchanged.
void putU32(Bytes& out, std::int64_t v, const char* what) {
    if (v < 0 || v > kMaxU32) throw PackError(std::string(what) + " does not fit 32 bits");
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>((v >> (8 * k)) & 0xFF));
}

// Narrows through to_f32, which throws for values a float cannot hold, then writes the bit pattern
// low byte first: 1.0 has the bits 0x3F800000 and becomes 00 00 80 3F. The memcpy reads the bits
// without breaking the aliasing rules.
void putF32(Bytes& out, double d) {
    const float f = to_f32(d);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>((bits >> (8 * k)) & 0xFF));
}

/// Whole seconds from t0, the fraction dropped toward zero. A date-time
/// without zone cannot be set against t0 (NaiveDateTimeError).
std::int64_t secondsSinceT0(const DateTime& dt, const char* what) {
    // Works in microseconds so that the fraction is still there when the division below cuts it
    // off.
    const std::int64_t us = dt.unix_micros() - kT0Unix * 1000000LL;
    // Because the cut goes toward zero, a time less than one second before t0 still counts as t0:
    // 1999-12-31 23:59:59.5 gives -500000 microseconds, which becomes 0 and passes the range
    // check. One full second before t0 gives -1 and is refused.
    const std::int64_t s = us / 1000000;  // truncation toward zero
    if (s < 0 || s > kMaxU32)
        throw PackError(std::string(what) + " lies outside 2000-01-01 .. 2136-02-07 (UTC)");
    return s;
}

// Inverse of secondsSinceT0 for whole seconds. The sum is formed in 64 bits, so even the largest
// 32-bit count does not wrap.
DateTime t0Plus(std::uint32_t seconds) {
    return DateTime::from_unix(kT0Unix + seconds);
}

// Without max_len a text over 255 bytes makes _pack_str throw; with max_len it is shortened to
// that many bytes first.
void appendStr(Bytes& out, std::string_view s, std::optional<std::size_t> max_len = std::nullopt) {
    const Bytes b = DeviceConfig::_pack_str(s, max_len);
    out.insert(out.end(), b.begin(), b.end());
}

void putChannelHeader(Bytes& out, std::int64_t channel, bool active) {
    // Bit 7 is the active flag: a larger number would read back as another
    // channel (and maybe flip the flag), so it is refused outright.
    if (channel < 0 || channel > 127)
        throw ChannelNumberError("channel number " + std::to_string(channel) +
                                 " outside 0..127 cannot be packed");
    // Channel 5 is written as 0x85 when active and as 0x05 when not; read_channel_headers splits
    // the byte again with the same two masks.
    out.push_back(static_cast<std::uint8_t>(channel | (active ? 0x80 : 0)));
}

// Rebuilds the map with ascending channel numbers. The pack methods call this on the record's own
// channel_data, so packing also changes the order in which the caller later sees the channels.
template <typename Map>
void sortByChannel(Map& m) {
    std::vector<std::int64_t> keys;
    for (const auto& kv : m) keys.push_back(kv.first);
    std::sort(keys.begin(), keys.end());
    Map sorted;
    for (auto k : keys) sorted.insert_or_assign(k, m.at(k));
    m = std::move(sorted);
}

// Must be the last step of a pack, since the CRC covers all the bytes in d at this moment.
// DeviceConfig::unpack relies on the checksum over record plus trailer being zero.
void appendTrailer(Bytes& d) {
    const Bytes crc = Crc16::calcb(d);
    d.insert(d.end(), crc.begin(), crc.end());
}

/// Running read position over a record; every short read throws Short,
/// which the decoders turn into the DataError of their current group.
struct Short {};

// Every read checks the remaining length first and moves pos only after success. The data is a
// view, so the buffer has to outlive the cursor.
struct Cursor {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;

    void need(std::size_t n) const {
        // The first test guards the subtraction: the sizes are unsigned, so a pos beyond the end
        // would otherwise give a huge remainder and let the read through.
        if (pos > data.size() || data.size() - pos < n) throw Short{};
    }
    std::uint8_t u8() {
        need(1);
        return data[pos++];
    }
    std::uint16_t u16() {
        need(2);
        const auto v = static_cast<std::uint16_t>(data[pos] | (data[pos + 1] << 8));
        pos += 2;
        return v;
    }
    std::uint32_t u32() {
        need(4);
        std::uint32_t v = 0;
        // Goes from the highest byte down, so the first byte of the record ends up lowest: 78 56
        // 34 12 gives 0x12345678.
        for (int k = 3; k >= 0; --k) v = (v << 8) | data[pos + static_cast<std::size_t>(k)];
        pos += 4;
        return v;
    }
    // Reads the bits as u32 does and reinterprets them as a float. Widening to double is exact, so
    // an unchanged finite value packs back to the same four bytes.
    double f32() {
        need(4);
        std::uint32_t bits = 0;
        for (int k = 3; k >= 0; --k) bits = (bits << 8) | data[pos + static_cast<std::size_t>(k)];
        pos += 4;
        float f;
        std::memcpy(&f, &bits, 4);
        return static_cast<double>(f);
    }
    /// A length byte and that many bytes, undecoded.
    std::string rawText() {
        // The length byte is used up even if the text behind it is short. That does no harm,
        // because Short ends the whole group and the cursor is not used again.
        const std::size_t n = u8();
        need(n);
        std::string s(reinterpret_cast<const char*>(data.data() + pos), n);
        pos += n;
        return s;
    }
    // Same layout as rawText, for fields whose content is binary and must not go through a UTF-8
    // check.
    Bytes rawBytes() {
        const std::size_t n = u8();
        need(n);
        Bytes b(data.begin() + static_cast<std::ptrdiff_t>(pos),
                data.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        return b;
    }
    /// A channel text: invalid UTF-8 counts as a failure of the group.
    std::string text() {
        // Channel texts are checked while reading, unlike record-level texts, which stay raw until
        // the trailer has been read and then go through decodeText.
        std::string s = rawText();
        if (!is_valid_utf8(s)) throw Short{};
        return s;
    }
};

// The channel headers every record starts its channel part with, field by
// field over all channels: number with the active bit (bit 7), short name,
// name, unit, display byte. The channels keep the order they are listed in.
template <typename Ch>
void read_channel_headers(Cursor& c, std::size_t n, OrderedMap<std::int64_t, Ch>& channels) {
    // The fields are stored column by column: all header bytes, then all short names, and so on.
    // Each later loop therefore has to visit the channels in the order set up here. A channel
    // number listed twice yields one entry, and the loops below then read one value for it.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = c.u8();
        Ch ch;
        ch.active = (b & 0x80) != 0;
        // The low seven bits are the channel number, so 0x85 is channel 5 with active set.
        channels.insert_or_assign(b & 0x7F, std::move(ch));
    }
    for (auto& [k, ch] : channels) ch.short_ = c.text();
    for (auto& [k, ch] : channels) ch.name = c.text();
    for (auto& [k, ch] : channels) ch.unit = c.text();
    for (auto& [k, ch] : channels) ch.display_accuracy = DisplayAccuracy::decode(c.u8());
}

/// Runs one guarded group of a decoder.
template <typename Fn>
auto group(const char* message, Fn&& fn) {
    // Only Short is translated; other exceptions pass through unchanged. The result of fn is
    // returned, so a caller can initialise a const local straight from the guarded read.
    try {
        return fn();
    } catch (const Short&) {
        throw DataError(message);
    }
}

/// Record-level texts are decoded last and strictly.
std::string decodeText(const std::string& raw, const char* field) {
    // Throws TextDecodeError and not DataError, so a caller can tell a well-formed record with bad
    // text from a record that is too short.
    if (!is_valid_utf8(raw))
        throw TextDecodeError(std::string("'utf-8' codec can't decode field '") + field + "'");
    return raw;
}

// Shared by the three decoders for the fixed first ten bytes: a 16-bit identification and two
// 32-bit values.
constexpr const char* kHeaderGroup =
    "could not parse 'identification' or 'change_date' or 'adjusting_data'";

// ---------------------------------------------------------------------------
// Import helpers
// ---------------------------------------------------------------------------

/// `js` as a parsed JSON value: a text (or bytes) holding JSON is parsed
/// first, a JsonError leaving from_json at once.
Value parsedJs(const Value& js) {
    // Since this also applies to nested calls, a channel entry given as a text that holds JSON is
    // accepted as well as a plain object.
    if (js.is_text()) return json_loads(js.as_text());
    if (js.is_bytes()) {
        const Bytes& b = js.as_bytes();
        return json_loads(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    return js;
}

/// The members of a parsed JSON value: an object's own; an array has none
/// (so it changes nothing); any other kind has no members to look up.
const ValueMap& membersOf(const Value& js) {
    // Static because the function returns a reference. In the map case the reference points into
    // js, so callers keep the parsed value in a local variable for as long as they use the
    // members.
    static const ValueMap kNone;
    if (js.is_map()) return js.as_map();
    if (js.is_list() || js.is_tuple()) return kNone;
    throw ValueTypeError("from_json needs a JSON object");
}

// Returns null only for an absent key. A JSON null is found as a value of kind None and goes on to
// the key's step, where a type check normally turns it down.
const Value* member(const ValueMap& m, const char* key) {
    auto it = m.find(ValueKey(std::string(key)));
    return it == m.end() ? nullptr : &it->second;
}

/// The integer test of the import: JSON integers, and true/false as 1/0.
std::int64_t importInt(const Value& v) {
    // A real such as 2.0 is refused even though it is a whole number, since only the kind counts.
    _checkType(v, {Value::Kind::Int, Value::Kind::Bool});
    return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int();
}

/// Runs one key's step: absent -> nothing; failure of any kind -> the
/// key's warning, the field keeps its value.
template <typename Fn>
void importKey(const Items& rec, const ValueMap& m, const char* key, Fn&& step) {
    // An absent key is normal and gives no warning, so a partial JSON object updates just the
    // fields it names.
    const Value* v = member(m, key);
    if (!v) return;
    try {
        // What a step has assigned before it throws stays assigned. A step that sets one field is
        // thus all or nothing, while one that loops over several entries can end half done.
        step(*v);
    } catch (const std::exception&) {
        config_logger().warning("{}: from_json: could not parse '{}'", rec.class_name(), key);
    }
}

/// Channel number from a JSON member name ("1"): an optional sign and
/// decimal digits, blanks around allowed.
std::int64_t channelNumber(const std::string& key) {
    // The blanks are cut off first so that the length comparison below can demand that the whole
    // remaining text was used: " 7 " gives 7, while "7a" stops after one character and is refused.
    std::size_t b = key.find_first_not_of(" \t\n\r");
    std::size_t e = key.find_last_not_of(" \t\n\r");
    if (b == std::string::npos) throw std::invalid_argument("empty channel number");
    const std::string s = key.substr(b, e - b + 1);
    std::size_t used = 0;
    const long long n = std::stoll(s, &used, 10);
    // stoll itself skips leading white space, including kinds not trimmed above, so the first
    // character is tested separately. "0x10" is refused too, because base 10 stops after the 0.
    if (used != s.size() || s.find_first_of("0123456789") == std::string::npos ||
        !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '+' || s[0] == '-'))
        throw std::invalid_argument("channel number is not an integer");
    return n;
}

// Used by the text overloads of from_json, which parse here and then run the same import as the
// Value overloads. A syntax error leaves before any field is touched.
Value parseJsonArg(std::string_view text) {
    return json_loads(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Items
// ---------------------------------------------------------------------------

Value Items::to_value() const {
    // Wraps the fields under the type name. Parent records use this to nest their parts, and
    // _to_json later turns the nested record into a plain map.
    return Value::items_record(type_name(), items());
}

std::string Items::to_text() const {
    return record_text(ValueRecord{type_name(), false, items()});
}

std::string Items::to_representation() const {
    return record_repr(ValueRecord{type_name(), false, items()});
}

// Built from items(), so the field names given there are also the JSON keys, and they have to
// match the keys that from_json looks up.
ValueMap Items::to_json_map() const {
    ValueMap m;
    for (const auto& [name, v] : items()) m.insert_or_assign(ValueKey(name), _to_json(v));
    return m;
}

std::string Items::to_json(const JsonSettings& settings) const {
    return json_dumps(Value(to_json_map()), settings);
}

// The JsonPack tag selects the overload that refreshes the record by packing before it exports.
// Errors other than NaiveDateTimeError, for example a PackError, reach the caller and no JSON is
// produced.
std::string Items::to_json(JsonPack, const JsonSettings& settings) {
    try {
        pack_for_json();
    } catch (const NaiveDateTimeError&) {
        // A wrong-kind failure of the refresh is passed over.
    }
    return to_json(settings);
}

// As above, but with a caller's own refresh step; an empty function falls back to pack_for_json.
// The step runs first, so what it changes in the record shows up in the export.
std::string Items::to_json(const std::function<void()>& pack, const JsonSettings& settings) {
    try {
        if (pack)
            pack();
        else
            pack_for_json();
    } catch (const NaiveDateTimeError&) {
    }
    return to_json(settings);
}

// Turns a value into one JSON can hold, recursing through records, maps and lists. Date-times
// become ISO text and bytes become base64, the forms that _datetimeFromIsoFormat and
// Signature::from_json read back. Kinds without a case of their own are returned as they are.
Value _to_json(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Record: {
            ValueMap m;
            for (const auto& [name, f] : v.as_record().fields)
                m.insert_or_assign(ValueKey(name), _to_json(f));
            return Value(std::move(m));
        }
        case Value::Kind::DateTime:
            return Value(v.as_datetime().isoformat());
        case Value::Kind::Bytes:
            return Value(base64_encode(v.as_bytes()));
        case Value::Kind::Map: {
            ValueMap m;
            // Keys are kept as they are, so channel numbers remain integers here. The import
            // accepts integer keys as well as text keys.
            for (const auto& [k, f] : v.as_map()) m.insert_or_assign(k, _to_json(f));
            return Value(std::move(m));
        }
        case Value::Kind::List: {
            ValueList l;
            for (const auto& f : v.as_list()) l.push_back(_to_json(f));
            return Value(std::move(l));
        }
        default:
            return v;
    }
}

// Compares kinds exactly and converts nothing: an Int does not pass where only Double is listed.
// Throws TypeCheckError, which importKey turns into the key's warning.
void _checkType(const Value& obj, std::initializer_list<Value::Kind> kinds) {
    for (auto k : kinds)
        if (obj.kind() == k) return;
    throw TypeCheckError();
}

// Reads a date, optionally followed by T or a blank and a time of hours, minutes, seconds and
// fraction, each part optional from the right, and then a zone. The position p moves forward
// through the text as digits and lit consume it. Every failure gives the same message with the
// full input.
DateTime _datetimeFromIsoFormat(std::string_view s) {
    auto bad = [&]() -> std::invalid_argument {
        return std::invalid_argument("Invalid isoformat string: '" + std::string(s) + "'");
    };
    std::size_t p = 0;
    // Demands exactly n digits and throws otherwise, so "2024-5-01" fails at the month.
    auto digits = [&](std::size_t n) -> int {
        if (p + n > s.size()) throw bad();
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = s[p + k];
            if (c < '0' || c > '9') throw bad();
            v = v * 10 + (c - '0');
        }
        p += n;
        return v;
    };
    // Consumes the character only if it is there, which lets the caller use it both for optional
    // parts and, with a throw, for required ones.
    auto lit = [&](char c) {
        if (p < s.size() && s[p] == c) {
            ++p;
            return true;
        }
        return false;
    };
    const int year = digits(4);
    if (!lit('-')) throw bad();
    const int month = digits(2);
    if (!lit('-')) throw bad();
    const int day = digits(2);
    int hour = 0, minute = 0, second = 0, micro = 0;
    // Stays empty if the text names no zone, which is different from an offset of 0. Such a time
    // can be held in a field but not packed, see secondsSinceT0.
    std::optional<int> offset;
    if (p < s.size()) {
        if (!(lit('T') || lit(' '))) throw bad();
        hour = digits(2);
        if (lit(':')) {
            minute = digits(2);
            if (lit(':')) {
                second = digits(2);
                if (lit('.') || lit(',')) {
                    // 1 to 6 digits of a fraction of a second (we write 6).
                    const std::size_t start = p;
                    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - start < 6) ++p;
                    const std::size_t n = p - start;
                    if (n == 0) throw bad();
                    int frac = 0;
                    for (std::size_t k = start; k < p; ++k) frac = frac * 10 + (s[k] - '0');
                    // Scales the fraction up to microseconds: ".25" gives 25 from two digits, and
                    // four more factors of ten make it 250000.
                    for (std::size_t k = n; k < 6; ++k) frac *= 10;
                    micro = frac;
                    // The loop above stops after six digits, so a seventh would otherwise be taken
                    // for the start of a zone. It is refused, not rounded.
                    if (p < s.size() && s[p] >= '0' && s[p] <= '9') throw bad();
                }
            }
        }
        // A zone is looked for only after a time; a bare date has already reached the end of the
        // text.
        if (p < s.size()) {
            if (lit('Z')) {
                offset = 0;
            } else if (s[p] == '+' || s[p] == '-') {
                const int sign = s[p] == '-' ? -1 : 1;
                ++p;
                const int oh = digits(2);
                if (!lit(':')) throw bad();
                const int om = digits(2);
                int os = 0;
                if (lit(':')) os = digits(2);
                if (om > 59 || os > 59) throw bad();
                // The sign applies to the whole sum: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800
                // seconds.
                offset = sign * (oh * 3600 + om * 60 + os);
            } else {
                throw bad();
            }
        }
    }
    // Catches anything left behind a complete zone, as in "...Z1".
    if (p != s.size()) throw bad();
    try {
        // The digits have been checked for form only. Impossible values such as month 13 are left
        // to from_parts, whose own error is replaced by the common message.
        return DateTime::from_parts(year, month, day, hour, minute, second, micro, offset);
    } catch (const std::invalid_argument&) {
        throw bad();
    }
}

// ---------------------------------------------------------------------------
// DisplayAccuracy
// ---------------------------------------------------------------------------

std::uint8_t DisplayAccuracy::pack_byte() const {
    // Bits 0 to 2 hold the digits and bits 3 to 4 the mode: 3 digits in mode 1 give 3 | 8 = 0x0B.
    // Larger values are masked, not refused, so 9 digits are written as 1. The format text is not
    // part of the byte.
    return static_cast<std::uint8_t>((digits & 7) | ((mode & 3) << 3));
}

// Mode 1 gives fixed and mode 2 exponential notation; the other modes use the general form. With 3
// digits the results are "0.3f", "0.3e" and "0.3g". Zero digits in the general form drop the
// precision altogether.
std::string DisplayAccuracy::record_format(int digits, int mode) {
    if (mode == 1) return "0." + std::to_string(digits) + "f";
    if (mode == 2) return "0." + std::to_string(digits) + "e";
    if (digits == 0) return "g";
    return "0." + std::to_string(digits) + "g";
}

// Rebuilds the format text from digits and mode, so a text set by hand does not survive a pack and
// unpack. Bits 5 to 7 are ignored and come back as zero on the next pack.
DisplayAccuracy DisplayAccuracy::decode(std::uint8_t byte) {
    const int d = byte & 7;
    const int m = (byte >> 3) & 3;
    return DisplayAccuracy(d, m, record_format(d, m));
}

void DisplayAccuracy::from_json(const Value& jsArg) {
    const Value js = parsedJs(jsArg);
    const ValueMap& m = membersOf(js);
    // The three keys are independent: new digits or a new mode do not rebuild fmt, which changes
    // only through its own key.
    importKey(*this, m, "digits", [&](const Value& v) { digits = importInt(v); });
    importKey(*this, m, "mode", [&](const Value& v) { mode = importInt(v); });
    importKey(*this, m, "fmt", [&](const Value& v) {
        // An export of a display accuracy made without a format text holds
        // null; it imports as none again.
        if (v.is_none()) {
            fmt.reset();
            return;
        }
        _checkType(v, {Value::Kind::Text});
        fmt = v.as_text();
    });
}

void DisplayAccuracy::from_json(std::string_view text) {
    from_json(parseJsonArg(text));
}

ValueFields DisplayAccuracy::items() const {
    return {{"digits", digits}, {"mode", mode}, {"fmt", fmt}};
}

// ---------------------------------------------------------------------------
// Channel base
// ---------------------------------------------------------------------------

void ChannelConfigBase::base_from_json(const Value& jsArg) {
    // Kept apart from from_json so that the calibration channel can import the common fields first
    // and then add its own keys.
    const Value js = parsedJs(jsArg);
    const ValueMap& m = membersOf(js);
    importKey(*this, m, "active", [&](const Value& v) {
        _checkType(v, {Value::Kind::Bool});
        active = v.as_bool();
    });
    importKey(*this, m, "short", [&](const Value& v) {
        _checkType(v, {Value::Kind::Text});
        short_ = v.as_text();
    });
    importKey(*this, m, "name", [&](const Value& v) {
        _checkType(v, {Value::Kind::Text});
        name = v.as_text();
    });
    importKey(*this, m, "unit", [&](const Value& v) {
        _checkType(v, {Value::Kind::Text});
        unit = v.as_text();
    });
    importKey(*this, m, "display_accuracy", [&](const Value& v) {
        // Checked here although the nested from_json could parse a text, so only a real JSON
        // object is accepted for this key. Problems inside the object are logged per key by the
        // nested call.
        _checkType(v, {Value::Kind::Map});
        display_accuracy.from_json(v);
    });
}

void ChannelConfigBase::from_json(const Value& js) {
    base_from_json(js);
}

void ChannelConfigBase::from_json(std::string_view text) {
    from_json(parseJsonArg(text));
}

ValueFields ChannelConfigBase::items() const {
    return {{"active", active},
            {"short", short_},
            {"name", name},
            {"unit", unit},
            {"display_accuracy", display_accuracy.to_value()}};
}

// ---------------------------------------------------------------------------
// ConversionFactors
// ---------------------------------------------------------------------------

namespace {

// Keeps the coefficient indexes as integer keys.
ValueMap indexMap(const std::map<std::int64_t, double>& m) {
    ValueMap out;
    for (const auto& [k, v] : m) out.insert_or_assign(ValueKey(k), Value(v));
    return out;
}

// Does the same for maps keyed by names such as "a0". The value may also be an optional number, as
// in calibration_range.
template <typename M>
ValueMap textKeyMap(const M& m) {
    ValueMap out;
    for (const auto& [k, v] : m) out.insert_or_assign(ValueKey(k), Value(v));
    return out;
}

/// Sets the presence bit and appends the value of every coefficient that
/// differs from its default (compared in double precision, before
/// narrowing; NaN differs from everything, -0.0 equals 0.0).
void packCoefficients(Bytes& out, std::size_t presence_pos, const std::map<std::int64_t, double>& m,
                      int bit_offset, int max_index) {
    for (const auto& [index, value] : m) {
        // Runs before the range check, so an index beyond max_index throws only if its value
        // differs from the default.
        if (value == coefficient_default(index)) continue;
        if (index < 0 || index > max_index)
            throw PackError("coefficient index " + std::to_string(index) + " outside 0.." +
                            std::to_string(max_index));
        // The byte is addressed by position, not by reference, because putF32 appends to the same
        // buffer and may move it. The map is sorted by index, so the floats follow in rising bit
        // order, which is the order the reader tests the bits in.
        out[presence_pos] |= static_cast<std::uint8_t>(1u << (bit_offset + index));
        putF32(out, value);
    }
}

}  // namespace

// Narrows a double for storage and throws if rounding would turn a finite number into infinity.
// NaN and infinities given as such are passed on unchanged.
float to_f32(double d) {
    if (std::isnan(d) || std::isinf(d)) return static_cast<float>(d);
    // Halfway between FLT_MAX and 2^128: from here on the rounding gives inf.
    static const double kOverflow = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);
    if (std::fabs(d) >= kOverflow) throw PackError("float too large to pack with f format");
    // Values between FLT_MAX and the halfway point round down to FLT_MAX. That is done by hand,
    // because converting a double beyond the float range has no defined result to rely on.
    return std::fabs(d) > FLT_MAX ? std::copysign(FLT_MAX, static_cast<float>(d))
                                  : static_cast<float>(d);
}

// One presence byte for all three groups: base in bits 0 to 1, adjusting in bits 2 to 5, display
// in bits 6 to 7. If just base 1 and adjusting 0 differ from their defaults, the byte is 0x02 |
// 0x04 = 0x06 and two floats follow, nine bytes in all. The calls must stay in this order so that
// the floats match the bits.
Bytes ConversionFactors::pack() const {
    Bytes out{0x00};
    packCoefficients(out, 0, base, 0, 1);
    packCoefficients(out, 0, adjusting, 2, 3);
    packCoefficients(out, 0, display, 6, 1);
    return out;
}

ValueFields ConversionFactors::items() const {
    return {{"base", indexMap(base)},
            {"adjusting", indexMap(adjusting)},
            {"display", indexMap(display)}};
}

// ---------------------------------------------------------------------------
// DeviceConfig
// ---------------------------------------------------------------------------

std::shared_ptr<DeviceConfig> DeviceConfig::unpack(std::span<const std::uint8_t> data) {
    // The trailer is checked before anything else is looked at.
    if (Crc16::calc(data) != 0) throw CrcError();
    // The identification needs two bytes, so the length has to be known before data[1] is read.
    if (data.size() < 2) throw DataError("could not parse identification");
    const unsigned id = data[0] | (data[1] << 8);
    auto rec = by_identification(id);
    // unpack_from checks the identification again but not the CRC. Code that calls it directly
    // gets a record whose trailer was read but not compared.
    rec->unpack_from(data);
    return rec;
}

// Returns a new record with its default fields, ready for unpack_from or for filling by hand. An
// unknown number throws, so the result is never null.
std::shared_ptr<DeviceConfig> DeviceConfig::by_identification(long long id) {
    if (id == static_cast<long long>(DeviceConfigId::UserConfig_1))
        return std::make_shared<DeviceUserConfig_1>();
    if (id == static_cast<long long>(DeviceConfigId::UserConfig_2))
        return std::make_shared<DeviceUserConfig_2>();
    if (id == static_cast<long long>(DeviceConfigId::CalibrationConfig_1))
        return std::make_shared<DeviceCalibrationConfig_1>();
    throw ConfigError("Unknown identification");
}

Bytes DeviceConfig::_pack_str(std::string_view str, std::optional<std::size_t> max_len) {
    // Texts reach us as UTF-8; one that is not could never be read back.
    if (!is_valid_utf8(str)) throw PackError("text is not valid UTF-8");
    std::size_t n = str.size();
    if (max_len && *max_len < n) {
        n = *max_len;
        // Back off to the last whole character: a cut inside a multi-byte
        // character would make the record unreadable.
        while (n > 0 && (static_cast<unsigned char>(str[n]) & 0xC0) == 0x80) --n;
    }
    // Checked after the shortening, so a long text passes if max_len brings it down to 255 bytes
    // or fewer.
    if (n > 255) throw PackError("byte must be in range(0, 256)");
    Bytes out;
    out.reserve(n + 1);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), str.begin(), str.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

// Placeholder for record classes that do not supply their own; the three classes in
// by_identification all do.
Bytes DeviceConfig::pack() {
    throw NotImplementedError("Subclasses should implement this");
}

DeviceConfig& DeviceConfig::unpack_from(std::span<const std::uint8_t>) {
    throw NotImplementedError("Subclasses should implement this");
}

// ---------------------------------------------------------------------------
// DeviceUserConfig_2
// ---------------------------------------------------------------------------

ValueFields DeviceUserConfig_2::ChannelConfig::items() const {
    // Starts from the common channel fields and appends its own at the end, which also fixes the
    // order in the text output.
    ValueFields f = ChannelConfigBase::items();
    f.emplace_back("conversion_factors", textKeyMap(conversion_factors));
    return f;
}

// Writes the fixed ten-byte header, the variable-length texts, the channel columns, the
// description and the CRC. Nothing in the record is updated but the channel order: the crc field
// keeps the value from the last unpack.
Bytes DeviceUserConfig_2::pack() {
    sortByChannel(channel_data);
    Bytes d;
    putU16(d, static_cast<std::uint32_t>(kIdentification));
    putU32(d, secondsSinceT0(change_date, "change_date"), "change_date");
    putU32(d, reserve, "reserve");
    appendStr(d, name);
    // The password is binary in this record, so it is written with its own length byte and without
    // the UTF-8 check that appendStr makes.
    putU8(d, static_cast<std::int64_t>(password.size()), "password length");
    d.insert(d.end(), password.begin(), password.end());
    appendStr(d, user);
    putU8(d, static_cast<std::int64_t>(channel_data.size()), "number of channels");
    for (const auto& [k, c] : channel_data) putChannelHeader(d, k, c.active);
    for (const auto& [k, c] : channel_data) appendStr(d, c.short_);
    for (const auto& [k, c] : channel_data) appendStr(d, c.name);
    for (const auto& [k, c] : channel_data) appendStr(d, c.unit);
    for (const auto& [k, c] : channel_data) d.push_back(c.display_accuracy.pack_byte());
    for (const auto& [k, c] : channel_data) {
        // Exactly a0 and a1: anything else would shift every later field.
        if (c.conversion_factors.size() != 2 || !c.conversion_factors.contains("a0") ||
            !c.conversion_factors.contains("a1"))
            throw PackError("conversion_factors must hold exactly a0 and a1");
        // The reader takes the first float as a0 and the second as a1, so the order in which this
        // map is iterated is part of the format.
        for (const auto& [key, v] : c.conversion_factors) putF32(d, v);
    }
    appendStr(d, description);
    appendTrailer(d);
    return d;
}

// Reads into locals and moves most of them into the record only after the length has proved right.
// change_date and reserve are the exception: they are set as soon as the identification matches.
DeviceUserConfig_2& DeviceUserConfig_2::unpack_from(std::span<const std::uint8_t> data) {
    Cursor c{data};
    std::uint16_t id = 0;
    std::uint32_t change = 0, res = 0;
    group(kHeaderGroup, [&] {
        id = c.u16();
        change = c.u32();
        res = c.u32();
    });
    // Needed because unpack_from can be called without going through DeviceConfig::unpack, which
    // would have chosen the class by this number.
    if (id != static_cast<unsigned>(kIdentification)) throw ConfigError("Wrong identification");
    change_date = t0Plus(change);
    reserve = res;
    // The header takes 2 + 4 + 4 bytes, so the first variable-length field starts at offset 10.
    c.pos = 10;
    const std::string rawName = group("could not parse 'name'", [&] { return c.rawText(); });
    const Bytes rawPassword = group("could not parse 'password'", [&] { return c.rawBytes(); });
    const std::string rawUser =
        group("could not parse 'adjusting_user'", [&] { return c.rawText(); });
    const std::size_t n =
        group("could not parse 'number of channel configs'", [&] { return c.u8(); });
    // Filled apart from channel_data, so a record that breaks off among the channels does not
    // disturb the channels already held.
    OrderedMap<std::int64_t, ChannelConfig> channels;
    const std::string rawDescription = group("channel config unpack error", [&] {
        read_channel_headers(c, n, channels);
        for (auto& [k, ch] : channels) {
            const double a0 = c.f32();
            const double a1 = c.f32();
            ch.conversion_factors.insert_or_assign("a0", a0);
            ch.conversion_factors.insert_or_assign("a1", a1);
        }
        return c.rawText();
    });
    const std::uint16_t trailer = group("crc unpack error", [&] { return c.u16(); });
    // The trailer has to be the very end. Extra bytes mean that a length or count was misread,
    // even if every single read succeeded.
    if (c.pos != data.size()) throw DataError("crc position error");
    name = decodeText(rawName, "name");
    password = rawPassword;
    user = decodeText(rawUser, "user");
    channel_data = std::move(channels);
    description = decodeText(rawDescription, "description");
    crc = trailer;
    return *this;
}

ValueFields DeviceUserConfig_2::items() const {
    ValueMap channels;
    for (const auto& [k, ch] : channel_data) channels.insert_or_assign(ValueKey(k), ch.to_value());
    return {
        {"change_date", change_date}, {"reserve", reserve}, {"name", name},
        {"password", password},       {"user", user},       {"channel_data", std::move(channels)},
        {"description", description}, {"crc", crc}};
}

// ---------------------------------------------------------------------------
// DeviceUserConfig_1
// ---------------------------------------------------------------------------

ValueFields DeviceUserConfig_1::ChannelConfig::items() const {
    // Lists the common fields itself and does not build on a base list as the other channel types
    // do; a new common field has to be added here as well.
    return {{"active", active},
            {"short", short_},
            {"name", name},
            {"unit", unit},
            {"display_accuracy", display_accuracy.to_value()},
            {"conversion_factors", conversion_factors.to_value()},
            {"res_conv_factors", indexMap(res_conv_factors)}};
}

// Differs from the other user record in its second date, its text password and its coefficients,
// which are stored in sparse form behind presence bytes.
Bytes DeviceUserConfig_1::pack() {
    sortByChannel(channel_data);
    Bytes d;
    putU16(d, static_cast<std::uint32_t>(kIdentification));
    putU32(d, secondsSinceT0(change_date, "change_date"), "change_date");
    putU32(d, secondsSinceT0(adjusting_date, "adjusting_date"), "adjusting_date");
    appendStr(d, name);
    appendStr(d, password);
    appendStr(d, adjusting_user);
    putU8(d, static_cast<std::int64_t>(channel_data.size()), "number of channels");
    for (const auto& [k, c] : channel_data) putChannelHeader(d, k, c.active);
    for (const auto& [k, c] : channel_data) appendStr(d, c.short_);
    for (const auto& [k, c] : channel_data) appendStr(d, c.name);
    for (const auto& [k, c] : channel_data) appendStr(d, c.unit);
    for (const auto& [k, c] : channel_data) d.push_back(c.display_accuracy.pack_byte());
    for (const auto& [k, c] : channel_data) {
        // The main coefficient blocks of all channels come before the first res_conv_factors
        // block, and the reader runs two separate loops to match.
        const Bytes block = c.conversion_factors.pack();
        d.insert(d.end(), block.begin(), block.end());
    }
    for (const auto& [k, c] : channel_data) {
        // Remembers where this channel's presence byte sits. It is written as zero first and
        // filled in while the floats are appended behind it; all eight bits belong to this one
        // map.
        const std::size_t p = d.size();
        d.push_back(0x00);
        packCoefficients(d, p, c.res_conv_factors, 0, 7);
    }
    appendStr(d, description);
    appendTrailer(d);
    return d;
}

// Follows the same scheme as the other decoders: header, raw texts, channels into a local map,
// trailer, and then the assignments.
DeviceUserConfig_1& DeviceUserConfig_1::unpack_from(std::span<const std::uint8_t> data) {
    Cursor c{data};
    std::uint16_t id = 0;
    std::uint32_t change = 0, adjusting = 0;
    group(kHeaderGroup, [&] {
        id = c.u16();
        change = c.u32();
        adjusting = c.u32();
    });
    if (id != static_cast<unsigned>(kIdentification)) throw ConfigError("Wrong identification");
    change_date = t0Plus(change);
    adjusting_date = t0Plus(adjusting);
    c.pos = 10;
    const std::string rawName = group("could not parse 'name'", [&] { return c.rawText(); });
    const std::string rawPassword =
        group("could not parse 'password'", [&] { return c.rawText(); });
    const std::string rawUser =
        group("could not parse 'adjusting_user'", [&] { return c.rawText(); });
    const std::size_t n =
        group("could not parse 'number of channel configs'", [&] { return c.u8(); });
    OrderedMap<std::int64_t, ChannelConfig> channels;
    const std::string rawDescription = group("channel config unpack error", [&] {
        read_channel_headers(c, n, channels);
        for (auto& [k, ch] : channels) {
            const std::uint8_t presence = c.u8();
            // Only the coefficients whose bit is set are stored here; the others stay as a new
            // ConversionFactors has them, since pack leaves out values equal to their default.
            ConversionFactors cf;
            for (int j = 0; j < 8; ++j) {
                if (!(presence & (1u << j))) continue;
                const double v = c.f32();
                // Undoes the bit offsets of ConversionFactors::pack: bit 1 is base 1, bit 4 is
                // adjusting 2 and bit 7 is display 1.
                if (j < 2)
                    cf.base[j] = v;
                else if (j < 6)
                    cf.adjusting[j - 2] = v;
                else
                    cf.display[j - 6] = v;
            }
            ch.conversion_factors = std::move(cf);
        }
        for (auto& [k, ch] : channels) {
            const std::uint8_t presence = c.u8();
            std::map<std::int64_t, double> res;
            for (int j = 0; j < 8; ++j)
                if (presence & (1u << j)) res[j] = c.f32();
            ch.res_conv_factors = std::move(res);
        }
        return c.rawText();
    });
    const std::uint16_t trailer = group("crc unpack error", [&] { return c.u16(); });
    if (c.pos != data.size()) throw DataError("crc position error");
    name = decodeText(rawName, "name");
    // Decoded like the other texts, since this record stores the password as UTF-8.
    password = decodeText(rawPassword, "password");
    adjusting_user = decodeText(rawUser, "adjusting_user");
    channel_data = std::move(channels);
    description = decodeText(rawDescription, "description");
    crc = trailer;
    return *this;
}

ValueFields DeviceUserConfig_1::items() const {
    ValueMap channels;
    for (const auto& [k, ch] : channel_data) channels.insert_or_assign(ValueKey(k), ch.to_value());
    return {{"change_date", change_date},
            {"adjusting_date", adjusting_date},
            {"name", name},
            {"password", password},
            {"adjusting_user", adjusting_user},
            {"channel_data", std::move(channels)},
            {"description", description},
            {"crc", crc}};
}

// ---------------------------------------------------------------------------
// DeviceCalibrationConfig_1: Signature and ChannelConfig
// ---------------------------------------------------------------------------

Bytes DeviceCalibrationConfig_1::Signature::pack() const {
    // Type byte, length byte, value. A value longer than MaxSignatureLength is cut in the output
    // while the record keeps it whole.
    Bytes out;
    putU8(out, typ, "signature type");
    const std::size_t m = std::min(value.size(), MaxSignatureLength);
    out.push_back(static_cast<std::uint8_t>(m));
    out.insert(out.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(m));
    return out;
}

void DeviceCalibrationConfig_1::Signature::from_json(const Value& jsArg) {
    const Value js = parsedJs(jsArg);
    const ValueMap& m = membersOf(js);
    importKey(*this, m, "typ", [&](const Value& v) { typ = importInt(v); });
    importKey(*this, m, "value", [&](const Value& v) {
        _checkType(v, {Value::Kind::Text});
        // Counterpart of the base64 text that _to_json makes from bytes. The result is assigned
        // only if decoding succeeds.
        value = base64_decode(v.as_text());
    });
}

void DeviceCalibrationConfig_1::Signature::from_json(std::string_view text) {
    from_json(parseJsonArg(text));
}

ValueFields DeviceCalibrationConfig_1::Signature::items() const {
    return {{"typ", typ}, {"value", value}};
}

void DeviceCalibrationConfig_1::ChannelConfig::from_json(const Value& jsArg) {
    const Value js = parsedJs(jsArg);
    // Given the parsed value, so a text argument is not parsed a second time for the common
    // fields.
    base_from_json(js);
    const ValueMap& m = membersOf(js);
    // Coefficients and range values must be reals (written with a fraction
    // or an exponent): the first one that is not ends the step.
    importKey(*this, m, "conversion_factors", [&](const Value& v) {
        _checkType(v, {Value::Kind::Map});
        const ValueMap& in = v.as_map();
        // Runs over the coefficients the channel already has, not over the JSON. Unknown names in
        // the JSON are ignored, and the map keeps the four entries pack_with insists on.
        for (auto& [key, coef] : conversion_factors) {
            const Value* x = member(in, key.c_str());
            if (!x) continue;
            _checkType(*x, {Value::Kind::Double});
            coef = x->as_double();
        }
    });
    importKey(*this, m, "calibration_range", [&](const Value& v) {
        _checkType(v, {Value::Kind::Map});
        const ValueMap& in = v.as_map();
        for (auto& [key, r] : calibration_range) {
            const Value* x = member(in, key.c_str());
            if (!x) continue;
            // A range value exported while it was still unset is null in JSON. It fails this
            // check, so the step ends with a warning and the value stays as it was.
            _checkType(*x, {Value::Kind::Double});
            r = x->as_double();
        }
    });
}

ValueFields DeviceCalibrationConfig_1::ChannelConfig::items() const {
    ValueFields f = ChannelConfigBase::items();
    f.emplace_back("conversion_factors", textKeyMap(conversion_factors));
    f.emplace_back("calibration_range", textKeyMap(calibration_range));
    return f;
}

// ---------------------------------------------------------------------------
// DeviceCalibrationConfig_1
// ---------------------------------------------------------------------------

DeviceCalibrationConfig_1::SignatureGeneratorScope::SignatureGeneratorScope(
    DeviceCalibrationConfig_1& rec, SignatureGenerator fn)
    : rec_(&rec), previous_(std::move(rec.sg_)) {
    // Installs the new generator after the old one has been moved into previous_. The scope holds
    // a plain pointer to the record, so the record must outlive it, and nested scopes must end in
    // reverse order for each to put back the right generator.
    rec.sg_ = std::move(fn);
}

DeviceCalibrationConfig_1::SignatureGeneratorScope::SignatureGeneratorScope(
    SignatureGeneratorScope&& other) noexcept
    : rec_(other.rec_), previous_(std::move(other.previous_)) {
    // Marks the source as empty, so only the new owner restores the previous generator and it
    // happens once.
    other.rec_ = nullptr;
}

DeviceCalibrationConfig_1::SignatureGeneratorScope::~SignatureGeneratorScope() {
    if (rec_) rec_->sg_ = std::move(previous_);
}

DeviceCalibrationConfig_1::SignatureGeneratorScope DeviceCalibrationConfig_1::signature_generator(
    SignatureGenerator fn) {
    // The generator stays installed only as long as the returned scope lives. A caller who
    // discards the result has it removed again at once.
    return SignatureGeneratorScope(*this, std::move(fn));
}

Bytes DeviceCalibrationConfig_1::pack() {
    // Copy: a generator may install another one while it runs.
    const SignatureGenerator g = sg_;
    // If no generator is installed, g is empty and pack_with writes the stored signature.
    return pack_with(&g);
}

// Uses this generator for one call and passes over the installed one. An empty generator therefore
// means packing with the stored signature, which from_json makes use of.
Bytes DeviceCalibrationConfig_1::pack(const SignatureGenerator& generator) {
    return pack_with(&generator);
}

// Does the work for both pack overloads. The generator sees everything before the signature field,
// so the steps must stay in this order: content, signature, CRC. _raw and _s_offset are not
// updated, so signature_verification still refers to the last unpack or import.
Bytes DeviceCalibrationConfig_1::pack_with(const SignatureGenerator* generator) {
    sortByChannel(channel_data);
    Bytes d;
    putU16(d, static_cast<std::uint32_t>(kIdentification));
    putU32(d, secondsSinceT0(change_date, "change_date"), "change_date");
    putU32(d, reserve, "reserve");
    appendStr(d, name);
    appendStr(d, calibrator);
    putU32(d, secondsSinceT0(validity, "validity"), "validity");
    putU8(d, static_cast<std::int64_t>(channel_data.size()), "number of channels");
    for (const auto& [k, c] : channel_data) putChannelHeader(d, k, c.active);
    for (const auto& [k, c] : channel_data) appendStr(d, c.short_);
    for (const auto& [k, c] : channel_data) appendStr(d, c.name);
    for (const auto& [k, c] : channel_data) appendStr(d, c.unit);
    for (const auto& [k, c] : channel_data) d.push_back(c.display_accuracy.pack_byte());
    for (const auto& [k, c] : channel_data) {
        // The reader takes exactly four coefficients and two range values.
        if (c.conversion_factors.size() != 4)
            throw PackError("conversion_factors must hold exactly a0 to a3");
        for (const auto& [key, v] : c.conversion_factors) putF32(d, v);
    }
    for (const auto& [k, c] : channel_data) {
        if (c.calibration_range.size() != 2)
            throw PackError("calibration_range must hold exactly start and end");
        for (const auto& [key, v] : c.calibration_range) {
            // An unset range value is allowed in memory and in an export but has no byte form, so
            // the error names the channel and the key to fill in.
            if (!v)
                throw PackError("calibration range of channel " + std::to_string(k) +
                                " is not filled in ('" + key + "' is none)");
            putF32(d, *v);
        }
    }
    // The one text that is shortened, not refused, when it is too long. It is cut before signing,
    // so the signature covers the shortened form.
    appendStr(d, description, MaxDescriptionLength);
    if (generator && *generator) {
        // A generator that fails leaves the stored signature as it was.
        Signature s = (*generator)(d);
        // Kept on the record as well as written, so a later pack without a generator repeats this
        // signature even if other fields have changed since.
        signature = std::move(s);
    }
    // Packed after the possible replacement above, and before the trailer so that the CRC covers
    // it.
    const Bytes field = signature.pack();
    d.insert(d.end(), field.begin(), field.end());
    appendTrailer(d);
    return d;
}

std::pair<DeviceCalibrationConfig_1::Signature, Bytes>
DeviceCalibrationConfig_1::signature_verification() const {
    // Returns the stored signature with the bytes it applies to: everything in _raw before the
    // signature field. The minimum keeps the range valid if _raw is shorter than the offset, and
    // an empty _raw gives empty bytes. Checking the signature is left to the caller.
    const std::size_t n = std::min(_s_offset, _raw.size());
    return {signature, Bytes(_raw.begin(), _raw.begin() + static_cast<std::ptrdiff_t>(n))};
}

DeviceCalibrationConfig_1& DeviceCalibrationConfig_1::unpack_from(
    std::span<const std::uint8_t> data) {
    Cursor c{data};
    std::uint16_t id = 0;
    std::uint32_t change = 0, res = 0;
    group(kHeaderGroup, [&] {
        id = c.u16();
        change = c.u32();
        res = c.u32();
    });
    if (id != static_cast<unsigned>(kIdentification)) throw ConfigError("Wrong identification");
    change_date = t0Plus(change);
    reserve = res;
    c.pos = 10;
    const std::string rawName = group("could not parse 'name'", [&] { return c.rawText(); });
    const std::string rawCalibrator =
        group("could not parse 'calibrator'", [&] { return c.rawText(); });
    const std::uint32_t valid = group("could not parse 'validity'", [&] { return c.u32(); });
    const std::size_t n =
        group("could not parse 'number of channel configs'", [&] { return c.u8(); });
    OrderedMap<std::int64_t, ChannelConfig> channels;
    group("could not parse 'channel configs'", [&] {
        read_channel_headers(c, n, channels);
        // First all coefficients of all channels, then all ranges, as pack_with writes them. The
        // key lists give the order of the floats in the record.
        for (auto& [k, ch] : channels)
            for (const char* key : {"a0", "a1", "a2", "a3"})
                ch.conversion_factors.insert_or_assign(key, c.f32());
        for (auto& [k, ch] : channels)
            for (const char* key : {"start", "end"})
                ch.calibration_range.insert_or_assign(key, c.f32());
    });
    const std::string rawDescription =
        group("could not parse 'description'", [&] { return c.rawText(); });
    // Taken between description and signature, so it equals the number of bytes the generator was
    // given when the record was signed.
    const std::size_t s_offset = c.pos;
    Signature sig = group("could not parse 'signature'", [&] {
        const std::uint8_t typ = c.u8();
        Bytes value = c.rawBytes();
        return Signature(typ, std::move(value));
    });
    const std::uint16_t trailer = group("crc unpack error", [&] { return c.u16(); });
    if (c.pos != data.size()) throw DataError("crc position error");
    name = decodeText(rawName, "name");
    calibrator = decodeText(rawCalibrator, "calibrator");
    validity = t0Plus(valid);
    channel_data = std::move(channels);
    description = decodeText(rawDescription, "description");
    signature = std::move(sig);
    _crc = trailer;
    // A full copy, because data is only a view of the caller's buffer and signature_verification
    // may be called long after that buffer is gone.
    _raw.assign(data.begin(), data.end());
    _s_offset = s_offset;
    return *this;
}

// Updates the record from JSON and then packs it once to rebuild the bytes behind
// signature_verification. That last step also runs if no key was found, and its errors are not
// caught: a range value that is still unset throws PackError after the fields have been changed.
void DeviceCalibrationConfig_1::from_json(const Value& jsArg) {
    const Value js = parsedJs(jsArg);
    const ValueMap& m = membersOf(js);
    // Checks the kind and hands out a reference into the JSON value, so the field is assigned only
    // when the value really is a text.
    auto text = [](const Value& v) -> const std::string& {
        _checkType(v, {Value::Kind::Text});
        return v.as_text();
    };
    importKey(*this, m, "change_date",
              [&](const Value& v) { change_date = _datetimeFromIsoFormat(text(v)); });
    importKey(*this, m, "reserve", [&](const Value& v) { reserve = importInt(v); });
    importKey(*this, m, "name", [&](const Value& v) { name = text(v); });
    importKey(*this, m, "calibrator", [&](const Value& v) { calibrator = text(v); });
    importKey(*this, m, "validity",
              [&](const Value& v) { validity = _datetimeFromIsoFormat(text(v)); });
    importKey(*this, m, "channel_data", [&](const Value& v) {
        _checkType(v, {Value::Kind::Map});
        // Channels are merged into those present and none is removed. The first bad channel number
        // ends the loop; channels handled before it keep their new values.
        for (const auto& [key, chValue] : v.as_map()) {
            const std::int64_t nb = std::holds_alternative<std::int64_t>(key)
                                        ? std::get<std::int64_t>(key)
                                        : channelNumber(std::get<std::string>(key));
            // Such a number cannot be packed (7 bits in the header byte).
            if (nb < 0 || nb > 127) throw std::out_of_range("channel number outside 0..127");
            // A new channel starts from the defaults, so keys missing in the JSON have a value. An
            // existing one keeps whatever the JSON does not mention.
            if (!channel_data.contains(nb)) channel_data.insert_or_assign(nb, ChannelConfig());
            channel_data.at(nb).from_json(chValue);
        }
    });
    importKey(*this, m, "description", [&](const Value& v) { description = text(v); });
    importKey(*this, m, "signature", [&](const Value& v) {
        _checkType(v, {Value::Kind::Map});
        signature.from_json(v);
    });
    // The bytes the imported fields pack to stand for the record as read,
    // so signature_verification covers what was imported.
    Bytes raw = pack(nullptr);
    // The signature field is the last thing before the two CRC bytes, so its start can be counted
    // from the end: with 100 bytes in all and an 8-byte value the field takes 10, and the offset
    // is 100 - 2 - 10 = 88.
    const std::size_t field = signature.pack().size();
    _s_offset = raw.size() - 2 - field;
    _raw = std::move(raw);
}

void DeviceCalibrationConfig_1::from_json(std::string_view text) {
    from_json(parseJsonArg(text));
}

// Uses the same names that from_json looks up, so an export can be imported again. The stored
// trailer, the raw bytes and the signature offset are left out, the last two being rebuilt by the
// import.
ValueFields DeviceCalibrationConfig_1::items() const {
    ValueMap channels;
    for (const auto& [k, ch] : channel_data) channels.insert_or_assign(ValueKey(k), ch.to_value());
    return {{"change_date", change_date},
            {"reserve", reserve},
            {"name", name},
            {"calibrator", calibrator},
            {"validity", validity},
            {"channel_data", std::move(channels)},
            {"description", description},
            {"signature", signature.to_value()}};
}

}  // namespace vornlib
