/*
 * Turns a Value into indented text by recursion. The call operator stores the given settings in
 * the formatter, looks up an operation for the value and runs it; the container operations repeat
 * that lookup for their children with an indentation one step longer. Container entries put the
 * line break in front of themselves, not behind, and the call operator takes the leading one off
 * at the end. Operations reach settings and table through the Formatter passed to them, so a
 * change to either also affects nested values.
 */
#include "vornlib/vornlib/formatter.h"

#include <cctype>
#include <cstdio>

namespace vornlib {

// Constructed during static initialization, so initializers of globals in other source files must
// not rely on it being ready.
Formatter pretty;

Formatter::Formatter() {
    // The lookup takes the first match in this order, so mappings and named records are settled
    // before "items" is asked. Object can stand first because find_formtater holds it back.
    set_formater(Kind::Object, &Formatter::format_object);
    set_formater(Kind::Text, &Formatter::format_str);
    set_formater(Kind::Mapping, &Formatter::format_dict);
    set_formater(Kind::List, &Formatter::format_list);
    set_formater(Kind::Tuple, &Formatter::format_tuple);
    set_formater(Kind::DateTime, &Formatter::format_datetime);
    set_formater(std::string("items"), &Formatter::format_dict);
}

void Formatter::set_formater(const Key& key, Operation op) {
    types.insert_or_assign(key, std::move(op));
}

namespace {

bool kindMatches(Formatter::Kind k, const Value& v) {
    switch (k) {
        case Formatter::Kind::Object:
            return true;
        case Formatter::Kind::Text:
            return v.is_text();
        case Formatter::Kind::Mapping:
            return v.is_map();
        case Formatter::Kind::List:
            return v.is_list();
        case Formatter::Kind::Tuple:
            return v.is_tuple() || v.is_named_record();
        case Formatter::Kind::DateTime:
            return v.is_datetime();
    }
    return false;
}

/// Members a value offers: mappings and configuration records give `items`.
bool offers(const Value& v, const std::string& member) {
    return member == "items" && (v.is_map() || v.is_items_record());
}

// Matches the exact key text only, so integer keys and other spellings print their value. An empty
// or None password is not masked, which shows that none is set.
bool isMaskedPassword(const ValueKey& key, const Value& v) {
    auto p = std::get_if<std::string>(&key);
    if (!p || *p != "password") return false;
    return (v.is_text() && !v.as_text().empty()) || (v.is_bytes() && !v.as_bytes().empty());
}

// With the default settings, key "nb_of_channels" with value 4 at indentation x = "" gives "\n- Nb
// of channels: 4". A nested mapping receives x + indent, so its own entries start with "\n  - ".
// No pairs give an empty string.
std::string formatEntries(Formatter& f, const std::vector<std::pair<ValueKey, const Value*>>& pairs,
                          const std::string& x) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Tested before the label is added, so a skipped None leaves no label behind.
        if (!f.print_none && value->is_none()) continue;
        out += f.lfchar + x + "- " + Formatter::label(key) + ": ";
        if (isMaskedPassword(key, *value))
            out += kPasswordMask;
        else
            out += f.find_formtater(*value)(f, *value, x + f.indent);
    }
    return out;
}

}  // namespace

Formatter::Operation Formatter::find_formtater(const Value& v) const {
    const Operation* universal = nullptr;
    for (const auto& [key, op] : types) {
        if (auto k = std::get_if<Kind>(&key)) {
            // Object matches everything, so it is only remembered here; returning it at once would
            // hide the entries after it.
            if (*k == Kind::Object) {
                universal = &op;
                continue;
            }
            if (kindMatches(*k, v)) return op;
        } else if (offers(v, std::get<std::string>(key))) {
            return op;
        }
    }
    // `types` is public and may lack an Object entry; plain formatting then still works.
    return universal ? *universal : Operation(&Formatter::format_object);
}

std::string Formatter::operator()(const Value& v, const Settings& settings) {
    if (settings.lfchar) lfchar = *settings.lfchar;
    if (settings.indent) indent = *settings.indent;
    if (settings.base_indent) base_indent = *settings.base_indent;
    if (settings.print_none) print_none = *settings.print_none;
    std::string out = find_formtater(v)(*this, v, base_indent);
    if (!lfchar.empty()) {
        // A container's text starts with lfchar, which would put an empty line at the top of the
        // output.
        const auto pos = out.find(lfchar);
        if (pos != std::string::npos) out.erase(pos, lfchar.size());
    }
    return out;
}

std::string Formatter::label(const ValueKey& key) {
    if (auto p = std::get_if<std::int64_t>(&key)) return std::to_string(*p);
    std::string s = std::get<std::string>(key);
    // Underscores become blanks first, then only the first character is raised and the rest
    // lowered: "IP_address" gives "Ip address".
    for (auto& c : s) {
        if (c == '_') c = ' ';
    }
    bool first = true;
    for (auto& c : s) {
        // std::toupper and std::tolower are undefined for negative values, which a signed char
        // gives for bytes from 0x80 up.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            first = false;  // non-ASCII characters are left as they are
            continue;
        }
        c = static_cast<char>(first ? std::toupper(u) : std::tolower(u));
        first = false;
    }
    return s;
}

std::string Formatter::format_object(Formatter& f, const Value& v, const std::string&) {
    switch (v.kind()) {
        case Value::Kind::None:
            // The empty result matters for list items, which are not skipped when print_none is
            // off.
            return f.print_none ? "None" : "";
        case Value::Kind::Bool:
            return v.as_bool() ? "True" : "False";
        case Value::Kind::Int:
            return std::to_string(v.as_int());
        case Value::Kind::Double:
            return format_double(v.as_double());
        case Value::Kind::Bytes:
            return bytes_repr(v.as_bytes());
        case Value::Kind::Text:
            return v.as_text();
        case Value::Kind::DateTime:
            return v.as_datetime().isoformat(' ');
        default:
            return value_plain(v);
    }
}

std::string Formatter::format_str(Formatter&, const Value& v, const std::string&) {
    return "'" + v.as_text() + "'";
}

// Anything that is not a map is read as a record, so callers must pass one of the two. `pairs`
// points at the values inside `v` and is used only while `v` is alive.
std::string Formatter::format_dict(Formatter& f, const Value& v, const std::string& x) {
    std::vector<std::pair<ValueKey, const Value*>> pairs;
    if (v.is_map()) {
        for (const auto& [k, val] : v.as_map()) pairs.emplace_back(k, &val);
    } else {
        for (const auto& [k, val] : v.as_record().fields) pairs.emplace_back(ValueKey(k), &val);
    }
    return formatEntries(f, pairs, x);
}

std::string Formatter::format_list(Formatter& f, const Value& v, const std::string& x) {
    std::string out;
    std::size_t i = 0;
    for (const auto& item : v.as_list()) {
        // None items keep their line even with print_none off, so the number in brackets stays the
        // item's position in the list.
        out += f.lfchar + x + "[" + std::to_string(i++) + "]: ";
        out += f.find_formtater(item)(f, item, x + f.indent);
    }
    return out;
}

std::string Formatter::format_tuple(Formatter& f, const Value& v, const std::string& x) {
    if (v.is_named_record()) return format_dict(f, v, x);  // adds no level of its own
    std::string out;
    for (const auto& item : v.as_list()) {
        if (!f.print_none && item.is_none()) continue;
        out += f.lfchar + x + "- " + f.find_formtater(item)(f, item, x + f.indent);
    }
    return out;
}

// Day 5 of month 3 starts the text as "05.03."; the blank at the end of the pattern separates the
// time from the zone name.
std::string Formatter::format_datetime(Formatter&, const Value& v, const std::string&) {
    const DateTime& dt = v.as_datetime();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d ", dt.day(), dt.month(),
                  dt.year(), dt.hour(), dt.minute(), dt.second());
    return buf + dt.tzname();
}

}  // namespace vornlib
