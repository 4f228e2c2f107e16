// The shared value type, its number texts, Base64, the date-time and the
// JSON writer/reader. Expected texts were taken from CPython's repr() and
// json.dumps(), the reference the record files follow.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "vornlib/vornlib/formatter.h"
#include "vornlib/vornlib/json.h"
#include "vornlib/vornlib/value.h"
#include "vornlib/vornlib/vorndevice/config.h"

using namespace vornlib;

TEST(FormatDouble, ShortestRoundTripWithFixedAndExponentRule) {
    struct Row {
        double v;
        const char* want;
    };
    // The shortest digits that read back to the same double are used. Fixed notation covers
    // decimal exponents from -4 to 15, so 0.0001 stays fixed while 0.00001 becomes 1e-05, and 1e15
    // stays fixed while 1e16 does not. Whole numbers in fixed notation get ".0", and exponents
    // have a sign and at least two digits. The product 1e-4 * 1.5 is not the double nearest to
    // 0.00015, so it needs all its digits.
    const Row rows[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.1, "0.1"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {1.0 / 3, "0.3333333333333333"},
        {2.5e-7, "2.5e-07"},
        {-1e-05, "-1e-05"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {100.0, "100.0"},
        {12345.678, "12345.678"},
        {1e-4 * 1.5, "0.00015000000000000001"},
        {9999999999999998.0, "9999999999999998.0"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& r : rows) EXPECT_EQ(format_double(r.v), r.want) << r.want;
}

TEST(Base64, EncodeDecodeAndPadding) {
    EXPECT_EQ(base64_encode({}), "");
    EXPECT_EQ(base64_encode({1, 2, 3}), "AQID");
    // The bits of FB FF, filled up with two zero bits, split into 62, 63 and 60, which are '+',
    // '/' and '8'. One '=' fills the group of four.
    EXPECT_EQ(base64_encode({0xFB, 0xFF}), "+/8=");
    EXPECT_EQ(base64_encode({0}), "AA==");
    EXPECT_EQ(base64_decode("AQID"), (Bytes{1, 2, 3}));
    EXPECT_EQ(base64_decode("+/8="), (Bytes{0xFB, 0xFF}));
    EXPECT_EQ(base64_decode("AQ\nID"), (Bytes{1, 2, 3}));  // outside the alphabet: skipped
    EXPECT_EQ(base64_decode(""), Bytes{});
    // Padding is required and must be possible: "AQI" lacks its '=', "A===" has only six bits and
    // so no whole byte, and "AQ==AQID" goes on after the padding.
    EXPECT_THROW(base64_decode("AQI"), std::invalid_argument);
    EXPECT_THROW(base64_decode("A==="), std::invalid_argument);
    EXPECT_THROW(base64_decode("AQ==AQID"), std::invalid_argument);
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(is_valid_utf8("abc \xC2\xB0 \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut character
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(DateTime, EpochPartsTextsAndZones) {
    // A default date-time is the start of 2000 in UTC, 946684800 seconds after the Unix epoch.
    const DateTime t0;
    EXPECT_EQ(t0.isoformat(), "2000-01-01T00:00:00+00:00");
    EXPECT_EQ(t0.isoformat(' '), "2000-01-01 00:00:00+00:00");
    EXPECT_EQ(t0.unix_micros(), 946684800LL * 1000000);
    EXPECT_EQ(t0.tzname(), "UTC");
    // With no offset given the parts are taken as UTC. The fraction is written with six digits,
    // and left out when it is zero, as in the texts above.
    const auto half = DateTime::from_parts(2000, 1, 1, 0, 0, 0, 500000);
    EXPECT_EQ(half.isoformat(), "2000-01-01T00:00:00.500000+00:00");
    // The last argument is the offset in seconds. 01:00 at one hour ahead of UTC is 00:00 UTC, so
    // the two compare equal although each keeps its own zone in its text.
    const auto plus1 = DateTime::from_parts(2000, 1, 1, 1, 0, 0, 0, 3600);
    EXPECT_EQ(plus1, t0);  // the same point in time
    EXPECT_EQ(plus1.isoformat(), "2000-01-01T01:00:00+01:00");
    EXPECT_EQ(plus1.tzname(), "UTC+01:00");
    // An empty offset makes a date-time without a zone. It cannot be placed on the Unix time line,
    // so unix_micros() throws, and it is not equal to the same parts taken as UTC.
    const auto naive = DateTime::from_parts(2023, 5, 1, 12, 0, 0, 0, std::nullopt);
    EXPECT_EQ(naive.isoformat(), "2023-05-01T12:00:00");
    EXPECT_EQ(naive.tzname(), "");
    EXPECT_THROW(naive.unix_micros(), NaiveDateTimeError);
    EXPECT_FALSE(naive == DateTime::from_parts(2023, 5, 1, 12));
    // 4294967295 is the largest unsigned 32-bit number. Counted in seconds from 2000 it still
    // gives a valid date in 2136, so the seconds must not pass through a narrower or signed 32-bit
    // type.
    const auto last = DateTime::from_unix(946684800LL + 4294967295LL);
    EXPECT_EQ(last.isoformat(), "2136-02-07T06:28:15+00:00");
    EXPECT_EQ(DateTime::from_parts(2024, 2, 29).day(), 29);
    // Parts out of range are refused, not carried over: 29 February exists in 2024 but not in
    // 2023, and hour 24 does not turn into the next day.
    EXPECT_THROW(DateTime::from_parts(2023, 2, 29), std::invalid_argument);
    EXPECT_THROW(DateTime::from_parts(2023, 1, 1, 24), std::invalid_argument);
}

TEST(Value, KindsAccessorsAndEquality) {
    EXPECT_TRUE(Value().is_none());
    // An empty optional becomes None and a filled one becomes its content, so optional fields can
    // be handed over directly.
    EXPECT_TRUE(Value(std::optional<double>{}).is_none());
    EXPECT_EQ(Value(std::optional<double>{2.5}).as_double(), 2.5);
    EXPECT_EQ(Value(std::uint16_t{7}).as_int(), 7);
    EXPECT_TRUE(Value(true).is_bool());
    // Widening a float to double is exact, so the value is the float's own and not the double
    // nearest to 0.1.
    EXPECT_EQ(Value(0.1f).as_double(), static_cast<double>(0.1f));
    EXPECT_THROW(Value(1).as_text(), ValueTypeError);
    // Tuples and lists are separate kinds even with equal items, which is what lets the formatter
    // print them differently.
    EXPECT_TRUE(Value::tuple({1, 2}).is_tuple());
    EXPECT_FALSE(Value::tuple({1, 2}).is_list());
    EXPECT_TRUE(Value::named_record("R", {{"a", 1}}).is_named_record());
    EXPECT_TRUE(Value::items_record("R", {{"a", 1}}).is_items_record());
    ValueMap m;
    m.insert_or_assign(ValueKey(std::int64_t{1}), Value("x"));
    EXPECT_EQ(Value(m), Value(m));
    EXPECT_FALSE(Value(1) == Value(1.0));  // integers and reals stay apart
}

TEST(OrderedMap, KeepsFirstPlaceOnReassignment) {
    OrderedMap<std::int64_t, int> m;
    m.insert_or_assign(3, 1);
    m.insert_or_assign(1, 2);
    // Assigning key 3 again changes its value from 1 to 9 in place, so the order stays 3, 1 and
    // does not become 1, 3.
    m.insert_or_assign(3, 9);
    std::vector<std::int64_t> keys;
    for (const auto& kv : m) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::int64_t>{3, 1}));
    EXPECT_EQ(m.at(3), 9);
    EXPECT_EQ(m.erase(3), 1u);
    EXPECT_FALSE(m.contains(3));
}

TEST(JsonWriter, LayoutEscapesAndNumbers) {
    ValueMap m;
    m.insert_or_assign(ValueKey(std::string("a")),
                       Value("\"\\/\xC2\xB0\xF0\x9F\x98\x80\x01\b\f\n\r\t"));
    EXPECT_EQ(json_dumps(Value(m)), R"({"a": "\"\\/\u00b0\ud83d\ude00\u0001\b\f\n\r\t"})");
    // These three words are not standard JSON. They are Python's spelling, and the reader takes
    // them back.
    EXPECT_EQ(json_dumps(Value(ValueList{std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity()})),
              "[NaN, Infinity, -Infinity]");
    ValueMap n;
    n.insert_or_assign(ValueKey(std::int64_t{2}), Value(1.0));
    n.insert_or_assign(ValueKey(std::int64_t{1}), Value(1));
    n.insert_or_assign(ValueKey(std::string("z")), Value());
    n.insert_or_assign(ValueKey(std::string("e")), Value(ValueMap{}));
    n.insert_or_assign(ValueKey(std::string("t")), Value(true));
    // Integer keys are written as quoted text, in insertion order and not sorted. The real 1.0
    // keeps its ".0", so reading the text back gives a real again.
    EXPECT_EQ(json_dumps(Value(n)), R"({"2": 1.0, "1": 1, "z": null, "e": {}, "t": true})");
    // With an indentation, the blank after each comma gives way to the line break, and an empty
    // map still stays on one line.
    EXPECT_EQ(json_dumps(Value(n), JsonSettings{2}),
              "{\n  \"2\": 1.0,\n  \"1\": 1,\n  \"z\": null,\n  \"e\": {},\n  \"t\": true\n}");
    // Indentations below 0 break lines without blanks.
    EXPECT_EQ(json_dumps(Value(ValueList{Value(1), Value(ValueList{})}), JsonSettings{-4}),
              "[\n1,\n[]\n]");
}

TEST(JsonReader, ReadsWhatTheWriterWritesAndKeepsIntegersApart) {
    // The text holds "\/", which the reader accepts but the writer never produces. That is the
    // only difference between this text and the one expected from json_dumps() below.
    const std::string text =
        R"({"b": 1, "a": 1.0, "e": 1e-05, "n": NaN, "i": -Infinity, "s": "\u00b0\ud83d\ude00\/", "l": [true, false, null], "o": {}})";
    const Value v = json_loads(text);
    const ValueMap& m = v.as_map();
    ASSERT_EQ(m.size(), 8u);
    EXPECT_EQ(std::get<std::string>(m.begin()->first), "b");  // document order
    // The spelling decides the kind: 1 is an integer and 1.0 a real, and the two are never equal
    // as values.
    EXPECT_TRUE(m.at(ValueKey(std::string("b"))).is_int());
    EXPECT_TRUE(m.at(ValueKey(std::string("a"))).is_double());
    EXPECT_EQ(m.at(ValueKey(std::string("e"))).as_double(), 1e-05);
    EXPECT_TRUE(std::isnan(m.at(ValueKey(std::string("n"))).as_double()));
    EXPECT_EQ(m.at(ValueKey(std::string("i"))).as_double(),
              -std::numeric_limits<double>::infinity());
    EXPECT_EQ(m.at(ValueKey(std::string("s"))).as_text(), "\xC2\xB0\xF0\x9F\x98\x80/");
    EXPECT_EQ(
        json_dumps(v),
        text.substr(0, 0) +
            R"({"b": 1, "a": 1.0, "e": 1e-05, "n": NaN, "i": -Infinity, "s": "\u00b0\ud83d\ude00/", "l": [true, false, null], "o": {}})");
    // Round trip of what the writer writes.
    EXPECT_EQ(json_dumps(json_loads(json_dumps(v))), json_dumps(v));
    EXPECT_EQ(json_loads(" 5 ").as_int(), 5);
    // An exponent makes a number real even when its value is whole.
    EXPECT_EQ(json_loads("1E2").as_double(), 100.0);
    EXPECT_EQ(json_loads("1e400").as_double(), std::numeric_limits<double>::infinity());
}

TEST(JsonReader, RepeatedMembersAndLargeObjects) {
    struct Row {
        const char* text;
        const char* written;
    };
    // A repeated member takes the last value whole, with no merging of the old and the new one,
    // and stays where it first stood. Names are compared as text, so "1" and "01" are two members.
    const Row rows[] = {
        {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
        {R"({"x": {"k": 1, "k": {"m": 0}}, "x": [1]})", R"({"x": [1]})"},
        {R"({"1": true, "01": false, "1": null})", R"({"1": null, "01": false})"},
    };
    for (const auto& r : rows) EXPECT_EQ(json_dumps(json_loads(r.text)), r.written) << r.text;

    // An imported file may hold an object with very many members: each one
    // keeps its place, a repeated one takes the last value. (Reading this
    // used to search the whole object once per member.)
    constexpr int kMembers = 200000;
    std::string text = "{";
    for (int i = 0; i < kMembers; ++i)
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // Repeats the eighth member at the very end. The size must therefore stay at kMembers, and
    // index 7 must still be "k7" but now hold -1.
    text += "\"k7\": -1}";
    const Value v = json_loads(text);
    const ValueMap& m = v.as_map();
    ASSERT_EQ(m.size(), static_cast<std::size_t>(kMembers));
    EXPECT_EQ(std::get<std::string>((m.begin() + 7)->first), "k7");
    EXPECT_EQ((m.begin() + 7)->second.as_int(), -1);
    EXPECT_EQ(std::get<std::string>((m.end() - 1)->first), "k199999");
}

TEST(JsonReader, RefusesWhatIsNotJson) {
    // Some rows are near misses: a lone half of a surrogate pair, a raw control character inside a
    // text, a cut UTF-8 character, and "nan" in lower case where only "NaN" is read. The long
    // integer does not fit 64 bits and is refused, not turned into a real, whereas 1e400 is
    // accepted as infinity.
    const char* bad[] = {
        "",         "{",      "{\"a\" 1}",   "[1,]", "01", "\"\\x\"",  "\"a",
        "tru",      "{} x",   "\"\\ud800\"", "1.",   "-",  "\"\x01\"", "99999999999999999999",
        "\"\xC3\"", "{1: 2}", "nan"};
    for (const char* t : bad) EXPECT_THROW(json_loads(t), JsonError) << t;
    EXPECT_THROW(json_loads(std::string(1000, '[')), JsonError);  // bounded depth
}

TEST(NumberTexts, DoNotFollowTheLocale) {
    // Puts the old locale back however the test ends, including the early returns made by
    // GTEST_SKIP and ASSERT_STREQ. The locale belongs to the whole process, so later tests would
    // otherwise run with the decimal comma.
    struct Restore {
        std::string saved;
        ~Restore() { std::setlocale(LC_NUMERIC, saved.c_str()); }
    };
    // With a null name setlocale() only asks. The text it returns may be overwritten by the next
    // call, so it has to be copied into Restore before the locale is changed.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const Restore restore{previous ? previous : "C"};
    // A failed setlocale() returns null and leaves the locale as it was, so the second name is
    // tried only when the first is not installed.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "de_DE"))
        GTEST_SKIP() << "no German locale installed (scripts/install-deps.sh generates one)";
    char buf[16];
    // Shows with the C library itself that the decimal comma is in force. Without this the checks
    // below could pass under a locale that proves nothing.
    std::snprintf(buf, sizeof buf, "%.2f", 0.25);
    ASSERT_STREQ(buf, "0,25") << "the German locale is not in effect";

    EXPECT_EQ(format_double(21.5), "21.5");
    EXPECT_EQ(json_dumps(Value(0.25)), "0.25");
    EXPECT_EQ(json_loads("0.25").as_double(), 0.25);
    // The record forms and the import on top of them.
    DeviceCalibrationConfig_1::ChannelConfig ch;
    ch.from_json(std::string_view(R"({"conversion_factors": {"a0": 0.25, "a1": 1.5e-05}})"));
    EXPECT_EQ(ch.conversion_factors.at("a0"), 0.25);
    EXPECT_EQ(ch.conversion_factors.at("a1"), 1.5e-05);
    // Further factors follow the two that were read, so the expected pieces end with a comma and
    // not with the closing brace.
    EXPECT_NE(ch.to_text().find("{'a0': 0.25, 'a1': 1.5e-05, "), std::string::npos);
    EXPECT_NE(ch.to_json().find(R"({"a0": 0.25, "a1": 1.5e-05, )"), std::string::npos);
    EXPECT_NE(pretty(ch).find("- A0: 0.25\n"), std::string::npos);
    EXPECT_EQ(_datetimeFromIsoFormat("2000-01-01T00:00:00.500000+00:00").microsecond(), 500000);
}

// Numbers beyond the double range, read as Python's json.loads reads them
// (values taken once from CPython 3.11): the side of the range follows the
// decimal exponent of the first significant digit, not the exponent's sign.
TEST(JsonLoads, NumbersBeyondTheDoubleRangeAsPythonReadsThem) {
    const std::string zeros(400, '0');
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        std::string name;
        std::string text;
        double want;
    };
    // The zeros alone would mislead a reader that looks only at the exponent: 1 and 400 zeros with
    // e-500 is 1e-100, while 0. and 400 zeros before 1e800 is 1e399, beyond the range. 2.5e-324
    // lies just above half of the smallest subnormal and so rounds up to it, not down to zero.
    const Row rows[] = {
        {"huge", "1e400", inf},
        {"huge_negative", "-1e400", -inf},
        {"tiny", "1e-400", 0.0},
        {"tiny_negative", "-1e-400", -0.0},
        {"tiny_without_exponent", "0." + zeros + "1", 0.0},
        {"long_mantissa_negative_exponent", "1" + zeros + "e-500", 1e-100},
        {"tiny_mantissa_huge_exponent", "0." + zeros + "1e800", inf},
        {"smallest_subnormal_rounds", "2.5e-324", 5e-324},
        {"largest", "1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const Value v = json_loads(r.text);
        ASSERT_TRUE(v.is_double());
        const double got = v.as_double();
        EXPECT_EQ(got, r.want);
        // -0.0 == 0.0 holds, so the comparison above cannot tell the two zeros apart; only the
        // sign bit can.
        EXPECT_EQ(std::signbit(got), std::signbit(r.want));
    }
}

TEST(DecimalToDouble, TakesOnlyPlainDecimalNumbers) {
    EXPECT_EQ(decimal_to_double("+2.5"), 2.5);
    EXPECT_EQ(decimal_to_double("5."), 5.0);
    EXPECT_EQ(decimal_to_double(".5"), 0.5);
    EXPECT_EQ(decimal_to_double("1E+2"), 100.0);
    // This exponent does not fit any built-in integer type, yet the result is still infinity. With
    // a zero mantissa the result is zero whatever the exponent, as the next line shows.
    EXPECT_EQ(decimal_to_double("1e99999999999999999999"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(decimal_to_double("0e99999999999999999999"), 0.0);
    // No blanks, words, hex digits or underscores are taken here; read_double() below is the one
    // that allows blanks, underscores and the names of the special values. A refusal is an empty
    // optional, not an exception.
    for (const char* bad : {"", "-", ".", "+.", "1e", "1e+", "1..2", " 1", "1 ", "inf", "nan",
                            "0x10", "1_0", "1,5", "--1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decimal_to_double(bad).has_value());
    }
}

// Number texts typed by a user, against Python's float() (values taken once
// from CPython 3.11). float() also takes non-ASCII digits; we do not.
TEST(ReadDouble, AsPythonFloatReadsThemAsciiOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        std::string text;
        std::optional<double> want;
    };
    // An underscore counts only between two digits, in the exponent as well: "1e1_0" is 1e10, but
    // "1_.5" is refused. White space is dropped around the number and refused inside it, even
    // between the sign and the digits.
    const Row rows[] = {
        {" 1_000 ", 1000.0},
        {"1e1_0", 1e10},
        {"5.", 5.0},
        {"+inf", inf},
        {"-Infinity", -inf},
        {"\t-2.5E-3\n", -0.0025},
        {"1e400", inf},
        {"-1e-400", -0.0},
        {"0." + std::string(400, '0') + "1", 0.0},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1_.5", std::nullopt},
        {"2,5", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"1e", std::nullopt},
        {"nan(1)", std::nullopt},
        {"", std::nullopt},
        {"\xef\xbc\x91\xef\xbc\x92", std::nullopt},  // fullwidth "12"
        // Unicode white space around the number (the editors' oracle table
        // has every character): no-break, thin, ideographic space.
        {"2.5\xc2\xa0", 2.5},
        {"\xe2\x80\x89-2.5", -2.5},
        {"\xe3\x80\x80 \xc2\xa0inf\t\xe2\x80\xa8", inf},
        {"\xc2\xa0", std::nullopt},
        {"2\xc2\xa0.5", std::nullopt},
        {"-\xe2\x80\x89.5", std::nullopt},
        {"\x1c-2.5", std::nullopt},          // str.strip() drops it, float() does not
        {"2.5\xe2\x80\x8b", std::nullopt},   // zero width space
        {"\xef\xbb\xbf-2.5", std::nullopt},  // byte-order mark
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const auto got = read_double(r.text);
        ASSERT_EQ(got.has_value(), r.want.has_value());
        // Both sides are empty here, so there is nothing to compare, and reading *got would be
        // undefined.
        if (!got) continue;
        EXPECT_EQ(*got, *r.want);
        EXPECT_EQ(std::signbit(*got), std::signbit(*r.want));
    }
    // NaN is not equal to itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(*read_double("NaN")));
    // With underscores switched off the same text is refused as a whole, not read up to the
    // underscore.
    EXPECT_FALSE(read_double("1_000", /*underscores=*/false).has_value());
    EXPECT_EQ(read_double("1000", false), 1000.0);
}
