/*
 * Turns values into compact JSON text and re-indents such text for reading. A Writer appends to
 * one growing string: beforeValue() places the commas, using one flag per open container and a
 * flag for a key still awaiting its value, and the free functions turn texts, floats, times and
 * bytes into their JSON form. A value that cannot be encoded does not stop the writing; it clears
 * a flag that nothing here sets again, and result() then yields no text. Begin and end calls must
 * be paired by the caller.
 */
#include "viewer/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

namespace vornviewer::json {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms of ASCII
    // characters.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end when the text stops in
    // the middle of a sequence.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Lead and continuation bytes can look right and still be invalid: overlong forms (E0 80 80),
    // values past U+10FFFF (F4 90 80 80) and UTF-16 surrogates.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Shortest text in exponent form with the exponent's leading zeros dropped
// ("1e-07" -> "1e-7", "1e+21" stays).
}  // namespace

// Works from the scientific form by moving the decimal point. The value must be finite, since
// "inf" and "nan" have no exponent to parse; floatText checks this first.
template <typename F>
std::string plainText(F v) {
    // The shortest digits that read back as the same value, written out in
    // plain form (123456789.0f has the digits 12345679 and prints 123456790,
    // not the exact 123456792).
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string out;
    std::size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    auto e = sci.find('e');
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (std::size_t k = i; k < e; ++k)
        if (sci[k] != '.') digits += sci[k];
    if (exp >= 0) {
        // With exponent n the integer part has n + 1 digits: 1.2345e+03 gives digits 12345 and
        // four integer digits, so "1234.5". When there are too few digits, zeros fill up to the
        // decimal point.
        std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= intDigits) {
            out += digits + std::string(intDigits - digits.size(), '0');
        } else {
            out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
        }
    } else {
        // 2.5e-04 has exponent -4, so three zeros go between the point and the digits: "0.00025".
        out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return out;
}
// The template's body is visible only in this source file, so callers elsewhere link against these
// two instantiations; a further type needs its own line.
template std::string plainText<float>(float);
template std::string plainText<double>(double);

namespace {

template <typename F>
std::string exponentText(F v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size()) {
        // Skips the "e" and the sign. The loop keeps at least one exponent digit.
        std::size_t digits = e + 2;
        while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    }
    return s;
}

template <typename F>
std::optional<std::string> floatText(F v) {
    if (!std::isfinite(v)) return std::nullopt;
    F a = std::fabs(v);
    // The limits are converted to F, so a float is compared with the float nearest 1e-6 and that
    // value itself still prints in plain form.
    if (a != 0 && (a < F(1e-6) || a >= F(1e21))) return exponentText(v);
    return plainText(v);
}

std::string formatTime(TimePoint t, bool fraction) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns / 1000000000;
    std::int64_t frac = ns % 1000000000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. Half a
    // second before the epoch gives 0 and -500000000, corrected here to second -1 and fraction
    // 500000000.
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (fraction && frac != 0) {
        // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000", then
        // "005" once the trailing zeros go.
        std::string f = fmt::format("{:09d}", frac);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    // Seconds east of UTC at that moment, daylight saving included, so the offset may differ
    // between two times in the same zone.
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        // The sign is taken off first so that the minutes come out positive: -12600 gives
        // "-03:30".
        off = std::labs(off);
        out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
    }
    return out;
}

}  // namespace

std::string quote(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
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
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::size_t n = utf8Length(s, i);
        if (n == 0) {
            // Only one byte is skipped, so reading resumes at the very next one: E2 82 followed by
            // "A" gives two replacement characters and keeps the "A".
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in some script parsers.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            // The two characters differ only in the lowest bit of their last byte, A8 or A9.
            out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::optional<std::string> float32Text(float v) {
    return floatText(v);
}
std::optional<std::string> float64Text(double v) {
    return floatText(v);
}

std::string timeText(TimePoint t) {
    return formatTime(t, true);
}
std::string timeTextSeconds(TimePoint t) {
    return formatTime(t, false);
}

std::string base64Text(const std::vector<std::uint8_t>& b) {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        // Three bytes form 24 bits, read as four groups of six: the bytes of "Man" give 19, 22, 5,
        // 46, hence "TWFu".
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    // One byte left over fills two characters and two bytes fill three, with "=" padding to four:
    // "M" gives "TQ==", "Ma" gives "TWE=".
    if (i + 1 == b.size()) {
        std::uint32_t v = b[i] << 16;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == b.size()) {
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void sortKeysAsText(std::vector<std::uint64_t>& keys) {
    std::sort(keys.begin(), keys.end(), [](std::uint64_t a, std::uint64_t b) {
        return std::to_string(a) < std::to_string(b);
    });
}

// Called before anything is appended for a key or value. In {"a":1,"b":2} the comma comes from
// key("b"); the 2 sees afterKey_, clears it and adds none. At top level no container is open, so
// no comma is written.
void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

Writer& Writer::beginObject() {
    beforeValue();
    out_ += '{';
    // Pushed after beforeValue(), which must still see the enclosing container's flag to place the
    // comma there.
    first_.push_back(true);
    return *this;
}
Writer& Writer::endObject() {
    out_ += '}';
    if (!first_.empty()) first_.pop_back();
    return *this;
}
Writer& Writer::beginArray() {
    beforeValue();
    out_ += '[';
    first_.push_back(true);
    return *this;
}
Writer& Writer::endArray() {
    out_ += ']';
    if (!first_.empty()) first_.pop_back();
    return *this;
}
Writer& Writer::key(std::string_view name) {
    beforeValue();
    out_ += quote(name);
    out_ += ':';
    afterKey_ = true;
    return *this;
}
Writer& Writer::string(std::string_view text) {
    beforeValue();
    out_ += quote(text);
    return *this;
}
Writer& Writer::number(std::uint64_t v) {
    beforeValue();
    out_ += std::to_string(v);
    return *this;
}
Writer& Writer::number(std::int64_t v) {
    beforeValue();
    out_ += std::to_string(v);
    return *this;
}
Writer& Writer::float32(float v) {
    beforeValue();
    auto t = float32Text(v);
    // On failure nothing is appended, so the text is no longer valid JSON; result() withholds it.
    if (t)
        out_ += *t;
    else
        ok_ = false;
    return *this;
}
Writer& Writer::float64(double v) {
    beforeValue();
    auto t = float64Text(v);
    if (t)
        out_ += *t;
    else
        ok_ = false;
    return *this;
}
Writer& Writer::boolean(bool v) {
    beforeValue();
    out_ += v ? "true" : "false";
    return *this;
}
Writer& Writer::null() {
    beforeValue();
    out_ += "null";
    return *this;
}
Writer& Writer::base64(const std::vector<std::uint8_t>& bytes) {
    beforeValue();
    // The Base64 alphabet holds no character that needs escaping, so quote() is not needed.
    out_ += '"';
    out_ += base64Text(bytes);
    out_ += '"';
    return *this;
}
Writer& Writer::time(TimePoint t) {
    beforeValue();
    out_ += quote(timeText(t));
    return *this;
}
// The text is not checked. It counts as one value for the commas, so it must be exactly one
// complete JSON value.
Writer& Writer::raw(std::string_view encoded) {
    beforeValue();
    out_.append(encoded);
    return *this;
}
Writer& Writer::fail() {
    ok_ = false;
    return *this;
}

// Returns a copy and does not check that all containers were closed.
std::optional<std::string> Writer::result() const {
    if (!ok_) return std::nullopt;
    return out_;
}

std::string indent(std::string_view s, std::string_view unit) {
    std::string out;
    int depth = 0;
    bool inString = false;
    auto newline = [&](int d) {
        out += '\n';
        for (int i = 0; i < d; ++i) out.append(unit);
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (inString) {
            out += c;
            // An escaped pair is copied together, so the quote in \" does not end the string.
            if (c == '\\' && i + 1 < s.size()) {
                out += s[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                out += c;
                break;
            case '{':
            case '[':
                out += c;
                // Looking one character ahead is enough because compact input has no blanks
                // between the brackets.
                if (i + 1 < s.size() && (s[i + 1] == '}' || s[i + 1] == ']')) {
                    out += s[++i];  // empty stays "{}" / "[]"
                } else {
                    newline(++depth);
                }
                break;
            case '}':
            case ']':
                // The depth drops before the line break, so the closing bracket lines up with the
                // line that opened it.
                newline(--depth);
                out += c;
                break;
            case ',':
                out += c;
                newline(depth);
                break;
            case ':':
                out += ": ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace vornviewer::json
