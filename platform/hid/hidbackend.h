// The HID seam: everything above this header talks to USB HID devices through
// it. The production backend calls hidapi (hidraw); tests install a backend
// that serves simulated sensors. Strings are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornhid {

/// One HID interface as enumeration reports it (the fields hidapi reports).
struct DeviceInfo {
    std::string path;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::string serial_number;
    std::uint16_t release_number = 0;
    std::string manufacturer_string;
    std::string product_string;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    int interface_number = -1;
};

/// An open HID device. Destroying it closes the handle.
class Device {
public:
    virtual ~Device() = default;
    /// Writes one output report (first byte is the report number). Returns the
    /// number of bytes written, or -1 on failure (see error()).
    virtual int write(const std::uint8_t* data, std::size_t length) = 0;
    /// Reads one input report into `data`; waits at most `timeout_ms`
    /// milliseconds (-1 waits without end). Returns the number of bytes read,
    /// 0 on time-out, -1 on failure (see error()).
    virtual int read_timeout(std::uint8_t* data, std::size_t length, int timeout_ms) = 0;
    virtual std::optional<std::string> manufacturer_string() = 0;
    virtual std::optional<std::string> product_string() = 0;
    virtual std::optional<std::string> serial_number_string() = 0;
    /// Text of the last failure on this device.
    virtual std::string error() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    /// All devices with this vendor and product id (0 matches any).
    virtual std::vector<DeviceInfo> enumerate(std::uint16_t vendor_id, std::uint16_t product_id) = 0;
    /// Opens by path; nullptr on failure (see error()).
    virtual std::unique_ptr<Device> open_path(const std::string& path) = 0;
    /// Opens the first device with these ids (and serial number, when given).
    virtual std::unique_ptr<Device> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                         const std::optional<std::string>& serial) = 0;
    /// Text of the last failure not tied to an open device.
    virtual std::string error() = 0;
};

/// The hidapi backend (one instance per process).
std::shared_ptr<Backend> hidapiBackend();

/// The backend in force: hidapi unless a test installed another.
std::shared_ptr<Backend> currentBackend();
/// Installs `backend` as the one in force (nullptr restores hidapi);
/// returns the previous one. For tests.
std::shared_ptr<Backend> setCurrentBackend(std::shared_ptr<Backend> backend);

/// USB identity of the sensors.
inline constexpr std::uint16_t kVendorId = 0x0483;
inline constexpr std::uint16_t kProductId = 0xA364;

}  // namespace vornhid
