// The calibration window's numbers: the 14-decimal rounding, the fit against
// numpy's Polynomial.fit(...).convert(), exact polynomials, and the mean
// against Python's statistics.mean (oracles/gen_calibration_oracles.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "configurator/calibration_fit.h"
#include "vornlib/vornlib/json.h"

using vornconfig::_round;
using vornconfig::_round_str;
using vornconfig::exact_mean;
using vornconfig::fit_polynomial;

namespace {

// The check is an EXPECT because an ASSERT can only be used in a function returning void. A
// missing file is therefore reported with its path first, and json_loads is then still called,
// with an empty text.
vornlib::Value load_oracle(const char* name) {
    const auto path = std::filesystem::path(__FILE__).parent_path() / "oracles" / name;
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f.good()) << path;
    std::stringstream ss;
    ss << f.rdbuf();
    return vornlib::json_loads(ss.str());
}

// JSON numbers without a decimal point are loaded as integers, so both kinds are turned into
// double here.
std::vector<double> doubles(const vornlib::Value& list) {
    std::vector<double> out;
    for (const auto& v : list.as_list())
        out.push_back(v.is_int() ? double(v.as_int()) : v.as_double());
    return out;
}

// Returns a reference, so the loaded document has to outlive its use; the tests keep it in `cases`
// for the whole loop.
const vornlib::Value& at(const vornlib::Value& m, const char* key) {
    return m.as_map().at(vornlib::ValueKey(std::string(key)));
}

// Comparing bits is stricter than ==: it tells -0.0 from 0.0, and it lets a NaN match one with the
// same pattern. The copy through memcpy is the defined way to read them.
std::uint64_t bits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

struct RoundRow {
    double n;
    const char* text;
};

// At 14 decimals 3e-15 is 0.3 of the last place and goes to zero, while 6e-15 is 0.6 and goes up
// to 1e-14. A negative value that rounds to zero keeps its sign, and the largest double must come
// through unchanged although scaling it by 1e14 would overflow.
TEST(CalibrationRound, TextsOfTheRoundedValues) {
    const RoundRow rows[] = {
        {0.1 + 0.2, "0.3"},
        {std::ldexp(1.0, -15), "3.051757812e-05"},  // tie at the 14th decimal: keeps the even 2
        {0.000091552734375, "9.155273438e-05"},     // tie: up to the even 8
        {3e-15, "0.0"},
        {6e-15, "1e-14"},
        {1e16, "1e+16"},
        {1.2345678901234567, "1.23456789012346"},
        {-1e-20, "-0.0"},
        {2.0, "2.0"},
        {-0.0, "-0.0"},
        {0.00001, "1e-05"},
        {1234.5, "1234.5"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    // Texts are compared because NaN equals nothing, itself included, and -0.0 == 0.0 would hide a
    // lost sign.
    for (const auto& r : rows) EXPECT_EQ(_round_str(r.n), r.text) << r.n;
    EXPECT_EQ(_round(0.1 + 0.2), 0.3);
}

TEST(CalibrationFit, MatchesNumpy) {
    const vornlib::Value cases = load_oracle("fit_oracle.json");
    // Without this an empty oracle would pass, as the loop would check nothing.
    ASSERT_GT(cases.as_list().size(), 50u);
    int index = 0;
    for (const auto& c : cases.as_list()) {
        const auto x = doubles(at(c, "x"));
        const auto y = doubles(at(c, "y"));
        const auto want = doubles(at(c, "coef"));
        const int order = static_cast<int>(at(c, "order").as_int());
        const auto got = fit_polynomial(x, y, order);
        ASSERT_TRUE(got) << "case " << index;
        ASSERT_EQ(got->size(), static_cast<std::size_t>(order + 1)) << "case " << index;
        // The tolerance follows the largest coefficient of the case but never drops below 1e-9:
        // with a largest magnitude of 2000 it is 2e-6 for every coefficient.
        double scale = 1.0;
        for (double w : want) scale = std::max(scale, std::abs(w));
        for (std::size_t k = 0; k < want.size(); ++k)
            EXPECT_NEAR((*got)[k], want[k], 1e-9 * scale) << "case " << index << " a" << k;
        ++index;
    }
}

TEST(CalibrationFit, TheSpecialCases) {
    // Two points at order 3: the minimum-norm solution in the scaled basis.
    auto c = fit_polynomial(std::vector{0.0, 1.0}, std::vector{0.0, 1.0}, 3);
    ASSERT_TRUE(c);
    // With u = 2x - 1 the points lie at u = -1 and 1. The smallest coefficients that meet both are
    // 0.25 each, and 0.25(1 + u + u^2 + u^3) written out in x is x - 2x^2 + 2x^3.
    const char* want[] = {"0.0", "1.0", "-2.0", "2.0"};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(_round_str((*c)[k]), want[k]) << k;

    // The points lie on 1 + 2x, and the constant term comes first in the result. Rounding to text
    // absorbs the last-bit errors of the fit.
    c = fit_polynomial(std::vector{1.0, 2.0, 3.0}, std::vector{3.0, 5.0, 7.0}, 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(_round_str((*c)[0]), "1.0");
    EXPECT_EQ(_round_str((*c)[1]), "2.0");

    // No fit: equal measured values, a value that is not finite, unequal lists.
    EXPECT_FALSE(fit_polynomial(std::vector{2.0, 2.0}, std::vector{1.0, 3.0}, 1));
    // The element type is spelled out because NAN and INFINITY are floats, and it cannot be
    // deduced from a mix of double and float.
    EXPECT_FALSE(fit_polynomial(std::vector<double>{1.0, NAN}, std::vector{1.0, 3.0}, 1));
    EXPECT_FALSE(fit_polynomial(std::vector{1.0, 2.0}, std::vector<double>{1.0, INFINITY}, 1));
    EXPECT_FALSE(fit_polynomial(std::vector{1.0, 2.0, 3.0}, std::vector{1.0, 3.0}, 1));
    EXPECT_FALSE(fit_polynomial(std::vector<double>{}, std::vector<double>{}, 1));
}

TEST(CalibrationFit, ExactIntegerPolynomials) {
    // Points on an integer polynomial give it back up to the rounding of the
    // scaled basis (numpy too misses the 14th decimal here and there).
    struct Row {
        int order;
        // a[k] belongs to x^k, so {-4.0, 3.0} is 3x - 4.
        std::vector<double> a;
    };
    const Row rows[] = {{1, {-4.0, 3.0}}, {2, {5.0, -1.0, 2.0}}, {3, {2.0, -3.0, 1.0, 1.0}}};
    // Whole and half numbers keep every y exact in binary, so the error seen is that of the fit
    // alone. Each list needs at least four different values, or the order 3 row would not be
    // determined; the last has just four.
    const std::vector<std::vector<double>> xs = {{-7.5, -5.0, -2.5, 0.0, 2.5, 5.0, 7.5, 10.0},
                                                 {0, 1, 2, 3, 4, 5, 6, 7},
                                                 {1, 2, 3, 4, 5},
                                                 {-1, 0, 1, 2}};
    for (const auto& r : rows) {
        for (const auto& x : xs) {
            std::vector<double> y;
            for (double v : x) y.push_back(vornconfig::polynomial_value(r.a, v));
            const auto c = fit_polynomial(x, y, r.order);
            ASSERT_TRUE(c);
            ASSERT_EQ(c->size(), r.a.size());
            for (std::size_t k = 0; k < r.a.size(); ++k)
                EXPECT_NEAR((*c)[k], r.a[k], 1e-11) << "order " << r.order << " a" << k;
            // A lower order than the data need still gives order + 1 coefficients.
            EXPECT_EQ(fit_polynomial(x, y, 1)->size(), 2u);
        }
    }
}

TEST(CalibrationFit, CurveSamples) {
    // Both ends are included and must be hit exactly, not just closely, after 299 steps.
    const auto up = vornconfig::linspace(1.0, 3.0, 300);
    ASSERT_EQ(up.size(), 300u);
    EXPECT_EQ(up.front(), 1.0);
    EXPECT_EQ(up.back(), 3.0);
    const auto down = vornconfig::linspace(5.0, -5.0, 100);
    EXPECT_EQ(down.front(), 5.0);
    EXPECT_EQ(down.back(), -5.0);
    // A falling range steps downwards: about 4.899, then 4.798.
    EXPECT_GT(down[1], down[2]);
    // One sample is the start value alone; a step of the range over n - 1 would divide by zero
    // here.
    EXPECT_EQ(vornconfig::linspace(2.0, 7.0, 1), std::vector<double>{2.0});
}

TEST(CalibrationMean, MatchesStatisticsMean) {
    const vornlib::Value cases = load_oracle("mean_oracle.json");
    ASSERT_GT(cases.as_list().size(), 50u);
    int index = 0;
    for (const auto& c : cases.as_list()) {
        const auto values = doubles(at(c, "values"));
        const double want =
            at(c, "mean").is_int() ? double(at(c, "mean").as_int()) : at(c, "mean").as_double();
        const double got = exact_mean(values);
        // No tolerance is allowed. Adding up and dividing in doubles would not do: for 0.1, 0.2
        // and 0.3 it gives 0.20000000000000004, while the exact mean rounds to 0.2.
        EXPECT_EQ(bits(got), bits(want)) << "case " << index << ": " << got << " != " << want;
        ++index;
    }
}

// One infinity outweighs the finite values and keeps its sign, while a NaN or two opposite
// infinities give NaN, which only isnan() can check.
TEST(CalibrationMean, NonFiniteValues) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(std::isnan(exact_mean(std::vector<double>{1.0, NAN})));
    EXPECT_TRUE(std::isnan(exact_mean(std::vector{inf, -inf})));
    EXPECT_EQ(exact_mean(std::vector{inf, 1.0}), inf);
    EXPECT_EQ(exact_mean(std::vector{-inf, 1.0}), -inf);
}

}  // namespace
