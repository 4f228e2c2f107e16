// The JSON writer and reader of the configuration records' JSON form.
//
// Our own, because the exported calibration files must keep their exact
// layout: one line with ", " and ": " separators, members in insertion order
// (no key sorting), every character outside printable ASCII as \uXXXX
// (lowercase hex, surrogate pairs beyond U+FFFF; \b \f \n \r \t for those
// five), "/" unescaped, reals always with a fraction or an exponent in their
// shortest round-trip form, and NaN, Infinity and -Infinity as bare tokens.
// The reader accepts everything the writer writes and keeps integers (no
// fraction, no exponent) apart from reals.
//
// Both work on vornlib::Value: objects are ValueMap (integer keys are written
// as their decimal text), arrays are ValueList (tuples are written as arrays
// too). Bytes are written as Base64 text and date-times as ISO 8601 text, as
// the records' value converter does before handing values to the writer.
// Numbers are read and written independently of the C locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vornlib/vornlib/value.h"

namespace vornlib {

/// Not JSON, or JSON that cannot be represented (an integer beyond 64 bits,
/// nesting deeper than 512 levels). what() names the position.
class JsonError : public VornLibError {
  public:
    using VornLibError::VornLibError;
};

/// Writer settings. Without any: the one-line layout above.
struct JsonSettings {
    /// Pretty-print with this many blanks per level (members then end
    /// their lines with "," instead of ", ").
    std::optional<int> indent{};
};

/// The JSON text of `v`. Records are written as objects of their fields.
std::string json_dumps(const Value& v, const JsonSettings& settings = {});

/// Parses one JSON text (UTF-8; surrounding white space allowed). Objects
/// become ValueMap with text keys in document order (a repeated member
/// name keeps its first place and takes the last value), arrays ValueList.
/// Throws JsonError.
Value json_loads(std::string_view text);

}  // namespace vornlib
