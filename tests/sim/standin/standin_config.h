// The stand-in's sensor list: the JSON file named by VORNSIM_CONFIG, parsed
// into one entry per simulated HID device. The format is described in
// tests/sim/README.md.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornsim::standin {

/// A sensor list that cannot be used; what() says where and why.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The integer at `v` as T; `where` names it in the error when it is not an
/// integer or does not fit T.
template <typename T>
T json_integer(const nlohmann::ordered_json& v, const std::string& where) {
    if (!v.is_number_integer()) throw ConfigError(where + ": expected an integer");
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            throw ConfigError(where + ": " + std::to_string(u) + " is out of range");
        return static_cast<T>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 &&
         static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        throw ConfigError(where + ": " + std::to_string(i) + " is out of range");
    return static_cast<T>(i);
}

/// One simulated HID device as the file lists it.
struct SimEntry {
    // USB identity, as hid_enumerate reports it.
    std::string path;
    std::uint32_t serial = 0;  ///< bus serial; the USB serial-number string is its decimal text
    /// The USB serial-number string when it is not the decimal bus serial (a
    /// sensor taking another's port and string).
    std::optional<std::string> usb_serial;
    std::string product = "Tw4";
    std::string manufacturer = "Kiv";  // as the in-process SimBackend reports it
    std::uint16_t vendor_id = 0x0483;
    std::uint16_t product_id = 0xA364;
    std::uint16_t release_number = 0x0100;
    std::uint16_t usage_page = 0xFF00;
    std::uint16_t usage = 0x0001;
    int interface_number = 0;

    /// The entry object as written (profile keys included), for the profile
    /// mapping and for telling whether an entry changed between two reads.
    nlohmann::ordered_json json;
    /// json without "faults": an entry whose rest is unchanged keeps its sensor.
    std::string identity;
    /// The "faults" object (null when absent); applied to a running sensor.
    nlohmann::ordered_json faults;

    /// The USB serial-number string: "usb_serial", else the decimal serial.
    std::string serial_string() const { return usb_serial ? *usb_serial : std::to_string(serial); }
    /// True when the product string names the sensor's bootloader.
    bool is_bootloader() const;
};

/// Parses the whole file. Throws ConfigError for JSON syntax errors, a wrong
/// shape, unknown keys and duplicate paths, so a typo never goes unnoticed.
std::vector<SimEntry> parse_config(const std::string& text);

}  // namespace vornsim::standin
