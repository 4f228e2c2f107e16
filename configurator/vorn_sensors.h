// The sensor list: for every sensor model its name, channels and the firmware
// archives that can be installed on it. The configurator carries a built-in
// copy and merges the current list, downloaded at start, into it.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vornconfig {

/// A tree of mappings in the order of its source, so lookups that take "the
/// first match" are stable.
using SensorTree = nlohmann::ordered_json;

/// The maker's web server, without a trailing slash. Set at build time only
/// (the CMake option VORN_SENSORS_BASE_URL; empty: the built-in default),
/// in a small source of each program's own (configurator/site.cpp.in); the
/// remote list and the archive addresses of the built-in copy follow it.
extern const char* const VORN_SENSORS_SERVER;
/// The address of the current sensor list on that server.
extern const char* const VORN_SENSORS_REMOTE_FILE;
/// PEM text of one more trust anchor for that server, trusted beside the
/// system's roots (the CMake option VORN_SENSORS_CA_PEM); empty: the system's
/// roots alone.
extern const char* const VORN_SENSORS_CA_PEM;

/// The built-in copy: the whole document with "models", "modified" and
/// "version" (parsed once, on first use).
const SensorTree& vorn_sensors();

/// Why a downloaded list's text cannot be read ("parse error at line 1,
/// column 14: syntax error while parsing object key - invalid string:
/// ill-formed UTF-8 byte; expected string literal").
class SensorListError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A downloaded list's text parsed; SensorListError on text that is not JSON
/// (UTF-8 included) or that is nested deeper than any sensor list (64
/// levels), before anything walks it recursively.
SensorTree parse_sensor_list(std::string_view text);

/// The node at a dotted path ("VTH-2.firmware.number") or at a key sequence;
/// nullptr when a key is missing or a node on the way is not a mapping.
const SensorTree* nodeAt(const SensorTree& tree, std::string_view dotted_path);
const SensorTree* nodeAt(const SensorTree& tree, const std::vector<std::string>& keys);

/// Deep-merges a downloaded "models" mapping into `tree`: mappings are merged
/// key by key, any other value of the download replaces the tree's (a model's
/// variants list included), keys new to the tree are appended.
///
/// A downloaded model that, merged, lacks what the lookups need (a name, a
/// firmware mapping with an integer "number" and a "variants" list) is dropped
/// and the tree keeps its earlier model; a firmware variant without a valid
/// "version", a "compatible_print_numbers" list of integers or a "url" is
/// dropped from its list. Each drop gives one line of the result, for the log.
/// A `models` value that is not a mapping changes nothing and gives one line.
std::vector<std::string> merge_models(SensorTree& tree, const SensorTree& models);

}  // namespace vornconfig
