/*
 * Checks how version::format_version splits a version text into parts, replaces unreadable ones by
 * 0 and cuts or pads the result to the wanted number of parts.
 */
#include <gtest/gtest.h>

#include <optional>

#include "configurator/version.h"

namespace {

struct Row {
    const char* name;
    // How many parts to return: nullopt and 0 take them all, -1 gives an empty text.
    std::optional<int> comp;
    const char* v;
    const char* expected;
};

// Parts end at a point or a minus, and one leading small v is dropped: vv1.2 leaves v1 and 2, and
// v1 is no number, so 0.2 results. Numeric parts keep their spelling, as 02 and +1 do. An empty
// text gives a single 0 even when three parts are asked for.
const Row kRows[] = {
    {"three_of_three", 3, "2.0.0", "2.0.0"},
    {"two_of_three", 2, "2.0.0", "2.0"},
    {"all_parts", std::nullopt, "2.0.0", "2.0.0"},
    {"leading_v_padded", 3, "v1.2", "1.2.0"},
    {"only_one_v_dropped", std::nullopt, "vv1.2", "0.2"},
    {"capital_V_kept", 3, "V1.2", "0.2.0"},
    {"suffix_cut", 2, "1.02-rc1", "1.02"},
    {"describe_output", std::nullopt, "1.2.3-4-gabc-dirty", "1.2.3.4.0.0"},
    {"empty_part", 4, "1..2", "1.0.2.0"},
    {"empty_text", 3, "", "0"},
    {"negative_comp", -1, "2.0.0", ""},
    {"zero_comp_is_all", 0, "1.2.3", "1.2.3"},
    {"padded", 3, "2.1", "2.1.0"},
    {"signed_and_blank_parts_unchanged", 3, "+1. 2 ", "+1. 2 .0"},
    {"minus_is_a_separator", std::nullopt, "1.-3", "1.0.3"},
    {"trailing_separator", std::nullopt, "1.2.", "1.2.0"},
};

class FormatVersion : public ::testing::TestWithParam<Row> {};

TEST_P(FormatVersion, Table) {
    const Row& r = GetParam();
    EXPECT_EQ(version::format_version(r.comp, QString::fromUtf8(r.v)).toStdString(), r.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, FormatVersion, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormatVersion, DefaultIsTheBuildVersion) {
    EXPECT_FALSE(version::VERSION.isEmpty());
    EXPECT_EQ(version::format_version(), version::VERSION);
    // Holds only while VERSION has exactly three parts.
    EXPECT_EQ(version::format_version(3), version::VERSION);
}

}  // namespace
