/*
 * Holds a compiled-in sensor list and the steps that bring a downloaded one into a caller's tree.
 * Downloaded text goes through parse_sensor_list(), which limits its depth; its "models" mapping
 * then goes to merge_models(), which merges each model into a copy and checks it before the tree
 * changes. The built-in document is parsed once and stays constant, so a caller merges into a copy
 * of its own. Bad entries in a mapping come back as lines of text, while unreadable text throws.
 */
#include "configurator/vorn_sensors.h"

#include <stdexcept>

#include "configurator/helper.h"

namespace vornconfig {

namespace {

// The built-in copy. "@BASE@" stands for VORN_SENSORS_SERVER. VTH-2 is the
// model of the sensors we ship for testing (software 263, print 42, firmware
// 0.11); its list offers 0.10 and the newer 0.12.
constexpr const char* kBuiltIn = R"json({
  "models": {
    "VTH-2": {
      "name": "VTH-2",
      "description": "Temperature and relative humidity, \u00b10.2 \u00b0C",
      "channels": {
        "1": {"name": "Temperature", "unit": "\u00b0C", "resolution": "14 bit", "sensor": "HTC-21"},
        "2": {"name": "Humidity", "unit": "%", "resolution": "12 bit", "sensor": "HTC-21"}
      },
      "firmware": {
        "number": 263,
        "variants": [
          {
            "compatible_print_numbers": [42],
            "filename": "tw-4-263-v0.10.zip",
            "git": "3f9c2a1",
            "state": "approved",
            "url": "@BASE@/transfer/vorn-sensors/fw/v0.10/tw-4-263-v0.10.zip",
            "version": "0.10"
          },
          {
            "compatible_print_numbers": [42],
            "filename": "tw-4-263-v0.12.zip",
            "git": "8d41e07",
            "state": "approved",
            "url": "@BASE@/transfer/vorn-sensors/fw/v0.12/tw-4-263-v0.12.zip",
            "version": "0.12"
          }
        ]
      },
      "sensors": {
        "HTC-21": {"manufacturer": "Halvor Microsystems", "protocol": "i2c"}
      }
    },
    "VCD-1": {
      "name": "VCD-1",
      "description": "CO\u2082 concentration with temperature compensation",
      "channels": {
        "1": {"name": "CO\u2082", "unit": "ppm", "resolution": "", "sensor": "NDR-4"},
        "2": {"name": "Temperature", "unit": "\u00b0C"},
        "3": {"name": "Pressure", "unit": "hPa", "sensor": ""}
      },
      "firmware": {
        "number": 301,
        "variants": [
          {
            "compatible_print_numbers": [17],
            "filename": "tw-4-301-v0.9.zip",
            "git": "a07be55",
            "state": "approved",
            "url": "@BASE@/transfer/vorn-sensors/fw/v0.9/tw-4-301-v0.9.zip",
            "version": "0.9"
          }
        ]
      },
      "sensors": {
        "NDR-4": {"manufacturer": "Oskarsen Optics", "protocol": "i2c"}
      }
    },
    "VLX-1": {
      "name": "VLX-1",
      "description": "Illuminance",
      "channels": {
        "1": {"name": "Illuminance", "unit": "lx", "resolution": "16 bit"}
      },
      "firmware": {
        "number": 412,
        "variants": [
          {
            "compatible_print_numbers": [23],
            "filename": "tw-4-412-v0.7.zip",
            "git": "55c0d3e",
            "state": "approved",
            "url": "@BASE@/transfer/vorn-sensors/fw/v0.7/tw-4-412-v0.7.zip",
            "version": "0.7"
          }
        ]
      }
    },
    "VCT-4": {
      "name": "VCT-4",
      "description": "",
      "channels": {
        "1": {"name": "Conductivity", "unit": "mS/cm"},
        "2": {"name": "Turbidity", "unit": "NTU"},
        "3": {"name": "Temperature", "unit": "\u00b0C"},
        "4": {"name": "Level", "unit": ""}
      },
      "firmware": {
        "number": 518,
        "variants": []
      }
    }
  },
  "modified": "2026-11-02T09:14:27.512Z",
  "version": 1
})json";

SensorTree parse_builtin() {
    std::string text = kBuiltIn;
    const std::string marker = "@BASE@";
    const std::string base = VORN_SENSORS_SERVER;
    // The search goes on behind the inserted address, so an address that itself held the marker
    // could not make this loop endless.
    for (auto pos = text.find(marker); pos != std::string::npos;
         pos = text.find(marker, pos + base.size()))
        text.replace(pos, marker.size(), base);
    return SensorTree::parse(text);
}

// Recurses only where both sides hold a mapping; any other pair, arrays included, is replaced
// whole. A download of {"firmware": {"number": 264}} thus changes the number and keeps the
// variants already in `into`. The recursion goes as deep as the mappings both sides share, which
// is why the parse limits the nesting.
void deep_merge(SensorTree& into, const SensorTree& from) {
    for (auto it = from.begin(); it != from.end(); ++it) {
        auto found = into.find(it.key());
        if (found != into.end() && found->is_object() && it->is_object())
            deep_merge(*found, *it);
        else
            into[it.key()] = *it;
    }
}

// An empty list passes. A number written as 42.0 is parsed as floating point and fails.
bool is_integer_list(const SensorTree& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!e.is_number_integer()) return false;
    return true;
}

// Why a firmware variant cannot serve the lookups, or the empty text.
std::string variant_fault(const SensorTree& v) {
    if (!v.is_object()) return "not a mapping";
    auto version = v.find("version");
    if (version == v.end() || !version->is_string()) return "no version";
    try {
        // Comparing a version with itself converts every one of its parts.
        compareVersion(version->get<std::string>(), version->get<std::string>());
    } catch (const std::invalid_argument& e) {
        // A version text that cannot be converted costs this one variant, not the whole merge.
        return e.what();
    }
    auto prints = v.find("compatible_print_numbers");
    if (prints == v.end() || !is_integer_list(*prints))
        return "no list of compatible print numbers";
    auto url = v.find("url");
    if (url == v.end() || !url->is_string() || url->get<std::string>().empty()) return "no url";
    return {};
}

// Why a (merged) model record cannot serve the lookups, or the empty text.
std::string model_fault(const SensorTree& m) {
    // Run on the merged record, so fields the download left out may come from the earlier model.
    // An empty variants list passes, as in the built-in VCT-4; the entries themselves are left to
    // variant_fault().
    if (!m.is_object()) return "not a mapping";
    auto name = m.find("name");
    if (name == m.end() || !name->is_string()) return "no name";
    auto fw = m.find("firmware");
    if (fw == m.end() || !fw->is_object()) return "no firmware";
    auto number = fw->find("number");
    if (number == fw->end() || !number->is_number_integer()) return "no firmware number";
    auto variants = fw->find("variants");
    if (variants == fw->end() || !variants->is_array()) return "no list of firmware variants";
    return {};
}

}  // namespace

const SensorTree& vorn_sensors() {
    // Initialised on the first call, also when several threads make it at once; the reference
    // stays valid until the statics are destroyed at exit.
    static const SensorTree doc = parse_builtin();
    return doc;
}

SensorTree parse_sensor_list(std::string_view text) {
    constexpr int kMaxListDepth = 64;
    try {
        // The callback runs while the text is being read, so excessive nesting stops the parse
        // before a full tree exists. Its SensorListError is no parse_error and passes the handler
        // below unchanged. Returning true keeps every element.
        return SensorTree::parse(text.begin(), text.end(),
                                 [](int depth, SensorTree::parse_event_t, SensorTree&) {
                                     if (depth > kMaxListDepth)
                                         throw SensorListError("nested deeper than 64 levels");
                                     return true;
                                 });
    } catch (const SensorTree::parse_error& e) {
        // The parser's words without its tag and without the token it had
        // read (text of the server's, of any length and encoding).
        std::string why = e.what();
        // Cuts a leading tag such as "[json.exception.parse_error.101] ", closing bracket and
        // blank included.
        if (why.rfind("[json.exception.", 0) == 0) {
            const auto tag_end = why.find("] ");
            if (tag_end != std::string::npos) why.erase(0, tag_end + 2);
        }
        // From "invalid literal; last read: 'xq'; expected '}'" this leaves "invalid literal;
        // expected '}'". The search for the expected part runs from the end because the token may
        // contain the same words; the +1 takes the token's closing quote along. Without an
        // expected part everything from the token on goes.
        const auto token = why.find("; last read: '");
        if (token != std::string::npos) {
            const auto expected = why.rfind("'; expected ");
            why.erase(token, expected != std::string::npos && expected >= token
                                 ? expected + 1 - token
                                 : std::string::npos);
        }
        throw SensorListError(why);
    }
}

// The result points into `tree`, so it must not be used after the tree is changed or destroyed. An
// empty key sequence gives the tree itself. Array elements cannot be reached: a list on the way
// ends the walk with nullptr.
const SensorTree* nodeAt(const SensorTree& tree, const std::vector<std::string>& keys) {
    const SensorTree* node = &tree;
    for (const auto& key : keys) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(key);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

// "VTH-2.firmware.number" becomes three keys. An empty path becomes one empty key, not the root,
// and a key that contains a dot can be reached only through the overload that takes a key
// sequence.
const SensorTree* nodeAt(const SensorTree& tree, std::string_view dotted_path) {
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (true) {
        const auto dot = dotted_path.find('.', start);
        // Without a further dot the length is a huge number, which substr() cuts to the rest of
        // the text.
        keys.emplace_back(dotted_path.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return nodeAt(tree, keys);
}

// Each model is handled on its own: a dropped one adds its line and the loop goes on with the
// next.
std::vector<std::string> merge_models(SensorTree& tree, const SensorTree& models) {
    std::vector<std::string> problems;
    if (!models.is_object()) {
        problems.emplace_back("'models' of 'vorn-sensors.json' is not a mapping");
        return problems;
    }
    if (!tree.is_object()) tree = SensorTree::object();
    for (auto it = models.begin(); it != models.end(); ++it) {
        const std::string& key = it.key();
        if (!it->is_object()) {
            problems.push_back("model '" + key + "' in 'vorn-sensors.json' dropped: not a mapping");
            continue;
        }
        auto existing = tree.find(key);
        // All work is done on this copy, so a model that fails the check leaves the tree's earlier
        // record untouched.
        SensorTree merged =
            existing != tree.end() && existing->is_object() ? *existing : SensorTree::object();
        // Merged before it is checked, so a download that brings only a new description for VTH-2
        // passes with the name and firmware the tree already has.
        deep_merge(merged, *it);
        if (const std::string fault = model_fault(merged); !fault.empty()) {
            problems.push_back("model '" + key + "' in 'vorn-sensors.json' dropped: " + fault);
            continue;
        }
        // model_fault() has found both keys, so these lookups create nothing.
        SensorTree& variants = merged["firmware"]["variants"];
        SensorTree kept = SensorTree::array();
        std::size_t index = 0;
        for (const auto& v : variants) {
            // Counts from 1 and includes dropped variants, so the logged number is the position in
            // the merged list: with the second of three dropped, the line says 2.
            ++index;
            if (const std::string fault = variant_fault(v); !fault.empty())
                problems.push_back("model '" + key + "' in 'vorn-sensors.json': firmware variant " +
                                   std::to_string(index) + " dropped: " + fault);
            else
                kept.push_back(v);
        }
        // `variants` refers into `merged`, so the list must be put back before `merged` is moved
        // away. When every variant was dropped, the model stays with an empty list.
        variants = std::move(kept);
        // A known key keeps its place in the order and a new one goes to the end. An insertion may
        // move the tree's entries, so `existing` must not be used after it.
        tree[key] = std::move(merged);
    }
    return problems;
}

}  // namespace vornconfig
