// CSV point files of the calibration window's channel tabs: the detection of
// a file's dialect and header from a sample of its text, the reader that
// splits it with that dialect, and the whole road from a file's bytes to its
// (measured, expected) text pairs.
//
// The detection follows the rules of Python's csv.Sniffer (sniff and
// has_header) step by step, odd cases included, so files that worked with
// the original tools split the same way; the reader follows Python's csv
// reader for a dialect without escape character (quotes may be doubled,
// blanks after a delimiter may be dropped, not strict).
//
// Texts are handled as sequences of code points, as the rules count them.
// Pure functions without state.
#pragma once

#include <QString>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornlib/vornlib/vornlib.h"

namespace vornconfig::csv {

/// A sample without a detectable delimiter ("Could not determine
/// delimiter"), a line the reader refuses, a point record of one field or
/// text that is not UTF-8. what() is the text shown after "Error while
/// processing the csv file: ".
class Error : public vornlib::VornLibError {
  public:
    using vornlib::VornLibError::VornLibError;
};

struct Dialect {
    char32_t delimiter = U',';
    char32_t quotechar = U'"';
    bool doublequote = false;
    bool skipinitialspace = false;
    friend bool operator==(const Dialect&, const Dialect&) = default;
};

/// Code points the sample of a file is taken from.
inline constexpr std::size_t kSampleLength = 1024;
/// Longest field the reader takes (Python's default field size limit).
inline constexpr std::size_t kFieldLimit = 131072;
/// Most points a channel's table takes from a file: the window loads,
/// fits and plots these within a second or so, where a file of millions of
/// short lines would hold it for many seconds and gigabytes.
inline constexpr std::size_t kMaxPoints = 200000;

/// The dialect of `sample` (line ends already "\n"). Error "Could not
/// determine delimiter" when neither the quoted-field rule nor the
/// consistent-character rule finds one.
Dialect sniff(std::u32string_view sample);

/// Whether the first record of `sample` is a header: the columns of the
/// following records (at most 21, irregular ones skipped) vote by kind
/// (number or length) against the first record. Error as sniff.
bool has_header(std::u32string_view sample);

/// Whether `text` reads as a real or complex number literal (blanks and one
/// pair of parentheses around it allowed, underscores between digits,
/// inf/infinity/nan, Unicode decimal digits and blanks as their ASCII forms).
bool is_number(std::u32string_view text);

struct Record {
    std::vector<std::u32string> fields;
    int line = 0;  ///< the line (from 1) on which the record ends
};

/// Every record of `text` (line ends already "\n"); a blank line gives a
/// record without fields. Error "line N: field larger than field limit
/// (131072)".
std::vector<Record> read(std::u32string_view text, const Dialect& dialect);

/// Strict UTF-8 to code points with every CR LF and lone CR made "\n".
/// Error "line N: ..." at the first byte that is not UTF-8.
std::u32string decode_text(std::string_view bytes);

/// The whole road of a point file: decode, detect the dialect and the header
/// on the first kSampleLength code points, read every record, drop the
/// header, skip blank lines, and give field 1 and field 2 of each record
/// (further fields ignored). Error for any fault, a record of one field
/// included ("line N: ..."), and for more than kMaxPoints points ("line N:
/// more than 200000 points; the table is kept"); nothing is given then.
std::vector<std::pair<QString, QString>> read_points(std::string_view bytes);

}  // namespace vornconfig::csv
