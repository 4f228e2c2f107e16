/*
 * Turns the program's arguments into an Options object and builds the usage, version and program
 * name texts. One table describes the options and serves both the parser and the usage text. The
 * parser splits each argument into a name and an optional value, looks the name up and passes both
 * to apply(), which sets the field or returns an error text. The first error or request for help
 * ends the parsing, and options before it have already been applied by then. Words without a
 * leading dash are skipped.
 */
#include "viewer/cmdline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace vornviewer {
namespace {

// Decides where a value may come from. Count and Switch take one only after an equals sign, so in
// "--mqtt false" the second word is skipped and mqtt is on. Text must have one and may take the
// next argument.
enum class Kind { Count, Switch, Text };

struct OptionDef {
    const char* name;
    char shorthand;  // 0: none
    Kind kind;
    const char* argName;  // shown in the usage
    const char* help;
    bool hidden;
};

// An entry here is enough for an option to be accepted and listed, but apply() picks the field by
// name, so a new Switch or Text option also needs its line there. Hidden entries are left out of
// the usage only and parse like the others.
const OptionDef kOptions[] = {
    {"verbose", 'v', Kind::Count, "count", "Increase verbosity", false},
    {"version", 0, Kind::Switch, "", "Print version and exit", false},
    {"mqtt", 0, Kind::Switch, "", "Publish value to mqtt broker", false},
    {"broker", 0, Kind::Text, "string", "The broker URI. ex: tcp://DOMAIN:1883", false},
    {"dravin", 0, Kind::Text, "address", "Publish value to a DevIvozuv instance at address", false},
    {"dev", 0, Kind::Switch, "", "Enable dev mode", true},
    {"no-browser", 0, Kind::Switch, "", "Do not start the webbrowser", false},
};

// Only the full name matches; there are no abbreviations. Null means unknown, and the caller turns
// that into its error.
const OptionDef* findLong(const std::string& name) {
    for (const auto& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}
// The letter must not be 0, which marks the entries without a shorthand.
const OptionDef* findShort(char c) {
    for (const auto& o : kOptions)
        if (o.shorthand == c) return &o;
    return nullptr;
}

// %q: a double-quoted text with escapes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    // Taken as unsigned, so that bytes from 0x80 up do not turn negative and fall under the
    // control character test below. UTF-8 text thus passes through unchanged, while 0x1b becomes
    // \x1b.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Only these spellings count. "yes", "tRUE" and an empty value give no result, which apply()
// reports as an error.
std::optional<bool> parseBool(const std::string& v) {
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
        return false;
    return std::nullopt;
}

// Applies a value; an error text when the option cannot take it.
std::optional<std::string> apply(const OptionDef& o, const std::optional<std::string>& value,
                                 Options& opts) {
    std::string name = o.name;
    // This branch is tied to verbose, both in the field it sets and in the "-v" of its error text.
    // A second counting option would need its own handling.
    if (o.kind == Kind::Count) {
        if (!value) {
            // Each bare occurrence adds one, so -vvv gives 3. A value replaces the count instead:
            // "--verbose=5 -v" ends at 6.
            ++opts.verbose;
            return std::nullopt;
        }
        try {
            // std::stoi stops quietly at the first character that is not part of the number. For
            // "3x" it uses 1 of 2 characters, and the comparison turns that into an error. The
            // catch below takes this case, text without digits and numbers too large for an int
            // alike.
            std::size_t used = 0;
            int n = std::stoi(*value, &used);
            if (used != value->size()) throw std::invalid_argument("x");
            opts.verbose = n;
        } catch (...) {
            return fmt::format(
                "invalid argument {} for {} flag: strconv.ParseInt: parsing {}: invalid syntax",
                quoted(*value), quoted(std::string(o.shorthand ? "-v, --" : "--") + name),
                quoted(*value));
        }
        return std::nullopt;
    }
    if (o.kind == Kind::Switch) {
        bool on = true;
        if (value) {
            auto b = parseBool(*value);
            if (!b)
                return fmt::format(
                    "invalid argument {} for {} flag: strconv.ParseBool: parsing {}: invalid "
                    "syntax",
                    quoted(*value), quoted("--" + name), quoted(*value));
            on = *b;
        }
        if (name == "version") opts.version = on;
        if (name == "mqtt") opts.mqtt = on;
        if (name == "dev") opts.dev = on;
        if (name == "no-browser") opts.noBrowser = on;
        return std::nullopt;
    }
    // The value is read without a check, which relies on the parser never passing a Text option
    // without one.
    if (name == "broker") opts.broker = *value;
    if (name == "dravin") opts.dravin = *value;
    return std::nullopt;
}

}  // namespace

ParseOutcome parseCommandLine(const std::vector<std::string>& args, Options& opts) {
    auto fail = [](std::string e) { return ParseOutcome{ParseOutcome::Error, std::move(e)}; };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") break;  // everything after it is not an option
        if (a.size() < 2 || a[0] != '-') continue;
        if (a[1] == '-') {
            std::string body = a.substr(2);
            if (body.empty() || body[0] == '-' || body[0] == '=')
                return fail("bad flag syntax: " + a);
            std::optional<std::string> value;
            // Only the first equals sign splits, so a value may contain more of them. "--broker="
            // has a value that is present but empty, and the next argument is then not consumed.
            auto eq = body.find('=');
            std::string name = body.substr(0, eq);
            if (eq != std::string::npos) value = body.substr(eq + 1);
            // Tested before the lookup because help has no entry in the table.
            if (name == "help") return ParseOutcome{ParseOutcome::Help, {}};
            const OptionDef* o = findLong(name);
            if (!o) return fail("unknown flag: --" + name);
            if (o->kind == Kind::Text && !value) {
                if (i + 1 >= args.size()) return fail("flag needs an argument: --" + name);
                // The next argument is taken whatever it looks like: "--broker --mqtt" makes
                // "--mqtt" the broker. Advancing the index keeps it from being parsed again as an
                // option.
                value = args[++i];
            }
            if (auto e = apply(*o, value, opts)) return fail(*e);
            continue;
        }
        // One dash: a group of one-letter options.
        std::string shorts = a.substr(1);
        for (std::size_t k = 0; k < shorts.size(); ++k) {
            char c = shorts[k];
            if (c == 'h') return ParseOutcome{ParseOutcome::Help, {}};
            const OptionDef* o = findShort(c);
            if (!o) return fail(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorts));
            std::optional<std::string> value;
            // For "-v=3" the rest of the group after the equals sign, here "3", is the value.
            // Moving the index to the end stops the loop from reading it as further letters.
            if (k + 1 < shorts.size() && shorts[k + 1] == '=') {
                value = shorts.substr(k + 2);
                k = shorts.size();
            } else if (o->kind == Kind::Text) {
                if (k + 1 < shorts.size()) {
                    value = shorts.substr(k + 1);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                } else {
                    return fail(fmt::format("flag needs an argument: '{}' in -{}", c, shorts));
                }
                k = shorts.size();
            }
            if (auto e = apply(*o, value, opts)) return fail(*e);
        }
    }
    return ParseOutcome{};
}

std::string usageText(const std::string& programName) {
    std::string out = fmt::format("Usage of {}:\n", programName);
    std::vector<const OptionDef*> visible;
    for (const auto& o : kOptions)
        if (!o.hidden) visible.push_back(&o);
    // Sorted by name, so the order of the table entries does not affect the usage.
    std::sort(visible.begin(), visible.end(), [](const OptionDef* a, const OptionDef* b) {
        return std::strcmp(a->name, b->name) < 0;
    });
    for (const OptionDef* o : visible) {
        // The six spaces match the width of "  -v, ", which lines up the long names of both forms.
        std::string left = o->shorthand ? fmt::format("  -{}, --{}", o->shorthand, o->name)
                                        : fmt::format("      --{}", o->name);
        if (*o->argName) left += fmt::format(" {}", o->argName);
        // The left part is padded to 26 columns but never cut. "  -v, --verbose count" has 21 and
        // gets five spaces; a part of 26 or more would run straight into the help text.
        std::string line = fmt::format("{:<26}{}", left, o->help);
        // The default is written out here and not read from Options, so a change of the default
        // broker has to be made here as well.
        if (std::strcmp(o->name, "broker") == 0) line += " (default \"tcp://localhost:1883\")";
        out += line + "\n";
    }
    return out;
}

std::string versionText(const ProgramInfo& info) {
    return fmt::format(
        "{}: {} (WebUi: {})\nCopyright (c) Vorn sensor software developers\nBuilt at {}\n",
        info.name, info.coreVersion, info.webVersion, info.buildTime);
}

std::string programNameFrom(const char* argv0) {
    std::string s = argv0 ? argv0 : "vornviewer";
    // Accepts both kinds of path separator and keeps what follows the last one, including an
    // extension. A name without a separator is returned whole.
    auto slash = s.find_last_of("/\\");
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace vornviewer
