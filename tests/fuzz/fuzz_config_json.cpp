// Fuzz target: the JSON import of the calibration record (and the JSON
// reader under it). Import never crashes; a text the reader accepts writes
// back to a text it reads again to the same value; an import that
// completes leaves a record whose export imports to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vornlib/vornlib/json.h"
#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/vorndevice/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        // Import warnings are expected by the thousand; keep them off stderr.
        vornlib::config_logger().setPropagate(false);
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    vornlib::Value parsed;
    try {
        parsed = vornlib::json_loads(text);
    } catch (const vornlib::JsonError&) {
        return 0;
    }
    const std::string written = vornlib::json_dumps(parsed);
    if (vornlib::json_dumps(vornlib::json_loads(written)) != written) __builtin_trap();

    vornlib::DeviceCalibrationConfig_1 rec;
    try {
        rec.from_json(parsed);
    } catch (const vornlib::VornLibError&) {
        return 0;  // the final pack refused the imported fields, or js has no members
    }
    const std::string exported = rec.to_json();
    vornlib::DeviceCalibrationConfig_1 back;
    back.from_json(std::string_view(exported));
    if (back.to_json() != exported) __builtin_trap();
    if (back._raw != rec._raw || back._s_offset != rec._s_offset) __builtin_trap();
    return 0;
}
