// The viewer's JSON rules: member order, number keys in text order, escaping
// of < > &, shortest float32 text with the exponent rule, non-finite values
// failing the encoding, RFC 3339 times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "viewer/json.h"

using namespace vornviewer::json;

namespace {

// One row pairs a float with the exact text expected for it.
struct FloatCase {
    float v;
    const char* text;
};

TEST(JsonFloat32, ShortestTextWithExponentRule) {
    // Shortest means the fewest digits that still read back as the same float. Floats near
    // 123456789 are 8 apart, so that literal is stored as 123456792, and 123456790 is near enough
    // to return to it.
    const FloatCase cases[] = {
        {0.0f, "0"},
        {-0.0f, "-0"},
        {1.0f, "1"},
        {0.1f, "0.1"},
        {21.5f, "21.5"},
        {3.1415927f, "3.1415927"},
        {123456789.0f, "123456790"},
        {1e-6f, "0.000001"},  // the bound itself is plain
        {1e-7f, "1e-7"},      // below it: exponent, no leading zero
        {-2.5e-7f, "-2.5e-7"},
        {1.5e-10f, "1.5e-10"},
        {1e20f, "100000000000000000000"},
        {1e21f, "1e+21"},  // from 1e21 on: exponent
        {3.4028235e38f, "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto& c : cases) {
        auto t = float32Text(c.v);
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(t) << c.text;
        // The text check alone tells -0 from 0, since the float comparison below treats them as
        // equal.
        EXPECT_EQ(*t, c.text);
        // Reads back as the same float.
        EXPECT_EQ(std::strtof(t->c_str(), nullptr), c.v) << c.text;
    }
}

TEST(JsonFloat32, NonFiniteFailsTheWholeEncoding) {
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
        EXPECT_FALSE(float32Text(v));
        Writer w;
        // The writer still takes endObject() after the bad value; the failure sticks and result()
        // stays empty, although "a" was valid.
        w.beginObject().key("a").number(1).key("b").float32(v).endObject();
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(w.result());
    }
}

TEST(JsonString, EscapesHtmlCharactersControlsAndBadUtf8) {
    EXPECT_EQ(quote("a<b>&c"), R"("a\u003cb\u003e\u0026c")");
    EXPECT_EQ(quote("q\"\\"), R"("q\"\\")");
    EXPECT_EQ(quote("\n\r\t\x01"), R"("\n\r\t\u0001")");
    // The literal is split because a hex escape takes in every hex digit after it, and C is one.
    EXPECT_EQ(quote("\xC2\xB0"
                    "C"),
              "\"\xC2\xB0"
              "C\"");  // valid UTF-8 stays
    // U+2028 is valid UTF-8 but is escaped all the same.
    EXPECT_EQ(quote("\xE2\x80\xA8"), R"("\u2028")");
    EXPECT_EQ(quote("a\xFF"
                    "b"),
              R"("a\ufffdb")");
    EXPECT_EQ(quote("\xC3"), R"("\ufffd")");  // cut-short sequence
}

TEST(JsonWriter, MembersInWrittenOrderWithoutBlanks) {
    Writer w;
    w.beginObject();
    w.key("z").number(std::uint64_t{1});
    w.key("a").beginArray().number(-2).string("x").boolean(true).null().endArray();
    w.key("e").beginObject().endObject();
    w.key("raw").raw(R"({"k":1})");
    w.endObject();
    EXPECT_EQ(*w.result(), R"({"z":1,"a":[-2,"x",true,null],"e":{},"raw":{"k":1}})");
}

TEST(JsonWriter, NumberKeysSortAsText) {
    std::vector<std::uint64_t> keys = {2, 10, 1, 100, 3, 21};
    // Text order compares digit by digit: 10 and 100 come before 2 because '1' < '2', and 1 comes
    // before 10 as its prefix.
    sortKeysAsText(keys);
    EXPECT_EQ(keys, (std::vector<std::uint64_t>{1, 10, 100, 2, 21, 3}));
}

TEST(JsonWriter, Base64) {
    // The first three bytes fill AQID; the fourth leaves a group of two characters and two '='.
    EXPECT_EQ(base64Text({1, 2, 3, 4}), "AQIDBA==");
    EXPECT_EQ(base64Text({}), "");
    EXPECT_EQ(base64Text({0xFF, 0xFE, 0xFD}), "//79");
    EXPECT_EQ(base64Text({0x12, 0x34}), "EjQ=");
}

// TZ belongs to the whole process, so each test's change is undone for the tests after it.
class JsonTime : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied, because a later setenv may invalidate the pointer from getenv.
        if (tz) old_ = tz;
        // Tells an unset TZ from an empty one, which old_ alone can't.
        had_ = tz != nullptr;
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::string old_;
    bool had_ = false;
};

TEST_F(JsonTime, Rfc3339WithNanosecondsAndZone) {
    using namespace std::chrono;
    // 2021-07-13T15:19:29Z
    const TimePoint base{seconds(1626189569)};
    zone("UTC");
    EXPECT_EQ(timeText(base), "2021-07-13T15:19:29Z");
    EXPECT_EQ(timeText(base + milliseconds(500)), "2021-07-13T15:19:29.5Z");
    EXPECT_EQ(timeText(base + nanoseconds(123456789)), "2021-07-13T15:19:29.123456789Z");
    EXPECT_EQ(timeText(base + nanoseconds(1000)), "2021-07-13T15:19:29.000001Z");
    // POSIX offsets count westward, so CET-1 is UTC+1; July falls in summer time, hence +02:00 and
    // 15:19 becomes 17:19.
    zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(timeText(base), "2021-07-13T17:19:29+02:00");
    // No summer-time name follows, so July keeps -05:00.
    zone("EST5");
    EXPECT_EQ(timeText(base + milliseconds(250)), "2021-07-13T10:19:29.25-05:00");
    EXPECT_EQ(timeTextSeconds(base + milliseconds(250)), "2021-07-13T10:19:29-05:00");
    Writer w;
    w.time(base);
    EXPECT_EQ(*w.result(), "\"2021-07-13T10:19:29-05:00\"");
}

TEST(JsonIndent, TwoBlanksPerLevelEmptyContainersStay) {
    // The comma, braces and colon inside "x,{y}:" are string content and must not break the line.
    EXPECT_EQ(indent(R"({"a":1,"b":{},"c":{"d":"x,{y}:"},"e":[1,2]})"),
              "{\n  \"a\": 1,\n  \"b\": {},\n  \"c\": {\n    \"d\": \"x,{y}:\"\n  },\n  \"e\": [\n"
              "    1,\n    2\n  ]\n}");
    // The escaped quote doesn't end the string, so the first } is still content.
    EXPECT_EQ(indent(R"({"s":"q\"}"})"), "{\n  \"s\": \"q\\\"}\"\n}");
}

}  // namespace
