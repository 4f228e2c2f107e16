// The one value type through which records show their fields: the
// configuration records (vorndevice/config.h) and the command protocol's
// answer records hand their fields to the pretty printer (formatter.h) and to
// the JSON writer (json.h) as a Value.
//
// A Value is one of: none, bool, integer (64-bit), double, text (UTF-8),
// bytes, date-time, ordered map (integer or text keys), list, plain fixed
// sequence (tuple) and record. 32-bit float fields are widened to double
// before they become a Value, so they print with the digits of the double
// (0.1f prints 0.10000000149011612).
//
// Records come in two flavours that the printer tells apart:
//  - items records (configuration records: they "offer items"), and
//  - named records (the protocol's immutable answer records: a fixed
//    sequence whose positions carry field names).
// Both carry their short type name and their fields in declaration order.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vornlib/vornlib/vornlib.h"

namespace vornlib {

/// What every text made for display or the log shows in place of a
/// non-empty password field (record text forms and the pretty printer).
inline constexpr std::string_view kPasswordMask = "********";

// ---------------------------------------------------------------------------
// OrderedMap: a map that keeps insertion order (channel order, JSON member
// order). Assigning to an existing key keeps its place. Linear lookup: the
// maps here hold a handful of entries.
// ---------------------------------------------------------------------------
template <typename K, typename V>
class OrderedMap {
  public:
    using value_type = std::pair<K, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<value_type> init) {
        for (const auto& kv : init) insert_or_assign(kv.first, kv.second);
    }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

    iterator find(const K& key) {
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->first == key) return it;
        return items_.end();
    }
    const_iterator find(const K& key) const {
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->first == key) return it;
        return items_.end();
    }
    bool contains(const K& key) const { return find(key) != end(); }

    /// Throws std::out_of_range when the key is missing.
    V& at(const K& key) {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("OrderedMap::at: key not found");
        return it->second;
    }
    const V& at(const K& key) const {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("OrderedMap::at: key not found");
        return it->second;
    }
    /// Inserts a default value at the end when the key is missing.
    V& operator[](const K& key) {
        auto it = find(key);
        if (it != end()) return it->second;
        items_.emplace_back(key, V{});
        return items_.back().second;
    }
    /// New key: appended at the end. Existing key: new value, same place.
    void insert_or_assign(const K& key, V value) {
        auto it = find(key);
        if (it != end())
            it->second = std::move(value);
        else
            items_.emplace_back(key, std::move(value));
    }
    /// Appends without looking for the key; only for a caller that knows
    /// the key is not there yet (the JSON reader keeps its own index, so a
    /// large object does not cost a search per member).
    void append_new(K key, V value) { items_.emplace_back(std::move(key), std::move(value)); }
    /// Returns the number of entries removed (0 or 1).
    std::size_t erase(const K& key) {
        auto it = find(key);
        if (it == end()) return 0;
        items_.erase(it);
        return 1;
    }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
        return a.items_ == b.items_;
    }

  private:
    std::vector<value_type> items_;
};

// ---------------------------------------------------------------------------
// DateTime: a wall-clock date and time with microseconds and an optional
// fixed UTC offset (the records' time stamps are UTC; a date-time without a
// zone comes only from parsing an ISO text without offset).
// ---------------------------------------------------------------------------
class DateTime {
  public:
    /// 2000-01-01 00:00:00 UTC (the records' epoch t0).
    constexpr DateTime() : local_micros_(946684800LL * 1000000LL), microsecond_(0), offset_(0) {}

    /// A date-time from its parts. Throws std::invalid_argument for an
    /// impossible date or time (month 13, Feb 30, hour 24, ...).
    /// `utc_offset_seconds` none makes a date-time without zone.
    static DateTime from_parts(int year, int month, int day, int hour = 0, int minute = 0,
                               int second = 0, int microsecond = 0,
                               std::optional<int> utc_offset_seconds = 0);
    /// UTC date-time `seconds` (and microseconds) after 1970-01-01 00:00:00 UTC.
    static DateTime from_unix(std::int64_t seconds, int microsecond = 0);
    /// The current time in UTC, whole microseconds.
    static DateTime now_utc();

    int year() const;
    int month() const;
    int day() const;
    int hour() const;
    int minute() const;
    int second() const;
    int microsecond() const { return microsecond_; }
    /// None for a date-time without zone.
    std::optional<int> utc_offset_seconds() const { return offset_; }
    bool has_zone() const { return offset_.has_value(); }
    /// "UTC" for offset 0, "UTC+01:00" style otherwise, "" without zone.
    std::string tzname() const;

    /// Microseconds of the instant since 1970-01-01 UTC. Throws
    /// NaiveDateTimeError for a date-time without zone (it has no instant).
    std::int64_t unix_micros() const;
    /// Same point in time in UTC (zone required, see unix_micros).
    DateTime to_utc() const;

    /// "2000-01-01T00:00:00+00:00" (".ffffff" only when microseconds are
    /// not 0; no offset without zone). `sep` ' ' gives the text form.
    std::string isoformat(char sep = 'T') const;

    /// Equality as points in time when both have a zone; wall-clock fields
    /// otherwise (a zoned and an unzoned date-time are never equal).
    friend bool operator==(const DateTime& a, const DateTime& b);

  private:
    std::int64_t local_micros_ = 0;  // wall-clock microseconds since 1970-01-01 00:00:00
    int microsecond_ = 0;
    std::optional<int> offset_;
};

/// A date-time without zone was used where a point in time is needed.
class NaiveDateTimeError : public VornLibError {
  public:
    NaiveDateTimeError() : VornLibError("can't compare offset-naive and offset-aware datetimes") {}
};

class Value;

/// Key of a Value map: an integer (channel numbers, coefficient indices) or a text.
using ValueKey = std::variant<std::int64_t, std::string>;
using ValueMap = OrderedMap<ValueKey, Value>;
using ValueList = std::vector<Value>;
using ValueFields = std::vector<std::pair<std::string, Value>>;

/// A record as a Value: short type name ("ChannelConfig", "DiscoverRsp"),
/// whether it is a named record (fixed sequence with field names) or an
/// items record (configuration record), and its fields in order.
struct ValueRecord {
    std::string type_name;
    bool named = false;
    ValueFields fields;

    // Defined out of line: Value is still incomplete here.
    friend bool operator==(const ValueRecord& a, const ValueRecord& b);
};

class Value {
  public:
    enum class Kind { None, Bool, Int, Double, Text, Bytes, DateTime, Map, List, Tuple, Record };

    Value() = default;  // none
    Value(std::nullopt_t) {}
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v)
        : data_(static_cast<std::int64_t>(v)) {}
    Value(double d) : data_(d) {}
    /// Widened without change: 0.1f stays 0.10000000149011612.
    Value(float f) : data_(static_cast<double>(f)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(Bytes b) : data_(BytesBox{std::move(b)}) {}
    Value(DateTime dt) : data_(dt) {}
    Value(ValueMap m) : data_(std::make_shared<ValueMap>(std::move(m))) {}
    Value(ValueList l) : data_(ListBox{std::make_shared<ValueList>(std::move(l)), false}) {}
    Value(ValueRecord r) : data_(std::make_shared<ValueRecord>(std::move(r))) {}
    template <typename T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    /// A plain fixed sequence (a pair, a triple, ...).
    static Value tuple(ValueList items);
    /// A named record (the protocol's answer records).
    static Value named_record(std::string type_name, ValueFields fields);
    /// An items record (configuration records).
    static Value items_record(std::string type_name, ValueFields fields);

    Kind kind() const;
    bool is_none() const { return kind() == Kind::None; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_double() const { return kind() == Kind::Double; }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_bytes() const { return kind() == Kind::Bytes; }
    bool is_datetime() const { return kind() == Kind::DateTime; }
    bool is_map() const { return kind() == Kind::Map; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_tuple() const { return kind() == Kind::Tuple; }
    bool is_record() const { return kind() == Kind::Record; }
    bool is_named_record() const { return is_record() && as_record().named; }
    bool is_items_record() const { return is_record() && !as_record().named; }

    // Accessors: throw ValueTypeError when the kind does not match.
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_double() const;
    const std::string& as_text() const;
    const Bytes& as_bytes() const;
    const DateTime& as_datetime() const;
    const ValueMap& as_map() const;
    /// Items of a list or of a plain tuple.
    const ValueList& as_list() const;
    const ValueRecord& as_record() const;

    /// Deep equality (containers compare their contents).
    friend bool operator==(const Value& a, const Value& b);

  private:
    struct BytesBox {
        Bytes b;
        friend bool operator==(const BytesBox&, const BytesBox&) = default;
    };
    struct ListBox {
        std::shared_ptr<ValueList> items;
        bool tuple = false;
    };
    // Containers are shared immutable snapshots: a Value is never changed
    // after it is made, so copies may share them.
    std::variant<std::monostate, bool, std::int64_t, double, std::string, BytesBox, DateTime,
                 std::shared_ptr<ValueMap>, ListBox, std::shared_ptr<ValueRecord>>
        data_;
};

/// A kind mismatch in a Value accessor.
class ValueTypeError : public VornLibError {
  public:
    using VornLibError::VornLibError;
};

/// Anything that can show itself as a Value (records of every layer).
class ValueSource {
  public:
    virtual ~ValueSource() = default;
    virtual Value to_value() const = 0;
};

// ---------------------------------------------------------------------------
// Locale-free number texts shared by the record text forms, the JSON writer
// and the pretty printer.
// ---------------------------------------------------------------------------

/// Shortest text that reads back as the same double: fixed notation when the
/// decimal exponent lies in -4..15 (integral values get ".0"), otherwise
/// "1e-05" / "1.5e+16". Special values: "nan", "inf", "-inf". -0.0 -> "-0.0".
std::string format_double(double d);

/// The double nearest to a plain decimal number: an optional sign, ASCII
/// digits with at most one point (at least one digit), an optional exponent
/// (e or E, optional sign, at least one digit); nothing else, not even white
/// space. A value beyond the double range reads as infinity, one below it as
/// zero, both with the text's sign: which of the two is decided by the
/// decimal exponent of the first significant digit (point position and
/// exponent together), so "0.000...01" without an exponent is zero. None for
/// any other text. The callers' own grammars (JSON, coefficient texts) check
/// their extras and hand the plain number here.
std::optional<double> decimal_to_double(std::string_view text);

/// A number text (UTF-8) as a user types or pastes it, whatever the locale:
/// white space at both ends is ignored, the Unicode White_Space characters
/// that Python's float() ignores (the ASCII blanks, U+0085, the no-break and
/// other Unicode spaces, U+2028, U+2029; not the separators 0x1C to 0x1F);
/// then an optional sign and either a plain decimal number
/// (decimal_to_double; with `underscores`, single underscores may stand
/// between two digits, in the exponent too: "1_000", "1e1_0") or one of the
/// words inf, infinity, nan in any letter case. None for anything else (the
/// empty text, "2,5", "-", ".", "1e", "nan(1)", non-ASCII digits).
std::optional<double> read_double(std::string_view text, bool underscores = true);

/// Standard Base64 (+ and /, "=" padding, no line breaks).
std::string base64_encode(const Bytes& data);
/// Characters outside the Base64 alphabet are skipped first; the rest must be
/// correctly padded Base64. Throws std::invalid_argument otherwise.
Bytes base64_decode(std::string_view text);

/// Bytes as a Python-style literal: b'A\x01', control bytes as \t \n \r or
/// \xNN, double quotes around bytes that hold a single quote and no double one.
std::string bytes_repr(const Bytes& b);

// ---------------------------------------------------------------------------
// Text forms (the records' to_text / to_representation are built on these)
// ---------------------------------------------------------------------------

/// "Type:: field: value, ..." — bytes as 0x..., texts in single quotes,
/// nested records in their text form, maps as {key: repr, ...}; a non-empty
/// `password` field shows kPasswordMask.
std::string record_text(const ValueRecord& r);
/// "Type(field=repr, ...)", with the same mask.
std::string record_repr(const ValueRecord& r);
/// The value text of a field in the text form.
std::string value_text(const Value& v);
/// The representation text of a value (records in representation form).
std::string value_repr(const Value& v);
/// Plain text of a value: integers, reals (format_double), True/False/None,
/// date-times "2000-01-01 00:00:00+00:00", texts unquoted, containers as
/// their representation.
std::string value_plain(const Value& v);

/// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace vornlib
