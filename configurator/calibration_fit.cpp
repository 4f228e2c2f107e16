#include "configurator/calibration_fit.h"

#include <Eigen/Dense>
#include <array>
#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "vornlib/vornlib/value.h"

namespace vornconfig {

namespace {

// Digits a double always holds exactly, less one: the decimals _round keeps.
constexpr int kRoundDecimals = std::numeric_limits<double>::digits10 - 1;

}  // namespace

double _round(double n) {
    if (!std::isfinite(n)) return n;
    // Fixed notation with a given precision is exact: the decimal digits of
    // the binary value itself, rounded half to even.
    std::array<char, 400> buf{};
    const auto written = std::to_chars(buf.data(), buf.data() + buf.size(), n,
                                       std::chars_format::fixed, kRoundDecimals);
    if (written.ec != std::errc()) throw std::runtime_error("_round: number too long");
    double back = 0.0;
    const auto read = std::from_chars(buf.data(), written.ptr, back);
    if (read.ec != std::errc()) throw std::runtime_error("_round: cannot read back");
    return back;
}

std::string _round_str(double n) {
    return vornlib::format_double(_round(n));
}

std::optional<std::vector<double>> fit_polynomial(std::span<const double> x,
                                                  std::span<const double> y, int degree) {
    const std::size_t n = x.size();
    if (n == 0 || n != y.size() || degree < 0) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return std::nullopt;

    double xmin = x[0];
    double xmax = x[0];
    for (double v : x) {
        xmin = std::min(xmin, v);
        xmax = std::max(xmax, v);
    }
    if (!(xmax > xmin)) return std::nullopt;
    // The map of [xmin, xmax] onto [-1, 1], written as numpy's mapparms
    // writes it, so the scaled points round the same way.
    const double len = xmax - xmin;
    const double off = (xmax * -1.0 - xmin * 1.0) / len;
    const double scl = 2.0 / len;
    if (!std::isfinite(off) || !std::isfinite(scl)) return std::nullopt;

    const int cols = degree + 1;
    Eigen::MatrixXd v(static_cast<Eigen::Index>(n), cols);
    Eigen::VectorXd rhs(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) {
        const auto r = static_cast<Eigen::Index>(i);
        const double t = off + scl * x[i];
        v(r, 0) = 1.0;
        for (int k = 1; k < cols; ++k) v(r, k) = v(r, k - 1) * t;
        rhs(r) = y[i];
    }
    Eigen::VectorXd norms(cols);
    for (int k = 0; k < cols; ++k) {
        const double norm = v.col(k).norm();
        norms(k) = norm == 0.0 ? 1.0 : norm;
        v.col(k) /= norms(k);
    }

    Eigen::JacobiSVD<Eigen::MatrixXd> svd(v, Eigen::ComputeThinU | Eigen::ComputeThinV);
    svd.setThreshold(static_cast<double>(n) * std::numeric_limits<double>::epsilon());
    const Eigen::VectorXd b = svd.solve(rhs);

    std::vector<double> c(static_cast<std::size_t>(cols));
    for (int k = 0; k < cols; ++k) c[static_cast<std::size_t>(k)] = b(k) / norms(k);

    // q(t) with t = off + scl x, expanded by Horner's scheme on polynomials:
    // p := c_d; p := p * (off + scl x) + c_k for k = d-1 .. 0.
    std::vector<double> p{c.back()};
    for (int k = cols - 2; k >= 0; --k) {
        std::vector<double> q(p.size() + 1, 0.0);
        for (std::size_t j = 0; j < p.size(); ++j) {
            q[j] += p[j] * off;
            q[j + 1] += p[j] * scl;
        }
        q[0] = c[static_cast<std::size_t>(k)] + q[0];
        p = std::move(q);
    }
    for (double a : p)
        if (!std::isfinite(a)) return std::nullopt;
    return p;
}

double polynomial_value(std::span<const double> coefficients, double x) {
    double r = 0.0;
    for (auto it = coefficients.rbegin(); it != coefficients.rend(); ++it) r = r * x + *it;
    return r;
}

std::vector<double> linspace(double start, double stop, std::size_t num) {
    std::vector<double> out;
    if (num == 0) return out;
    out.reserve(num);
    if (num == 1) {
        out.push_back(start);
        return out;
    }
    const double step = (stop - start) / static_cast<double>(num - 1);
    for (std::size_t i = 0; i < num; ++i) out.push_back(start + static_cast<double>(i) * step);
    out.back() = stop;
    return out;
}

double exact_mean(std::span<const double> values) {
    if (values.empty()) throw std::invalid_argument("mean of no values");
    bool pos_inf = false;
    bool neg_inf = false;
    for (double v : values) {
        if (std::isnan(v)) return v;
        if (std::isinf(v)) (v > 0 ? pos_inf : neg_inf) = true;
    }
    if (pos_inf && neg_inf) return std::numeric_limits<double>::quiet_NaN();
    if (pos_inf) return std::numeric_limits<double>::infinity();
    if (neg_inf) return -std::numeric_limits<double>::infinity();

    using boost::multiprecision::cpp_int;
    // Every double is m * 2^e with an integer m of at most 53 bits; the sum
    // is exact as an integer count of 2^emin.
    int emin = std::numeric_limits<int>::max();
    std::vector<std::pair<long long, int>> parts;
    parts.reserve(values.size());
    for (double v : values) {
        if (v == 0.0) continue;
        int e = 0;
        const double f = std::frexp(v, &e);  // v = f * 2^e, 0.5 <= |f| < 1
        const auto m = static_cast<long long>(std::ldexp(f, 53));
        parts.emplace_back(m, e - 53);
        emin = std::min(emin, e - 53);
    }
    // An exact sum of zero is the rational 0: positive, as statistics.mean
    // gives it, whatever the signs of the zeros.
    if (parts.empty()) return 0.0;
    cpp_int sum = 0;
    for (const auto& [m, e] : parts) sum += cpp_int(m) << (e - emin);
    if (sum == 0) return 0.0;
    const bool negative = sum < 0;
    cpp_int a = negative ? cpp_int(-sum) : sum;
    const cpp_int b = static_cast<unsigned long long>(values.size());

    // q = floor(a * 2^k / b) with 2^63 <= q < 2^65, the rest as a sticky bit;
    // the mean is q * 2^(emin - k).
    const long long abits = static_cast<long long>(msb(a));
    const long long bbits = static_cast<long long>(msb(b));
    const long long k = 64 - (abits - bbits);
    cpp_int num = a;
    cpp_int den = b;
    if (k >= 0)
        num <<= static_cast<unsigned>(k);
    else
        den <<= static_cast<unsigned>(-k);
    cpp_int q;
    cpp_int rem;
    divide_qr(num, den, q, rem);
    const bool sticky = rem != 0;
    const long long exp2 = static_cast<long long>(emin) - k;       // value = q * 2^exp2
    const long long lead = static_cast<long long>(msb(q)) + exp2;  // exponent of the leading bit
    // Significant bits a double keeps at that exponent (fewer below the
    // normal range).
    const long long keep = lead >= -1022 ? 53 : lead + 1075;
    const long long drop = static_cast<long long>(msb(q)) + 1 - keep;
    cpp_int r = q;
    bool up = false;
    if (drop > 0) {
        const cpp_int mask = (cpp_int(1) << static_cast<unsigned>(drop)) - 1;
        const cpp_int low = q & mask;
        const cpp_int half = cpp_int(1) << static_cast<unsigned>(drop - 1);
        r = q >> static_cast<unsigned>(drop);
        up = low > half || (low == half && (sticky || (r & 1) != 0));
    }
    if (up) r += 1;
    const double mantissa = static_cast<double>(r);  // at most 2^53: exact
    const double result = std::ldexp(mantissa, static_cast<int>(exp2 + std::max(drop, 0LL)));
    return negative ? -result : result;
}

}  // namespace vornconfig
