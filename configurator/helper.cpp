/*
 * Searches nested JSON mappings by the tail of their key path, compares dotted versions and turns
 * cycle times into durations and text. Both lookups share find_keys: getPath joins the keys it
 * finds, while getNode follows them to the node. findNewVersion picks a firmware variant through
 * compareVersion, which splits both texts and compares the parts as integers of any length.
 * Nothing is kept between calls, and returned node pointers refer into the caller's tree.
 */
#include "configurator/helper.h"

#include <cmath>
#include <stdexcept>

namespace vornconfig {

namespace {

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(sep, start);
        // For the last part pos is npos, so the count is far too large and substr cuts it at the
        // end of the text.
        parts.emplace_back(text.substr(start, pos - start));
        if (pos == std::string_view::npos) return parts;
        start = pos + 1;
    }
}

// Compares from the end of the path: with four keys and a search of three, offset is 1 and the
// root key is not looked at.
bool keys_agree(const std::vector<std::string>& key_path, const std::vector<std::string>& search) {
    // Both sizes are unsigned, so without this test the subtraction below would wrap round for a
    // short path.
    if (key_path.size() < search.size()) return false;
    const std::size_t offset = key_path.size() - search.size();
    for (std::size_t i = 0; i < search.size(); ++i)
        if (search[i] != "*" && search[i] != key_path[offset + i]) return false;
    return true;
}

// Depth-first search; on a match, the key path from the root down to the key
// that agreed with the first search key.
std::optional<std::vector<std::string>> find_keys(const SensorTree& node,
                                                  std::vector<std::string>& pre_path,
                                                  const std::vector<std::string>& search,
                                                  const SensorTree& value) {
    for (auto it = node.begin(); it != node.end(); ++it) {
        // One vector serves the whole recursion: each key is pushed before its subtree and popped
        // after it, so pre_path holds the current path. A match returns without the pop, as the
        // search then ends.
        pre_path.push_back(it.key());
        // Both the keys and the value must agree. For the path "M", "firmware", "number" and a
        // search of three keys, the copy ends at end - 3 + 1 and holds just "M".
        if (keys_agree(pre_path, search) && *it == value)
            return std::vector<std::string>(pre_path.begin(),
                                            pre_path.end() - std::ptrdiff_t(search.size()) + 1);
        if (it->is_object()) {
            if (auto found = find_keys(*it, pre_path, search, value)) return found;
        }
        pre_path.pop_back();
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> find_keys(const SensorTree& root,
                                                  const std::vector<std::string>& search,
                                                  const SensorTree& value) {
    // Iterators over anything but an object have no key(), and calling it would throw.
    if (!root.is_object()) return std::nullopt;
    std::vector<std::string> pre_path;
    return find_keys(root, pre_path, search, value);
}

std::string join(const std::vector<std::string>& keys) {
    std::string path;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) path += '.';
        path += keys[i];
    }
    return path;
}

const SensorTree* node_at(const SensorTree& tree, const std::vector<std::string>& keys) {
    const SensorTree* node = &tree;
    for (const auto& key : keys) {
        // find() returns end() for a node that is no object, so a path leading through a plain
        // value gives nullptr.
        auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

// A decimal integer as Python's int() reads it (sign, blanks around it), kept
// as sign and digits without leading zeros so any length compares right.
struct BigInt {
    bool negative = false;
    std::string digits;  // no leading zeros; "0" for zero
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Blanks may surround the number but not follow its sign: " -7 " is read, "- 7" is not.
std::optional<BigInt> parse_int(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    BigInt n;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        n.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Reached with nothing left by an empty part, blanks alone or a lone sign.
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    n.digits = std::string(s);
    // Zero has no sign, otherwise "-0" and "0" would compare as different.
    if (n.digits == "0") n.negative = false;
    return n;
}

int compare_int(const BigInt& a, const BigInt& b) {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    int magnitude = 0;
    // Without leading zeros the longer number is the larger: "10" beats "9", which plain text
    // order would reverse. At equal length, text order and numeric order agree.
    if (a.digits.size() != b.digits.size())
        magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
    else if (a.digits != b.digits)
        magnitude = a.digits < b.digits ? -1 : 1;
    // Among negatives the larger magnitude is the lower number: -10 against -9 gives magnitude 1
    // and result -1.
    return a.negative ? -magnitude : magnitude;
}

BigInt version_part(const std::string& part, std::string_view whole) {
    auto n = parse_int(part);
    if (!n) throw std::invalid_argument("invalid version: '" + std::string(whole) + "'");
    return *n;
}

}  // namespace

std::optional<std::string> getPath(const SensorTree& nested_dict,
                                   const std::vector<std::string>& search_path,
                                   const SensorTree& value) {
    auto keys = find_keys(nested_dict, search_path, value);
    if (!keys) return std::nullopt;
    return join(*keys);
}

std::optional<std::string> getPath(const SensorTree& nested_dict, std::string_view search_path,
                                   const SensorTree& value) {
    return getPath(nested_dict, split(search_path, '.'), value);
}

const SensorTree* getNode(const SensorTree& b, const std::vector<std::string>& search_path,
                          const SensorTree& value) {
    // Walk the found keys themselves rather than re-splitting the joined
    // path, so a model key that contains "." is still reached.
    auto keys = find_keys(b, search_path, value);
    if (!keys) return nullptr;
    return node_at(b, *keys);
}

const SensorTree* getNode(const SensorTree& b, std::string_view search_path,
                          const SensorTree& value) {
    return getNode(b, split(search_path, '.'), value);
}

int compareVersion(std::string_view a, std::string_view b) {
    const auto pa = split(a, '.');
    const auto pb = split(b, '.');
    const std::size_t common = std::min(pa.size(), pb.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Parts are parsed pair by pair, so an invalid one throws only if the comparison gets that
        // far: "1.x" against "2.0" returns -1 at the first pair.
        const BigInt na = version_part(pa[i], a);
        const BigInt nb = version_part(pb[i], b);
        if (int c = compare_int(na, nb); c != 0) return c;
    }
    if (pa.size() == pb.size()) return 0;
    // The extra parts are not parsed; their presence alone decides, so "1.0.x" ranks above "1.0".
    return pa.size() > pb.size() ? 1 : -1;
}

const SensorTree* findNewVersion(const SensorTree& versions, std::string_view cur_version,
                                 std::int64_t print_nb) {
    if (!versions.is_array()) throw std::invalid_argument("firmware variants are not a list");
    // Wrapped as JSON so that entries compare by JSON equality; an entry that is no number just
    // does not match.
    const SensorTree wanted = print_nb;
    const SensorTree* candidate = nullptr;
    for (const auto& variant : versions) {
        const auto& prints = variant.at("compatible_print_numbers");
        bool compatible = false;
        for (const auto& p : prints)
            if (p == wanted) compatible = true;
        // Skipped before "version" is read, so a variant for other prints may lack that key
        // without an exception.
        if (!compatible) continue;
        const auto& version = variant.at("version").get_ref<const std::string&>();
        // Strictly higher only, so the first listed wins among equals.
        if (!candidate ||
            compareVersion(version, candidate->at("version").get_ref<const std::string&>()) > 0)
            candidate = &variant;
    }
    if (!candidate) return nullptr;
    // The current version is compared only with the best candidate, since no other compatible
    // variant is higher. Equal versions give nullptr, so an installed version is not offered
    // again.
    if (compareVersion(candidate->at("version").get_ref<const std::string&>(), cur_version) == 1)
        return candidate;
    return nullptr;
}

std::chrono::microseconds roundUpConversionTime(long long t) {
    // Zero and negative times also give 1 s. The margin starts above the limit, so the result
    // jumps there: 1000 gives 1 s, 1001 gives 1.1011 s.
    if (t <= 1000) return std::chrono::seconds(1);
    const double seconds = static_cast<double>(t) * 0.001 * 1.1;
    // Nearest microsecond, ties to even (the default rounding mode).
    return std::chrono::microseconds(static_cast<long long>(std::nearbyint(seconds * 1e6)));
}

std::string timeDeltaToStr(std::chrono::microseconds t) {
    using namespace std::chrono;
    // The cast drops the fraction, so 59.9 s reads "59s" and does not round up to a minute.
    if (t < minutes(1)) return std::to_string(duration_cast<seconds>(t).count()) + "s";
    const double total = static_cast<double>(t.count()) / 1e6;
    const auto m = static_cast<long long>(total / 60.0);
    // Whole seconds left after the minutes: 125.9 s gives 2 and 5, "2min 5s". At 60.4 s the
    // remainder becomes 0 and the text is just "1min".
    const auto s = static_cast<long long>(std::fmod(total, 60.0));
    if (s != 0) return std::to_string(m) + "min " + std::to_string(s) + "s";
    return std::to_string(m) + "min";
}

}  // namespace vornconfig
