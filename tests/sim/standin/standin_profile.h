// From a sensor-list entry to the simulated sensor that answers its reports.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tests/sim/sim_core.h"
#include "tests/sim/standin/standin_config.h"
#include "vornlib/vornlib/vornlib.h"

namespace vornsim::standin {

/// What stands behind one simulated HID device: it takes the output reports a
/// program writes and gives the input reports the device sends back.
class Responder {
  public:
    virtual ~Responder() = default;
    /// One output report exactly as hid_write got it (report number first);
    /// the input reports it causes, in order, each with its delay (a busy
    /// sensor answers later).
    virtual std::vector<TimedReport> output_report(std::span<const std::uint8_t> report) = 0;
    /// Applies a changed "faults" object of the entry to the running sensor.
    virtual void set_faults(const nlohmann::ordered_json& faults) = 0;
};

/// Keys of an entry that describe the USB device, not the sensor profile.
const std::set<std::string>& usb_keys();

/// Throws ConfigError (with `where` in its text) when the entry's profile keys
/// or its faults cannot be mapped onto a simulated sensor.
void validate_profile(const SimEntry& entry, const std::string& where);

/// A freshly attached sensor for the entry (validated before).
std::unique_ptr<Responder> make_responder(const SimEntry& entry);

}  // namespace vornsim::standin
