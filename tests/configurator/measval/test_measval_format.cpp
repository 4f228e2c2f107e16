// The value window's pure parts: number rendering by channel format, and the
// read period with its countdown bar.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "configurator/measvaldialog.h"

namespace {

struct RenderRow {
    // Becomes the test's name suffix through the lambda that ends the table, so it must be unique
    // there and hold only letters, digits and underscores.
    const char* name;
    double value;
    // Empty means no channel format. The last two rows expect an unrecognised format to give the
    // same text as an empty one: 21.5 shows as "21.5" either way.
    const char* fmt;
    const char* shown;
};

class Render : public ::testing::TestWithParam<RenderRow> {};

// The values are single-precision numbers, as the sensor sends them. The
// expected texts are Python's printf-style formatting of the same float32
// values ("%.2f" % struct.unpack("f", struct.pack("f", 21.456))[0], ...).
TEST_P(Render, AsPrintfInTheCLocale) {
    const RenderRow& r = GetParam();
    // The left side is a std::string, so the texts are compared by content and not by pointer.
    EXPECT_EQ(vornconfig::format_channel_value(r.value, r.fmt).toStdString(), r.shown);
}

// Rounds to single precision before widening, even for a literal written without the f suffix. The
// digits depend on it: the long text expected for 3.0e38f is the exact value of the nearest float,
// not of the double 3.0e38.
constexpr double f32(float f) {
    return f;
}
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Exact ties round to even, so 2.5 gives "2" and 3.5 gives "4". With "g", six significant digits
// remain and rounding comes before the choice of notation: 0.0001f lies just below 1e-4 but rounds
// up to it, so it stays "0.0001", while 0.00001f turns into "1e-05". A NaN loses its sign under
// every format, whereas infinity and negative zero keep theirs. Without a format a whole number
// keeps one decimal, "3.0", unlike "g", which gives "100".
INSTANTIATE_TEST_SUITE_P(
    Table, Render,
    ::testing::Values(RenderRow{"Fixed2", f32(21.456f), "0.2f", "21.46"},
                      RenderRow{"Fixed2Hundred", f32(100.0f), "0.2f", "100.00"},
                      RenderRow{"NegativeZeroKeepsItsSign", f32(-0.004f), "0.2f", "-0.00"},
                      RenderRow{"Fixed0TieToEvenDown", f32(2.5f), "0.0f", "2"},
                      RenderRow{"Fixed0TieToEvenUp", f32(3.5f), "0.0f", "4"},
                      RenderRow{"Fixed7", f32(1.5f), "0.7f", "1.5000000"},
                      RenderRow{"FixedLarge", f32(3.0e38f), "0.1f",
                                "300000000549775575777803994281145270272.0"},
                      RenderRow{"Exp3", f32(0.000123456f), "0.3e", "1.235e-04"},
                      RenderRow{"Exp1", f32(0.00001f), "0.1e", "1.0e-05"},
                      RenderRow{"Exp0", f32(2.5f), "0.0e", "2e+00"},
                      RenderRow{"ExpThreeDigitExponent", 1e100, "0.2e", "1.00e+100"},
                      RenderRow{"GeneralLarge", f32(1234567.0f), "g", "1.23457e+06"},
                      RenderRow{"GeneralHundred", f32(100.0f), "g", "100"},
                      RenderRow{"GeneralHalf", f32(21.5f), "g", "21.5"},
                      RenderRow{"GeneralSmall", f32(0.0001f), "g", "0.0001"},
                      RenderRow{"GeneralBelowFixed", f32(0.00001f), "g", "1e-05"},
                      RenderRow{"NanFixed", kNan, "0.2f", "nan"},
                      RenderRow{"NegativeNanFixed", -kNan, "0.2f", "nan"},
                      RenderRow{"NegativeNanExp", std::copysign(kNan, -1.0), "0.3e", "nan"},
                      RenderRow{"NegativeNanGeneral", std::copysign(kNan, -1.0), "g", "nan"},
                      RenderRow{"NegativeNanNoFormat", std::copysign(kNan, -1.0), "", "nan"},
                      RenderRow{"InfFixed", kInf, "0.2f", "inf"},
                      RenderRow{"MinusInfExp", -kInf, "0.3e", "-inf"},
                      RenderRow{"MinusInfGeneral", -kInf, "g", "-inf"},
                      RenderRow{"NoFormat", f32(21.5f), "", "21.5"},
                      RenderRow{"NoFormatIntegral", 3.0, "", "3.0"},
                      RenderRow{"UnknownFormat", 21.5, "0.xf", "21.5"},
                      RenderRow{"UnknownFormatNoDigits", 21.5, "0.f", "21.5"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PeriodRow {
    const char* name;
    int conversion;
    int pause;
    // Expected length of the whole read cycle in milliseconds, derived from the sum of conversion
    // and pause.
    int interval_ms;
    bool bar;
    const char* text;
};

class Period : public ::testing::TestWithParam<PeriodRow> {};

TEST_P(Period, IntervalAndBar) {
    const PeriodRow& r = GetParam();
    const vornconfig::ReadPeriod p = vornconfig::read_period(r.conversion, r.pause);
    EXPECT_EQ(p.interval_ms, r.interval_ms);
    EXPECT_EQ(p.bar, r.bar);
    // In this table the text is empty whenever no bar is expected.
    EXPECT_EQ(p.bar_text.toStdString(), r.text);
}

// Above a sum of 1000 the rows fit the sum plus ten percent, cut to whole milliseconds: 1818 gives
// 1999.8, so 1999, and 1819 gives 2000.9, so 2000. These two rows pin the bar's threshold, an
// interval of 2000. A zero sum still yields 1000. The text drops fractions of a second, so 5500
// reads "5s" and 144177 reads "2min 24s". The last sum, 131070, no longer fits in 16 bits, so the
// addition needs a wider type.
INSTANTIATE_TEST_SUITE_P(Table, Period,
                         ::testing::Values(PeriodRow{"Sum1000", 100, 900, 1000, false, ""},
                                           PeriodRow{"Sum1818", 18, 1800, 1999, false, ""},
                                           PeriodRow{"Sum1819", 19, 1800, 2000, true, "2s"},
                                           PeriodRow{"Sum5000", 1000, 4000, 5500, true, "5s"},
                                           PeriodRow{"Zero", 0, 0, 1000, false, ""},
                                           PeriodRow{"BothMaxima", 65535, 65535, 144177, true,
                                                     "2min 24s"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
