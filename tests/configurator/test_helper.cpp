// Sensor-list lookups, version comparison and the timing helpers.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "configurator/helper.h"

using namespace vornconfig;
using std::chrono::microseconds;

namespace {

// A test name for a pair of version texts: gtest takes only letters, digits
// and underscores.
std::string pairName(const char* a, const char* b) {
    // Turns each character that is not a letter or digit into an underscore, so "0.10" and "0.9"
    // give 0_10_vs_0_9. Two pairs in one table that differ only in their punctuation would get the
    // same name, which gtest refuses.
    const auto part = [](std::string_view t) {
        if (t.empty()) return std::string("empty");
        std::string out;
        // The cast is needed because isalnum is undefined for a negative value other than EOF, and
        // a plain char may be negative.
        for (char c : t) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return out;
    };
    return part(a) + "_vs_" + part(b);
}

// ---------------------------------------------------------------- compareVersion

struct CompareCase {
    const char* a;
    const char* b;
    // Compared exactly, so the sign alone is not enough: 1 when a is newer, -1 when b is, 0 when
    // they are equal.
    int expected;
};

class CompareVersionTable : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareVersionTable, Compares) {
    const auto& c = GetParam();
    EXPECT_EQ(compareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// Parts compare as numbers from the left, and the first difference decides: 10 beats 9, and 07
// equals 7. When all common parts are equal, the longer text wins, even if the extra part is 0.
// The 23-digit pair differs only in its last digit and is too large for a 64-bit integer. In "2.x"
// against "1.0" the first part already decides, so x causes no error.
INSTANTIATE_TEST_SUITE_P(
    Table, CompareVersionTable,
    ::testing::Values(CompareCase{"0.10", "0.9", 1}, CompareCase{"0.9", "0.10", -1},
                      CompareCase{"0.7.0", "0.7", 1}, CompareCase{"0.7", "0.7.0", -1},
                      CompareCase{"0.07", "0.7", 0}, CompareCase{"0.7", "0", 1},
                      CompareCase{"0", "0", 0}, CompareCase{"1.0", "0.99", 1},
                      CompareCase{"0.7.1", "0.7", 1}, CompareCase{" 1 . +2", "1.2", 0},
                      CompareCase{"-1", "0", -1}, CompareCase{"-0", "0", 0},
                      CompareCase{"12345678901234567890123", "12345678901234567890122", 1},
                      // Parts beyond the common ones are never converted.
                      CompareCase{"1.x", "1", 1}, CompareCase{"2.x", "1.0", 1}),
    [](const auto& info) { return pairName(info.param.a, info.param.b); });

struct InvalidCase {
    const char* a;
    const char* b;
    // Quotes the complete text of the side that is wrong, not just the part that could not be
    // converted.
    const char* message;
};

class CompareVersionInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(CompareVersionInvalid, NamesTheWholeText) {
    const auto& c = GetParam();
    try {
        compareVersion(c.a, c.b);
        // Reached only when the comparison returns; an exception of another type is not caught
        // here and fails the test as well.
        FAIL() << "no error for " << c.a << " vs " << c.b;
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

// The other side is chosen so that the comparison gets as far as the bad part. In "1.x" against
// "1.0" the leading 1s are equal, so x has to be converted; against "2.0" the first part might
// settle it.
INSTANTIATE_TEST_SUITE_P(Table, CompareVersionInvalid,
                         ::testing::Values(InvalidCase{"1.x", "1.0", "invalid version: '1.x'"},
                                           InvalidCase{"", "0.7", "invalid version: ''"},
                                           InvalidCase{"0.7", "", "invalid version: ''"},
                                           InvalidCase{"0..7", "0.1.1", "invalid version: '0..7'"},
                                           InvalidCase{"0.7", "0.7b", "invalid version: '0.7b'"},
                                           InvalidCase{"0.1e1", "0.1", "invalid version: '0.1e1'"},
                                           InvalidCase{"+", "1", "invalid version: '+'"}),
                         [](const auto& info) { return pairName(info.param.a, info.param.b); });

// ---------------------------------------------------------------- findNewVersion

SensorTree variant(const char* version, std::vector<int> prints, const char* tag = "") {
    // A braced list of pairs that each start with a string becomes a JSON object, and the vector
    // becomes an array even with one number. The git tag plays no part in the choice; it tells the
    // tests which variant was picked.
    return {{"compatible_print_numbers", prints}, {"version", version}, {"git", tag}};
}

struct FindCase {
    const char* name;
    SensorTree versions;
    const char* cur_version;
    std::int64_t print_nb;
    const char* expected_git;  // nullptr: no variant offered
};

class FindNewVersionTable : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindNewVersionTable, Picks) {
    const auto& c = GetParam();
    const SensorTree* found = findNewVersion(c.versions, c.cur_version, c.print_nb);
    if (!c.expected_git) {
        // The streamed dump is evaluated only when the expectation fails, so a null pointer is not
        // dereferenced here.
        EXPECT_EQ(found, nullptr) << found->dump();
        return;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->at("git"), c.expected_git);
}

// As text "0.9" would sort after "0.10", so picking "ten" proves that versions are compared by
// number.
const SensorTree kNineAndTen = {variant("0.9", {42}, "nine"), variant("0.10", {42}, "ten")};

// A variant must list the print number and be strictly newer than the current version; the highest
// such version wins, and the earlier one stays on a tie. In newest_last_listed, "a" equals the
// current 0.9 and drops out, then 0.11 beats the 0.10 listed after it.
INSTANTIATE_TEST_SUITE_P(
    Table, FindNewVersionTable,
    ::testing::Values(
        FindCase{"ten_for_nine", kNineAndTen, "0.9", 42, "ten"},
        FindCase{"nothing_for_ten", kNineAndTen, "0.10", 42, nullptr},
        FindCase{"nothing_for_eleven", kNineAndTen, "0.11", 42, nullptr},
        FindCase{"bootloader_takes_any", kNineAndTen, "0", 42, "ten"},
        FindCase{"other_print", kNineAndTen, "0.1", 43, nullptr},
        FindCase{"newer_only_for_other_print",
                 {variant("0.9", {42}, "mine"), variant("0.20", {43}, "theirs")},
                 "0.8",
                 42,
                 "mine"},
        FindCase{"first_of_equals",
                 {variant("0.12", {42}, "first"), variant("0.12", {42}, "second")},
                 "0.11",
                 42,
                 "first"},
        FindCase{"equal_by_number",
                 {variant("0.12", {42}, "first"), variant("0.012", {42}, "second")},
                 "0.11",
                 42,
                 "first"},
        FindCase{
            "newest_last_listed",
            {variant("0.9", {7, 42}, "a"), variant("0.11", {42}, "b"), variant("0.10", {42}, "c")},
            "0.9",
            42,
            "b"},
        FindCase{"empty_list", SensorTree::array(), "0", 42, nullptr},
        FindCase{"three_parts_above_two", {variant("0.7.1", {1}, "patch")}, "0.7", 1, "patch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindNewVersion, ReturnsTheVariantHeldInTheList) {
    const SensorTree versions = kNineAndTen;
    // Compares addresses: the result points into the list passed in, so it must not be used after
    // that list is gone.
    EXPECT_EQ(findNewVersion(versions, "0.9", 42), &versions[1]);
}

TEST(FindNewVersion, MissingKeysAndBadVersionsFail) {
    const SensorTree no_prints = SensorTree::parse(R"([{"version": "0.9"}])");
    EXPECT_THROW(findNewVersion(no_prints, "0.1", 1), nlohmann::json::exception);
    const SensorTree no_version = SensorTree::parse(R"([{"compatible_print_numbers": [1]}])");
    EXPECT_THROW(findNewVersion(no_version, "0.1", 1), nlohmann::json::exception);
    // An incompatible variant is never looked at beyond its print numbers.
    const SensorTree other_print_no_version =
        SensorTree::parse(R"([{"compatible_print_numbers": [2]}])");
    EXPECT_EQ(findNewVersion(other_print_no_version, "0.1", 1), nullptr);
    // Print number 42 is compatible, so the current version really is compared, and its conversion
    // error reaches the caller.
    EXPECT_THROW(findNewVersion(kNineAndTen, "zero", 42), std::invalid_argument);
}

// ---------------------------------------------------------------- getPath / getNode

const SensorTree kTree = SensorTree::parse(R"({
  "A": {"name": "A", "firmware": {"number": 7, "variants": [{"number": 9}]}},
  "B": {"name": "B", "firmware": {"number": 9, "variants": []}},
  "C": {"name": "C", "firmware": {"number": 9}},
  "D": {"x": {"firmware": {"number": 11}}},
  "E.F": {"firmware": {"number": 12}}
})");

TEST(GetPath, FirstModelInTreeOrder) {
    // Both B and C hold 9, and B comes first. The result stops at the entry the star stands for,
    // leaving out firmware.number.
    EXPECT_EQ(getPath(kTree, "*.firmware.number", 9), "B");
    EXPECT_EQ(getPath(kTree, "*.firmware.number", 7), "A");
    EXPECT_EQ(getPath(kTree, "*.firmware.number", 9.0), "B");  // numbers by value
    // Text does not match a number, even with the same digits.
    EXPECT_EQ(getPath(kTree, "*.firmware.number", "9"), std::nullopt);
    EXPECT_EQ(getPath(kTree, "*.firmware.number", 99), std::nullopt);
}

TEST(GetPath, ListsAreNotEntered) {
    // A's variants list holds {"number": 9}, never reached.
    EXPECT_EQ(getPath(kTree, "number", 9), "B.firmware.number");
}

TEST(GetPath, SequenceEqualsDottedText) {
    EXPECT_EQ(getPath(kTree, std::vector<std::string>{"*", "firmware", "number"}, 9),
              getPath(kTree, "*.firmware.number", 9));
}

TEST(GetPath, DeeperMatchGivesTheLongerPath) {
    // D has no firmware of its own, so the match lies one level down and the path names both
    // levels.
    EXPECT_EQ(getPath(kTree, "*.firmware.number", 11), "D.x");
    const SensorTree* node = getNode(kTree, "*.firmware.number", 11);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(*node, kTree["D"]["x"]);
}

TEST(GetPath, MappingValuesCompareWhole) {
    // B's firmware also has number 9 but carries a variants key too, so only C's is equal as a
    // whole.
    EXPECT_EQ(getPath(kTree, "firmware", SensorTree::parse(R"({"number": 9})")), "C.firmware");
}

TEST(GetNode, ModelRecordNotTheNumber) {
    const SensorTree* node = getNode(kTree, "*.firmware.number", 9);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node, &kTree["B"]);
    EXPECT_EQ(getNode(kTree, "*.firmware.number", 1234), nullptr);
    EXPECT_EQ(getNode(SensorTree::object(), "*.firmware.number", 9), nullptr);
}

TEST(GetNode, KeyWithDotIsReached) {
    EXPECT_EQ(getPath(kTree, "*.firmware.number", 12), "E.F");
    // The path text "E.F" cannot be told from F inside E, so splitting it again to find the node
    // would miss this key.
    EXPECT_EQ(getNode(kTree, "*.firmware.number", 12), &kTree["E.F"]);
}

TEST(GetPath, EmptyPathIsOneEmptyKey) {
    const SensorTree t = SensorTree::parse(R"({"a": {"": 1}})");
    // The empty key is joined to "a" like any other, which leaves the trailing dot.
    EXPECT_EQ(getPath(t, "", 1), "a.");
}

// ---------------------------------------------------------------- timing helpers

TEST(RoundUpConversionTime, Table) {
    // Input is in milliseconds. Up to 1000, negatives included, the result is one second; above
    // that each millisecond counts as 1100 microseconds, so 1001 gives 1101100.
    const std::pair<long long, long long> cases[] = {
        {-5, 1000000},   {0, 1000000},    {1000, 1000000}, {1001, 1101100},   {1818, 1999800},
        {1819, 2000900}, {2000, 2200000}, {5000, 5500000}, {60000, 66000000}, {131070, 144177000},
    };
    for (auto [t, us] : cases) EXPECT_EQ(roundUpConversionTime(t), microseconds(us)) << "t = " << t;
}

TEST(TimeDeltaToStr, Table) {
    // Fractions of a second are cut off, not rounded: 59999500 stays "59s". Zero seconds are left
    // out after whole minutes, and minutes are not turned into hours.
    const std::pair<long long, const char*> cases[] = {
        {2000900, "2s"},        {2200000, "2s"},         {59900000, "59s"},
        {59999500, "59s"},      {60000000, "1min"},      {60000600, "1min"},
        {61500000, "1min 1s"},  {66000000, "1min 6s"},   {120500000, "2min"},
        {125000000, "2min 5s"}, {144177000, "2min 24s"}, {3600000000LL, "60min"},
    };
    for (auto [us, text] : cases) EXPECT_EQ(timeDeltaToStr(microseconds(us)), text) << us;
}

TEST(TimingHelpers, SixtySecondsOfConversionAndPause) {
    // Checks that the two helpers agree on units: 60000 ms becomes 66000000 microseconds, which is
    // 66 seconds.
    EXPECT_EQ(timeDeltaToStr(roundUpConversionTime(60000)), "1min 6s");
}

}  // namespace
