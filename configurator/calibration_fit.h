// The numbers of the calibration window: the rounding of fitted coefficients
// and means to 14 decimals, the least-squares polynomial through the points
// of a channel, its curve samples and the exact mean of a reading.
//
// Pure functions without state; the window's tabs and the measured-value
// reader call them in the GUI thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vornconfig {

/// `n` rounded to 14 decimal places (one less than the 15 decimal digits a
/// double always holds): the nearest multiple of 10^-14 of the exact binary
/// value, a tie going to the even last digit, read back as the nearest
/// double. Non-finite values come back unchanged.
double _round(double n);

/// The shortest text that reads back as _round(n), in the notation of
/// vornlib::format_double ("0.3", "2.0", "3.051757812e-05", "1e+16", "-0.0").
std::string _round_str(double n);

/// The least-squares polynomial of degree `degree` (1 to 3) of y over x, as
/// the coefficients a0 .. a_degree of a0 + a1 x + ... (always degree + 1 of
/// them). Computed in the scaled basis: x mapped onto [-1, 1], the Vandermonde
/// columns divided by their norms, the SVD's minimum-norm solution with
/// singular values up to n * 2^-52 of the largest counted as zero, then
/// expanded back to powers of x by Horner's scheme. None when the fit is not
/// possible: fewer than one point, lists of different lengths, equal smallest
/// and largest x, a value that is not finite, or a result that is not.
std::optional<std::vector<double>> fit_polynomial(std::span<const double> x,
                                                  std::span<const double> y, int degree);

/// The value of a0 + a1 x + ... at `x` (Horner).
double polynomial_value(std::span<const double> coefficients, double x);

/// `num` evenly spaced values from `start` to `stop`, both included (a start
/// above the stop gives descending values); {start} for num 1.
std::vector<double> linspace(double start, double stop, std::size_t num);

/// The arithmetic mean of `values` (not empty): their exact sum divided by
/// their number, rounded once to the nearest double (ties to even). A NaN, or
/// both infinities, give NaN; one infinity gives that infinity.
double exact_mean(std::span<const double> values);

}  // namespace vornconfig
