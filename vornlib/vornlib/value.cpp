/*
 * Holds the data model's date-times and tagged values together with their conversions to and from
 * text. A DateTime keeps microseconds of local clock time plus an optional UTC offset, and its
 * calendar fields are worked out from that count on demand. A Value holds one of several kinds,
 * its accessors throw when asked for another kind, and equality compares kinds before contents.
 * Numbers are read by read_double(), which cleans the text and leaves the digits to
 * decimal_to_double(). For printing, value_text() and value_repr() treat the kinds in which they
 * differ and pass the rest to value_plain(), which prints nested elements through value_repr().
 */
#include "vornlib/vornlib/value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace vornlib {

// ---------------------------------------------------------------------------
// DateTime
// ---------------------------------------------------------------------------
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
// Every day has 86400 seconds here; leap seconds play no part.
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no other month. For 1970-01-01: y = 1969, era 4, yoe 369,
    // doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Taking off 399 first turns the truncating division into
    // a floor for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days before the month, from the 153 days that each run of five months from March has: March
    // gives 0, April 155 / 5 = 31, May 308 / 5 = 61.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m, d;
};

// The inverse of daysFromCivil(). Day 0 becomes 719468, that is era 4 and doe 135080, then yoe
// 369, doy 306 and mp 10, which gives January 1 and, with the year moved back to a January start,
// 1970.
constexpr Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters for the day that
    // closes the era: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give year
    // 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// C++ division truncates toward zero, which would put the moments just before 1970 on day 0. Here
// -1 microsecond divided by a day gives -1, the day before.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table; from_parts() checks the month before it calls this.
int daysInMonth(int y, int m) {
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

std::string twoDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

std::string offsetText(int offset_seconds) {
    // Python prints +HH:MM, with :SS only when seconds are present.
    std::string s = offset_seconds < 0 ? "-" : "+";
    // The sign comes from the whole offset and the fields from its magnitude: -19800 gives
    // "-05:30". Dividing the negative number would put a sign on each field.
    int a = std::abs(offset_seconds);
    s += twoDigits(a / 3600) + ":" + twoDigits((a / 60) % 60);
    if (a % 60) s += ":" + twoDigits(a % 60);
    return s;
}

}  // namespace

// Throws std::invalid_argument for the first field out of range. Without an offset the result is
// naive: it has clock fields, but unix_micros() and to_utc() refuse it.
DateTime DateTime::from_parts(int year, int month, int day, int hour, int minute, int second,
                              int microsecond, std::optional<int> utc_offset_seconds) {
    if (year < 1 || year > 9999) throw std::invalid_argument("year is out of range");
    if (month < 1 || month > 12) throw std::invalid_argument("month must be in 1..12");
    if (day < 1 || day > daysInMonth(year, month))
        throw std::invalid_argument("day is out of range for month");
    if (hour < 0 || hour > 23) throw std::invalid_argument("hour must be in 0..23");
    if (minute < 0 || minute > 59) throw std::invalid_argument("minute must be in 0..59");
    if (second < 0 || second > 59) throw std::invalid_argument("second must be in 0..59");
    if (microsecond < 0 || microsecond > 999999)
        throw std::invalid_argument("microsecond must be in 0..999999");
    if (utc_offset_seconds && std::abs(*utc_offset_seconds) >= 86400)
        throw std::invalid_argument("offset must be strictly between -24 and 24 hours");
    DateTime dt;
    // Counts local clock time; the offset is stored beside it and not subtracted. Noon has the
    // same count at every offset, and unix_micros() makes the correction.
    dt.local_micros_ =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
            kMicrosPerDay +
        (static_cast<std::int64_t>(hour) * 3600 + minute * 60 + second) * kMicrosPerSecond +
        microsecond;
    dt.microsecond_ = microsecond;
    dt.offset_ = utc_offset_seconds;
    return dt;
}

// `microsecond` is added to the seconds, also before 1970, and is expected in 0..999999: seconds
// -1 with 500000 is half a second before the epoch.
DateTime DateTime::from_unix(std::int64_t seconds, int microsecond) {
    DateTime dt;
    dt.local_micros_ = seconds * kMicrosPerSecond + microsecond;
    dt.microsecond_ = microsecond;
    dt.offset_ = 0;
    return dt;
}

DateTime DateTime::now_utc() {
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    DateTime dt;
    dt.local_micros_ = us;
    // Rounding down keeps the fraction in 0..999999 even for a clock set before 1970: -1 gives
    // 999999.
    dt.microsecond_ = static_cast<int>(us - floorDiv(us, kMicrosPerSecond) * kMicrosPerSecond);
    dt.offset_ = 0;
    return dt;
}

// The calendar and clock getters work from local_micros_ at each call, so they give local fields,
// not UTC ones.
int DateTime::year() const {
    return static_cast<int>(civilFromDays(floorDiv(local_micros_, kMicrosPerDay)).y);
}
int DateTime::month() const {
    return static_cast<int>(civilFromDays(floorDiv(local_micros_, kMicrosPerDay)).m);
}
int DateTime::day() const {
    return static_cast<int>(civilFromDays(floorDiv(local_micros_, kMicrosPerDay)).d);
}
int DateTime::hour() const {
    // Time since local midnight, never negative because the day is rounded down: for -1 it is one
    // microsecond short of a full day, so the hour is 23.
    const std::int64_t inDay =
        local_micros_ - floorDiv(local_micros_, kMicrosPerDay) * kMicrosPerDay;
    return static_cast<int>(inDay / (3600 * kMicrosPerSecond));
}
int DateTime::minute() const {
    const std::int64_t inDay =
        local_micros_ - floorDiv(local_micros_, kMicrosPerDay) * kMicrosPerDay;
    return static_cast<int>((inDay / (60 * kMicrosPerSecond)) % 60);
}
int DateTime::second() const {
    const std::int64_t inDay =
        local_micros_ - floorDiv(local_micros_, kMicrosPerDay) * kMicrosPerDay;
    return static_cast<int>((inDay / kMicrosPerSecond) % 60);
}

// Empty for a naive date-time, "UTC" for offset zero, otherwise with the offset attached, such as
// "UTC+01:00" for 3600.
std::string DateTime::tzname() const {
    if (!offset_) return "";
    if (*offset_ == 0) return "UTC";
    return "UTC" + offsetText(*offset_);
}

// Local time minus offset: 12:00 at +01:00 is 11:00 UTC. A naive date-time names no definite
// instant, so it throws.
std::int64_t DateTime::unix_micros() const {
    if (!offset_) throw NaiveDateTimeError();
    return local_micros_ - static_cast<std::int64_t>(*offset_) * kMicrosPerSecond;
}

// Keeps the instant and changes the clock fields. Offsets are whole seconds, so the microsecond
// carries over as it is; a naive date-time throws through unix_micros().
DateTime DateTime::to_utc() const {
    DateTime dt;
    dt.local_micros_ = unix_micros();
    dt.microsecond_ = microsecond_;
    dt.offset_ = 0;
    return dt;
}

// The fraction appears only when it is not zero, then with six digits (".000007"), and the offset
// only when there is one: "+00:00" for UTC, nothing for naive.
std::string DateTime::isoformat(char sep) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", year(), month(), day(), sep,
                  hour(), minute(), second());
    std::string s = buf;
    if (microsecond_ != 0) {
        std::snprintf(buf, sizeof buf, ".%06d", microsecond_);
        s += buf;
    }
    if (offset_) s += offsetText(*offset_);
    return s;
}

// A naive date-time never equals one with an offset. Two naive ones compare by clock fields, two
// others by instant, so 12:00 at +01:00 equals 11:00 UTC.
bool operator==(const DateTime& a, const DateTime& b) {
    if (a.offset_.has_value() != b.offset_.has_value()) return false;
    if (!a.offset_) return a.local_micros_ == b.local_micros_;
    return a.unix_micros() == b.unix_micros();
}

// ---------------------------------------------------------------------------
// Value
// ---------------------------------------------------------------------------

Value Value::tuple(ValueList items) {
    // Lists and tuples share ListBox; the flag alone tells them apart, through kind(), while
    // as_list() serves both.
    Value v;
    v.data_ = ListBox{std::make_shared<ValueList>(std::move(items)), true};
    return v;
}

// Differs from items_record() only in the `named` flag, which counts in equality but does not
// change how record_text() and record_repr() print.
Value Value::named_record(std::string type_name, ValueFields fields) {
    return Value(ValueRecord{std::move(type_name), true, std::move(fields)});
}

Value Value::items_record(std::string type_name, ValueFields fields) {
    return Value(ValueRecord{std::move(type_name), false, std::move(fields)});
}

// The numbers are the positions of the alternatives in the variant data_, so a change to their
// order or number must be carried over here.
Value::Kind Value::kind() const {
    switch (data_.index()) {
        case 0:
            return Kind::None;
        case 1:
            return Kind::Bool;
        case 2:
            return Kind::Int;
        case 3:
            return Kind::Double;
        case 4:
            return Kind::Text;
        case 5:
            return Kind::Bytes;
        case 6:
            return Kind::DateTime;
        case 7:
            return Kind::Map;
        case 8:
            return std::get<ListBox>(data_).tuple ? Kind::Tuple : Kind::List;
        default:
            return Kind::Record;
    }
}

namespace {
// Being [[noreturn]], it lets the accessors below end without a return statement after the failed
// case.
[[noreturn]] void kindError(const char* wanted) {
    throw ValueTypeError(std::string("value is not ") + wanted);
}
}  // namespace

// The accessors convert nothing: as_int() on a truth value throws, and so does as_double() on an
// integer.
bool Value::as_bool() const {
    if (auto p = std::get_if<bool>(&data_)) return *p;
    kindError("a truth value");
}
std::int64_t Value::as_int() const {
    if (auto p = std::get_if<std::int64_t>(&data_)) return *p;
    kindError("an integer");
}
double Value::as_double() const {
    if (auto p = std::get_if<double>(&data_)) return *p;
    kindError("a real number");
}
// This and the accessors below return references into the value's storage, which must not outlive
// it.
const std::string& Value::as_text() const {
    if (auto p = std::get_if<std::string>(&data_)) return *p;
    kindError("a text");
}
const Bytes& Value::as_bytes() const {
    if (auto p = std::get_if<BytesBox>(&data_)) return p->b;
    kindError("a byte string");
}
const DateTime& Value::as_datetime() const {
    if (auto p = std::get_if<DateTime>(&data_)) return *p;
    kindError("a date-time");
}
const ValueMap& Value::as_map() const {
    if (auto p = std::get_if<std::shared_ptr<ValueMap>>(&data_)) return **p;
    kindError("a map");
}
// Accepts tuples as well as lists; kind() tells which one it is.
const ValueList& Value::as_list() const {
    if (auto p = std::get_if<ListBox>(&data_)) return *p->items;
    kindError("a list");
}
const ValueRecord& Value::as_record() const {
    if (auto p = std::get_if<std::shared_ptr<ValueRecord>>(&data_)) return **p;
    kindError("a record");
}

bool operator==(const ValueRecord& a, const ValueRecord& b) {
    return a.type_name == b.type_name && a.named == b.named && a.fields == b.fields;
}

bool operator==(const Value& a, const Value& b) {
    // No conversion between kinds: integer 1 differs from real 1.0, and a list differs from a
    // tuple with the same items.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::None:
            return true;
        case Value::Kind::Bool:
            return a.as_bool() == b.as_bool();
        case Value::Kind::Int:
            return a.as_int() == b.as_int();
        case Value::Kind::Double:
            // Ordinary floating-point equality: a NaN is not equal even to itself, and -0.0 equals
            // 0.0.
            return a.as_double() == b.as_double();
        case Value::Kind::Text:
            return a.as_text() == b.as_text();
        case Value::Kind::Bytes:
            return a.as_bytes() == b.as_bytes();
        case Value::Kind::DateTime:
            return a.as_datetime() == b.as_datetime();
        case Value::Kind::Map:
            return a.as_map() == b.as_map();
        case Value::Kind::List:
        case Value::Kind::Tuple:
            return a.as_list() == b.as_list();
        case Value::Kind::Record:
            return a.as_record() == b.as_record();
    }
    return false;
}

// ---------------------------------------------------------------------------
// Number texts, Base64, UTF-8
// ---------------------------------------------------------------------------

std::optional<double> decimal_to_double(std::string_view text) {
    // The text is scanned here before from_chars sees it. That enforces the grammar (sign, digits
    // with at most one point, optional exponent, nothing after) and so keeps out the "inf" and
    // "nan" that from_chars would take. It also collects what is needed to tell overflow from
    // underflow. ".5" and "5." pass, "." does not.
    std::size_t pos = 0;
    const bool neg = pos < text.size() && text[pos] == '-';
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // Mantissa: the digits before and after the point; the first significant
    // digit's place gives the decimal exponent of the number.
    const std::size_t mantissa = pos;
    std::size_t int_digits = 0, digits = 0;
    // Counts digits without the point: in "0.00123" the 1 has index 3, and with one integer digit
    // the decimal exponent is 1 - 1 - 3 = -3.
    long long first_nonzero = -1;  // index among all mantissa digits
    bool point = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (isDigit(c)) {
            if (first_nonzero < 0 && c != '0') first_nonzero = static_cast<long long>(digits);
            ++digits;
            if (!point) ++int_digits;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return std::nullopt;
    // Exponent, saturated: beyond a few thousand the outcome no longer changes.
    long long exponent = 0;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool exp_neg = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exp_neg = text[pos++] == '-';
        // An 'e' must be followed by at least one digit, so "1e" and "1e+" are refused.
        if (pos >= text.size() || !isDigit(text[pos])) return std::nullopt;
        for (; pos < text.size() && isDigit(text[pos]); ++pos)
            exponent = std::min<long long>(exponent * 10 + (text[pos] - '0'), 1'000'000'000);
        if (exp_neg) exponent = -exponent;
    }
    if (pos != text.size()) return std::nullopt;
    // A zero mantissa is settled here, whatever its exponent: it has no significant digit from
    // which a magnitude could be worked out below. The sign is kept, so "-0" gives -0.0.
    if (first_nonzero < 0) return neg ? -0.0 : 0.0;

    // from_chars takes no '+' and treats the sign itself.
    const std::string_view body = text.substr(mantissa);
    double d = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), d);
    // from_chars reports too large and too small with the same code and leaves d unset, so the
    // magnitude decides: "1e400" has decimal exponent 400 and becomes infinity, "1e-400" has -400
    // and becomes zero.
    if (r.ec == std::errc::result_out_of_range) {
        const long long decimal_exponent =
            static_cast<long long>(int_digits) - 1 - first_nonzero + exponent;
        d = decimal_exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return neg ? -d : d;
}

namespace {

// Unicode's White_Space characters in UTF-8: the white space that Python's
// float() ignores around a number (its str.strip() also drops 0x1C to 0x1F;
// float() does not). Pasted numbers often carry a no-break or thin space.
constexpr std::string_view kWhiteSpace[] = {
    " ",             // space
    "\t",            // tab
    "\n",            // line feed
    "\v",            // line tabulation
    "\f",            // form feed
    "\r",            // carriage return
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80",  // U+2000 en quad
    "\xE2\x80\x81",  // U+2001 em quad
    "\xE2\x80\x82",  // U+2002 en space
    "\xE2\x80\x83",  // U+2003 em space
    "\xE2\x80\x84",  // U+2004 three-per-em space
    "\xE2\x80\x85",  // U+2005 four-per-em space
    "\xE2\x80\x86",  // U+2006 six-per-em space
    "\xE2\x80\x87",  // U+2007 figure space
    "\xE2\x80\x88",  // U+2008 punctuation space
    "\xE2\x80\x89",  // U+2009 thin space
    "\xE2\x80\x8A",  // U+200A hair space
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

// The length of the white-space character that `text` starts with (or, with
// `at_end`, ends with); 0 when it has none there.
std::size_t white_space_at(std::string_view text, bool at_end) {
    // The result counts bytes, 3 for a thin space, so the caller can drop the whole character at
    // once.
    for (const std::string_view w : kWhiteSpace)
        if (at_end ? text.ends_with(w) : text.starts_with(w)) return w.size();
    return 0;
}

}  // namespace

// Trims white space from both ends, settles the words for infinity and NaN, checks and drops
// underscores, then hands over to decimal_to_double(). Text that is empty or all white space ends
// there without digits and gives nullopt.
std::optional<double> read_double(std::string_view text, bool underscores) {
    while (const std::size_t n = white_space_at(text, false)) text.remove_prefix(n);
    while (const std::size_t n = white_space_at(text, true)) text.remove_suffix(n);
    // Only this copy loses its sign, for the comparison with the words; `text` keeps it for
    // decimal_to_double().
    std::string_view body = text;
    bool neg = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string word(body);
    // Lowers ASCII letters only, so the outcome does not depend on the locale.
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (word == "inf" || word == "infinity")
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (word == "nan") return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();

    // Underscores: each one between two digits, dropped before the number is read.
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '_') {
            plain += text[i];
            continue;
        }
        // "1_000" is read as 1000, while "_1", "1__0" and "1_.5" are refused. With `underscores`
        // off, a single one refuses the text.
        if (!underscores || i == 0 || i + 1 == text.size() || !isDigit(text[i - 1]) ||
            !isDigit(text[i + 1]))
            return std::nullopt;
    }
    return decimal_to_double(plain);
}

std::string format_double(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]x".
    char buf[64];
    // The shortest form has at most 17 digits, so with sign, point and exponent it fits the buffer
    // with room to spare.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = false;
    if (!sci.empty() && sci[0] == '-') {
        neg = true;
        sci.erase(0, 1);
    }
    const auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    const int exp = std::stoi(sci.substr(epos + 1));
    // The digits without their point; the exponent then decides where the point goes back in.
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    // Decimal exponents from -4 to 15 are written out in full, others in exponent form: 0.0001
    // stays "0.0001", while 1e16 becomes "1e+16".
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            // The first digit sits -exp places behind the point, so -exp - 1 zeros come before it:
            // for exponent -4, "0." then "000" then "1".
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        } else {
            const auto intLen = static_cast<std::size_t>(exp) + 1;
            // Too few digits to reach the point are filled up with zeros, and ".0" marks the
            // number as real: 1500 has digits "15" and four integer places, giving "1500.0".
            if (digits.size() <= intLen) {
                out += digits + std::string(intLen - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, intLen) + "." + digits.substr(intLen);
            }
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exp < 0 ? "e-" : "e+";
        const int a = std::abs(exp);
        // The exponent gets at least two digits: 1.5e-7 is written "1.5e-07".
        if (a < 10) out += "0";
        out += std::to_string(a);
    }
    return out;
}

namespace {
// A character's position is its 6-bit value. b64Index() holds the same order as ranges, so the two
// must change together.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for a character outside the alphabet, '=' included, which base64_decode() therefore
// looks for separately.
int b64Index(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(const Bytes& data) {
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for data shorter than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One byte left: its 8 bits fill two characters, the second padded with four zero bits. 0x4D
    // gives "TQ==".
    if (i + 1 == data.size()) {
        const unsigned v = data[i] << 16;
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        // Two bytes left: 16 bits fill three characters, the last padded with two zero bits. 0x4D
        // 0x61 gives "TWE=".
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += kB64[(v >> 18) & 63];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Bytes base64_decode(std::string_view text) {
    // Skip everything outside the alphabet (line breaks, blanks), keep "=".
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (b64Index(c) >= 0 || c == '=') s += c;
    // Counts only the characters kept, so line breaks do not matter, but text with its padding
    // left off is refused. Empty text passes and gives no bytes.
    if (s.size() % 4 != 0) throw std::invalid_argument("Incorrect padding");
    Bytes out;
    out.reserve(s.size() / 4 * 3);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        const bool last = i + 4 == s.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding may stand only in the last two places of the last group, since a group
                // needs two characters to carry even one byte.
                if (!last || k < 2) throw std::invalid_argument("Incorrect padding");
                ++pad;
                v[k] = 0;
            } else {
                // A letter after padding, as in "TQ=A", is refused.
                if (pad) throw std::invalid_argument("Incorrect padding");
                v[k] = b64Index(c);
            }
        }
        const unsigned n = (static_cast<unsigned>(v[0]) << 18) |
                           (static_cast<unsigned>(v[1]) << 12) |
                           (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // Padding places went in as zero bits, and the bytes they stand for are left out: "=="
        // leaves one byte of the group, "=" two.
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

std::string bytes_repr(const Bytes& b) {
    bool single = false, dbl = false;
    for (auto c : b) {
        single |= c == '\'';
        dbl |= c == '"';
    }
    // Double quotes serve only when the data has a single quote and no double one, as in b"it's".
    // With both present, single quotes are used and those inside are escaped.
    const char quote = single && !dbl ? '"' : '\'';
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "b";
    s += quote;
    for (auto c : b) {
        if (c == '\\' || c == static_cast<std::uint8_t>(quote)) {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c == '\t') {
            s += "\\t";
        } else if (c == '\n') {
            s += "\\n";
        } else if (c == '\r') {
            s += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            s += "\\x";
            // High half first, two digits each time: 0x1B becomes \x1b.
            s += kHex[c >> 4];
            s += kHex[c & 15];
        }
    }
    s += quote;
    return s;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        std::uint32_t cp;
        // The high bits of the first byte give the length, its low bits the start of the code
        // point. A continuation byte in first place, or one from 0xF8 up, matches none of the
        // patterns.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A character cut off by the end of the text is refused before its bytes are read.
        if (i + static_cast<std::size_t>(len) > n) return false;
        for (int k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each further byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Each code point has one valid length: C0 AF would decode to 0x2F, which belongs in a
        // single byte.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000))
            return false;  // overlong
        // Nothing above the Unicode range, and no surrogates, which are reserved for UTF-16.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Text forms
// ---------------------------------------------------------------------------
namespace {

// Empty data still gives the bare "0x".
std::string hexBytes(const Bytes& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "0x";
    for (auto c : b) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

// Text keys are quoted and integer keys are not, so the keys 1 and '1' look different.
std::string keyRepr(const ValueKey& k) {
    if (auto p = std::get_if<std::int64_t>(&k)) return std::to_string(*p);
    return "'" + std::get<std::string>(k) + "'";
}

// Applies to a record field of exactly this name holding non-empty text or bytes. An empty
// password, or a value of another kind such as None, is printed as it is, so one can see that none
// is set.
bool isMaskedPassword(const std::string& field, const Value& v) {
    if (field != "password") return false;
    return (v.is_text() && !v.as_text().empty()) || (v.is_bytes() && !v.as_bytes().empty());
}

}  // namespace

// Gives "Name:: a: 1, b: 2". Field values go through value_text(), so bytes show as hexadecimal
// and inner records take this same form.
std::string record_text(const ValueRecord& r) {
    std::string s = r.type_name + ":: ";
    for (const auto& [name, v] : r.fields)
        s += name + ": " +
             (isMaskedPassword(name, v) ? std::string(kPasswordMask) : value_text(v)) + ", ";
    // Drops the last ", ". Without fields it shortens the head ":: " instead, leaving "Name:"; the
    // head has at least three characters, so the size cannot wrap.
    s.resize(s.size() - 2);
    return s;
}

// Gives "Name(a=1, b=2)", with field values through value_repr().
std::string record_repr(const ValueRecord& r) {
    std::string s = r.type_name + "(";
    for (const auto& [name, v] : r.fields)
        s += name + "=" + (isMaskedPassword(name, v) ? std::string(kPasswordMask) : value_repr(v)) +
             ", ";
    // Without fields there is no separator to drop, and cutting would eat into the name.
    if (!r.fields.empty()) s.resize(s.size() - 2);
    return s + ")";
}

// Plain text of the scalar kinds and containers (shared by both forms).
std::string value_plain(const Value& v) {
    // Texts come out bare here; value_text() and value_repr() add the quotes before they get this
    // far.
    switch (v.kind()) {
        case Value::Kind::None:
            return "None";
        case Value::Kind::Bool:
            return v.as_bool() ? "True" : "False";
        case Value::Kind::Int:
            return std::to_string(v.as_int());
        case Value::Kind::Double:
            return format_double(v.as_double());
        case Value::Kind::Text:
            return v.as_text();
        case Value::Kind::Bytes:
            return bytes_repr(v.as_bytes());
        case Value::Kind::DateTime:
            return v.as_datetime().isoformat(' ');
        case Value::Kind::Map: {
            std::string s = "{";
            bool first = true;
            for (const auto& [k, val] : v.as_map()) {
                if (!first) s += ", ";
                first = false;
                // Elements take the repr form even inside value_text(), so bytes in a map print as
                // b'...' and not as 0x... digits.
                s += keyRepr(k) + ": " + value_repr(val);
            }
            return s + "}";
        }
        case Value::Kind::List:
        case Value::Kind::Tuple: {
            const bool tuple = v.is_tuple();
            std::string s = tuple ? "(" : "[";
            const auto& l = v.as_list();
            for (std::size_t i = 0; i < l.size(); ++i) s += (i ? ", " : "") + value_repr(l[i]);
            // The comma tells a tuple of one from a value in parentheses: "(1,)".
            if (tuple && l.size() == 1) s += ",";
            return s + (tuple ? ")" : "]");
        }
        case Value::Kind::Record:
            return record_repr(v.as_record());
    }
    return {};
}

// Bytes 01 FF give "0x01ff", and records the "Name:: " form. Lists and maps go to value_plain(),
// so this form does not reach their elements.
std::string value_text(const Value& v) {
    if (v.is_bytes()) return hexBytes(v.as_bytes());
    if (v.is_text()) return "'" + v.as_text() + "'";
    if (v.is_record()) return record_text(v.as_record());
    return value_plain(v);
}

// Differs from value_plain() only in quoting texts; bytes and records already have their repr form
// there.
std::string value_repr(const Value& v) {
    if (v.is_text()) return "'" + v.as_text() + "'";
    return value_plain(v);
}

}  // namespace vornlib
