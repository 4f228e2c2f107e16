// Sensor-list lookups, firmware version comparison and the measured-value
// window's timing helpers. Plain functions without state.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornconfig {

using SensorTree = nlohmann::ordered_json;

/// The dotted path of the first item (depth first, in each mapping's own key
/// order, an item before its children) whose key path ends in `search_path`
/// ("*" matches any key) and whose value equals `value`, cut after the key
/// that agreed with the first search key; none when nothing matches. Only
/// mappings are searched into, never lists. A text path is split at ".".
std::optional<std::string> getPath(const SensorTree& nested_dict, std::string_view search_path,
                                   const SensorTree& value);
std::optional<std::string> getPath(const SensorTree& nested_dict,
                                   const std::vector<std::string>& search_path,
                                   const SensorTree& value);

/// The node of `b` at the path getPath finds, or nullptr. With
/// "*.firmware.number" and a software number: that model's record. The
/// pointer refers into `b` and stays valid while `b` is not changed.
const SensorTree* getNode(const SensorTree& b, std::string_view search_path,
                          const SensorTree& value);
const SensorTree* getNode(const SensorTree& b, const std::vector<std::string>& search_path,
                          const SensorTree& value);

/// 1 when version `a` is higher than `b`, -1 when lower, 0 when equal. Parts
/// compare as integers ("0.10" above "0.9", "0.07" equal to "0.7"); when all
/// common parts agree the text with more parts is higher ("0.7.0" above
/// "0.7"). A common part that is no integer throws std::invalid_argument
/// "invalid version: '<text>'".
int compareVersion(std::string_view a, std::string_view b);

/// Of the variants whose "compatible_print_numbers" hold `print_nb`, the one
/// with the highest "version" (the first listed among equals), when it is
/// higher than `cur_version`; otherwise nullptr. The result points into
/// `versions`. Throws nlohmann::json::exception for a variant without the
/// keys, std::invalid_argument for an invalid version.
const SensorTree* findNewVersion(const SensorTree& versions, std::string_view cur_version,
                                 std::int64_t print_nb);

/// Length of one measuring cycle with a margin: 1 s up to 1000 ms, else
/// t * 0.001 * 1.1 seconds to the nearest microsecond.
std::chrono::microseconds roundUpConversionTime(long long t);

/// "59s", "1min", "1min 6s", "60min" (minutes are not carried into hours).
std::string timeDeltaToStr(std::chrono::microseconds t);

}  // namespace vornconfig
