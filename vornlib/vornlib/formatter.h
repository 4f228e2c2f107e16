// Pretty printer for the log: turns a record (or any Value) into indented
// multi-line text, one entry per line, nested containers one step deeper.
//
//     vornlib::pretty(record)            // Items / answer record / Value
//
// The operation for each value is picked from an ordered dispatch table
// (`types`) by the value's kind: text, mapping, list, fixed sequence (named
// records included), date-time, values that offer `items` (configuration
// records), and everything else (format_object). A non-empty `password`
// entry prints kPasswordMask (value.h), the same mask as the record text forms.
//
// `pretty` is one shared instance without a lock, used from the GUI thread.
// Settings passed with a call stay in force for later calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "vornlib/vornlib/value.h"

namespace vornlib {

/// Named settings of one call of a Formatter; the ones given replace the
/// formatter's own (and stay).
struct FormatterSettings {
    std::optional<std::string> lfchar{};
    std::optional<std::string> indent{};
    std::optional<std::string> base_indent{};
    std::optional<bool> print_none{};
};

class Formatter {
  public:
    /// (formatter, value, current indentation) -> text.
    using Operation = std::function<std::string(Formatter&, const Value&, const std::string&)>;

    /// Kinds of values a table key can name. `Object` is the universal kind
    /// (every value); `Tuple` also covers named records.
    enum class Kind { Object, Text, Mapping, List, Tuple, DateTime };
    /// A kind, or a text naming a member a value offers ("items").
    using Key = std::variant<Kind, std::string>;

    using Settings = FormatterSettings;

    OrderedMap<Key, Operation> types;
    std::string lfchar = "\n";
    std::string indent = "  ";
    std::string base_indent;
    bool print_none = true;

    /// Registers the seven default entries (Object, Text, Mapping, List,
    /// Tuple, DateTime, "items").
    Formatter();

    /// An existing key keeps its place and gets the new operation.
    void set_formater(const Key& key, Operation op);
    /// The first matching entry's operation (the universal entry last).
    Operation find_formtater(const Value& v) const;

    /// Applies the given settings (they stay), formats at base_indent and
    /// removes the first lfchar of the result.
    std::string operator()(const Value& v, const Settings& settings = {});
    std::string operator()(const ValueSource& src, const Settings& settings = {}) {
        return (*this)(src.to_value(), settings);
    }

    static std::string format_object(Formatter& f, const Value& v, const std::string& indent);
    static std::string format_str(Formatter& f, const Value& v, const std::string& indent);
    static std::string format_dict(Formatter& f, const Value& v, const std::string& indent);
    static std::string format_list(Formatter& f, const Value& v, const std::string& indent);
    static std::string format_tuple(Formatter& f, const Value& v, const std::string& indent);
    static std::string format_datetime(Formatter& f, const Value& v, const std::string& indent);

    /// "nb_of_channels" -> "Nb of channels"; integer keys in decimal.
    static std::string label(const ValueKey& key);
};

/// The one formatter the program uses.
extern Formatter pretty;

}  // namespace vornlib
