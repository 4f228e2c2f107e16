/*
 * Converts between Value trees and JSON text. json_dumps walks the tree with a Writer that appends
 * to one string, passing the nesting level down for indentation. json_loads runs a recursive
 * descent Reader over a view of the text: a single cursor, `pos`, is shared by the parse
 * functions, each of which starts on the first character of its construct and stops just behind
 * the last. Errors leave through `fail`, which throws with the cursor's position, so no partial
 * value is returned. The text must stay alive until json_loads returns.
 */
#include "vornlib/vornlib/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <unordered_map>

namespace vornlib {

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------
namespace {

void appendHex4(std::string& out, unsigned v) {
    // Backslash, "u", four digits and the terminating zero take 7 of the 8 bytes; the mask keeps
    // the number to four digits.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
    out += buf;
}

// Decodes one UTF-8 character at s[i]; a broken sequence yields U+FFFD for
// its first byte (record texts are checked UTF-8, so this only guards).
std::uint32_t nextCodePoint(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // character, such as a continuation byte.
    int len = c < 0x80             ? 1
              : (c & 0xE0) == 0xC0 ? 2
              : (c & 0xF0) == 0xE0 ? 3
              : (c & 0xF8) == 0xF0 ? 4
                                   : 0;
    // The length is checked before the bytes are looked at, so a sequence cut off by the end of
    // the text is never read past it. A broken one advances by a single byte, which keeps the
    // caller's loop moving and lets the next byte be tried as a new start.
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size() ||
        !is_valid_utf8(s.substr(i, static_cast<std::size_t>(len)))) {
        ++i;
        return 0xFFFD;
    }
    // The lead byte gives its payload bits and each further byte adds six: C3 A9 starts with 3,
    // then (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return cp;
}

void writeString(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint32_t cp = nextCodePoint(s, i);
        // `continue` here belongs to the while loop, so a character with a short escape skips the
        // general output below the switch.
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        // Control characters without a short escape, 0x7F and everything above go out as hex
        // escapes, so the result is pure ASCII.
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp > 0xFFFF) {
            // Splits the 20 bits above 0x10000 into two halves of ten: U+1F600 leaves 0xF600,
            // giving 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00. Reader::parseString joins
            // them again.
            const std::uint32_t v = cp - 0x10000;
            appendHex4(out, 0xD800 + (v >> 10));
            appendHex4(out, 0xDC00 + (v & 0x3FF));
        } else {
            appendHex4(out, cp);
        }
    }
    out += '"';
}

// JSON member names are text, so integer key 5 becomes "5" and json_loads returns it as a text
// key.
std::string keyText(const ValueKey& k) {
    if (auto p = std::get_if<std::int64_t>(&k)) return std::to_string(*p);
    return std::get<std::string>(k);
}

// Holds only a reference to the settings, which must therefore outlive the Writer.
struct Writer {
    const JsonSettings& settings;
    std::string out;

    // Reads `*settings.indent`, so it may be called only when an indentation is set. Indent 2 at
    // level 3 gives six blanks.
    void newline(int level) {
        out += '\n';
        // A negative indentation gives line breaks without blanks.
        out.append(static_cast<std::size_t>(std::max(0, *settings.indent) * level), ' ');
    }

    // `level` is the level of the brackets; items stand one deeper, and `each` must write nested
    // values with level + 1 to match. With indent 2, the list 1, 2 at level 0 becomes "[\n  1,\n
    // 2\n]".
    template <typename Seq, typename Fn>
    void container(char open, char close, const Seq& seq, int level, Fn&& each) {
        out += open;
        // Returning early keeps an empty container as a bare pair of brackets, without a line
        // break even when indenting.
        if (seq.empty()) {
            out += close;
            return;
        }
        bool first = true;
        for (const auto& item : seq) {
            if (!first) out += settings.indent ? "," : ", ";
            first = false;
            if (settings.indent) newline(level + 1);
            each(item);
        }
        if (settings.indent) newline(level);
        out += close;
    }

    void write(const Value& v, int level) {
        switch (v.kind()) {
            case Value::Kind::None:
                out += "null";
                return;
            case Value::Kind::Bool:
                out += v.as_bool() ? "true" : "false";
                return;
            case Value::Kind::Int:
                out += std::to_string(v.as_int());
                return;
            case Value::Kind::Double: {
                const double d = v.as_double();
                // NaN and the infinities have no decimal form, so they are handled before
                // format_double. For other reals the text must carry a fraction or an exponent,
                // because that is all parseNumber has to tell 1.0 from the integer 1.
                if (std::isnan(d))
                    out += "NaN";
                else if (std::isinf(d))
                    out += d < 0 ? "-Infinity" : "Infinity";
                else
                    out += format_double(d);
                return;
            }
            case Value::Kind::Text:
                writeString(out, v.as_text());
                return;
            // JSON has no type for bytes or date-times. Both come back from json_loads as ordinary
            // text, so whoever reads them must convert them.
            case Value::Kind::Bytes:
                writeString(out, base64_encode(v.as_bytes()));
                return;
            case Value::Kind::DateTime:
                writeString(out, v.as_datetime().isoformat());
                return;
            case Value::Kind::Map:
                container('{', '}', v.as_map(), level, [&](const auto& kv) {
                    writeString(out, keyText(kv.first));
                    out += ": ";
                    write(kv.second, level + 1);
                });
                return;
            // Tuples share the array form, so the distinction is lost and reading yields a list.
            case Value::Kind::List:
            case Value::Kind::Tuple:
                container('[', ']', v.as_list(), level,
                          [&](const Value& item) { write(item, level + 1); });
                return;
            case Value::Kind::Record:
                container('{', '}', v.as_record().fields, level, [&](const auto& kv) {
                    writeString(out, kv.first);
                    out += ": ";
                    write(kv.second, level + 1);
                });
                return;
        }
    }
};

}  // namespace

std::string json_dumps(const Value& v, const JsonSettings& settings) {
    Writer w{settings, {}};
    w.write(v, 0);
    // `out` is a member, not a local variable, so without std::move the whole text would be
    // copied.
    return std::move(w.out);
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------
namespace {

// Bounds the recursion between parseValue, parseObject and parseArray, so hostile or damaged
// nesting ends in a JsonError instead of exhausting the stack. The outermost value has depth 0;
// depth 512 is still read and 513 is refused.
constexpr int kMaxDepth = 512;

struct Reader {
    std::string_view s;
    std::size_t pos = 0;

    // `pos` counts bytes from 0 while the column counts from 1: pos 4 reports column 5, char 4.
    // Callers that want the start of a token named set `pos` back first.
    [[noreturn]] void fail(const std::string& what) const {
        throw JsonError(what + ": line 1 column " + std::to_string(pos + 1) + " (char " +
                        std::to_string(pos) + ")");
    }

    void skipWs() {
        while (pos < s.size() &&
               (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
            ++pos;
    }

    // Moves the cursor only on a match. substr shortens itself at the end of the text, so a
    // cut-off literal simply compares unequal. What follows the literal is not looked at: "nullx"
    // yields null here, and the caller then refuses the "x".
    bool consume(std::string_view lit) {
        if (s.substr(pos, lit.size()) == lit) {
            pos += lit.size();
            return true;
        }
        return false;
    }

    // Skips white space in front of the value but not behind it; callers do that before looking
    // for a comma, a bracket or the end. The first character alone decides which parser runs.
    Value parseValue(int depth) {
        if (depth > kMaxDepth) fail("JSON nested too deeply");
        skipWs();
        if (pos >= s.size()) fail("Expecting value");
        const char c = s[pos];
        switch (c) {
            case '{':
                return parseObject(depth);
            case '[':
                return parseArray(depth);
            case '"':
                return Value(parseString());
            case 'n':
                if (consume("null")) return Value();
                break;
            case 't':
                if (consume("true")) return Value(true);
                break;
            case 'f':
                if (consume("false")) return Value(false);
                break;
            case 'N':
                if (consume("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
                break;
            case 'I':
                if (consume("Infinity")) return Value(std::numeric_limits<double>::infinity());
                break;
            case '-':
                // Tried before parseNumber, which needs a digit after the minus sign and would
                // reject this token.
                if (consume("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
                return parseNumber();
            default:
                if (c >= '0' && c <= '9') return parseNumber();
                break;
        }
        fail("Expecting value");
    }

    Value parseNumber() {
        const std::size_t start = pos;
        if (s[pos] == '-') ++pos;
        if (pos >= s.size() || !(s[pos] >= '0' && s[pos] <= '9')) {
            pos = start;
            fail("Expecting value");
        }
        // A leading zero stands alone, as JSON requires: "012" reads as 0 and leaves "12" for the
        // caller to refuse.
        if (s[pos] == '0') {
            ++pos;
        } else {
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        }
        bool real = false;
        // The point is taken only with a digit behind it; "1." reads as the integer 1 and the
        // leftover point becomes the caller's error.
        if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
            real = true;
            ++pos;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        }
        if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
            // `p` looks ahead and `pos` follows only once an exponent digit is found, so "1e+"
            // leaves "e+" unread.
            std::size_t p = pos + 1;
            if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
            if (p < s.size() && s[p] >= '0' && s[p] <= '9') {
                real = true;
                while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
                pos = p;
            }
        }
        const std::string_view text = s.substr(start, pos - start);
        // Integers are kept exact and never fall back to a double. -9223372036854775808 still
        // fits, while 9223372036854775808 is refused with the position of its first character.
        if (!real) {
            std::int64_t v = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), v);
            if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
                pos = start;
                fail("Integer out of range");
            }
            return Value(v);
        }
        // The grammar above is JSON's; beyond the double range the nearest
        // value is infinity or zero, as Python's reader gives.
        const std::optional<double> d = decimal_to_double(text);
        if (!d) {
            pos = start;
            fail("Expecting value");
        }
        return Value(*d);
    }

    // Expects the cursor just behind the "u" and consumes four digits, each shifting the result by
    // four bits: "00e9" gives 0xE9. The length check up front covers all four reads.
    unsigned parseHex4() {
        if (pos + 4 > s.size()) fail("Invalid \\uXXXX escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s[pos++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("Invalid \\uXXXX escape");
        }
        return v;
    }

    // Expects a code point up to 0x10FFFF that is not a surrogate, which parseString ensures. The
    // lead byte takes the top bits and each further byte six more: U+20AC becomes E2 82 AC.
    static void appendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Reads both text values and member names. The cursor must be on the opening quote and ends
    // behind the closing one.
    std::string parseString() {
        ++pos;  // opening quote
        std::string out;
        while (true) {
            if (pos >= s.size()) fail("Unterminated string starting at");
            const char c = s[pos];
            if (c == '"') {
                ++pos;
                break;
            }
            // Without the cast, a signed char would make every UTF-8 byte from 0x80 up negative
            // and so look like a control character.
            if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at");
            if (c != '\\') {
                out += c;
                ++pos;
                continue;
            }
            ++pos;
            if (pos >= s.size()) fail("Unterminated string starting at");
            const char e = s[pos++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = parseHex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!(pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u'))
                            fail("Unpaired surrogate in string");
                        pos += 2;
                        const std::uint32_t lo = parseHex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail("Unpaired surrogate in string");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        fail("Unpaired surrogate in string");
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    // The cursor has already passed the escape letter; stepping back makes the
                    // message point at it.
                    --pos;
                    fail("Invalid \\escape");
            }
        }
        // Unescaped bytes were copied as they came, so the finished text is checked once here. The
        // error position is therefore behind the closing quote, not at the bad byte.
        if (!is_valid_utf8(out)) fail("Invalid UTF-8 in string");
        return out;
    }

    Value parseObject(int depth) {
        ++pos;
        ValueMap m;
        // Position of each member name in m: an imported file may hold an
        // object with very many members, and a search through m per member
        // would make reading it take minutes.
        std::unordered_map<std::string, std::size_t> index;
        skipWs();
        // The empty object is accepted only here. After a comma the loop insists on another name,
        // so {"a": 1,} is refused.
        if (pos < s.size() && s[pos] == '}') {
            ++pos;
            return Value(std::move(m));
        }
        while (true) {
            skipWs();
            if (pos >= s.size() || s[pos] != '"')
                fail("Expecting property name enclosed in double quotes");
            std::string key = parseString();
            skipWs();
            if (pos >= s.size() || s[pos] != ':') fail("Expecting ':' delimiter");
            ++pos;
            Value v = parseValue(depth + 1);
            // m.size() is the place a new member is about to take, so this must run before the
            // append. The index stores its own copy of `key`, which leaves the original free to be
            // moved into `m`. Places stay right because members are only appended or overwritten:
            // a = 1, b = 2, a = 3 ends as a = 3, b = 2.
            const auto [at, fresh] = index.try_emplace(key, m.size());
            if (fresh)
                m.append_new(ValueKey(std::move(key)), std::move(v));
            else
                (m.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(v);
            skipWs();
            if (pos < s.size() && s[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < s.size() && s[pos] == '}') {
                ++pos;
                return Value(std::move(m));
            }
            fail("Expecting ',' delimiter");
        }
    }

    Value parseArray(int depth) {
        ++pos;
        ValueList l;
        skipWs();
        // As with objects, only this test accepts an empty array; in "[1,]" parseValue meets the
        // bracket and reports "Expecting value".
        if (pos < s.size() && s[pos] == ']') {
            ++pos;
            return Value(std::move(l));
        }
        while (true) {
            l.push_back(parseValue(depth + 1));
            skipWs();
            if (pos < s.size() && s[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < s.size() && s[pos] == ']') {
                ++pos;
                return Value(std::move(l));
            }
            fail("Expecting ',' delimiter");
        }
    }
};

}  // namespace

// An empty text fails in parseValue with "Expecting value" at char 0.
Value json_loads(std::string_view text) {
    Reader r{text};
    Value v = r.parseValue(0);
    r.skipWs();
    // parseValue stops behind the first complete value, so without this test "1 2" would be read
    // as 1; it fails at char 2 instead.
    if (r.pos != text.size()) r.fail("Extra data");
    return v;
}

}  // namespace vornlib
