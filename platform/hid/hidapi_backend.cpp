// hidapi (hidraw) behind the HID seam.
#include <hidapi/hidapi.h>

#include <cwchar>
#include <mutex>

#include "platform/hid/hidbackend.h"
#include "platform/hid/widetext.h"

namespace vornhid {
namespace {

std::string toUtf8(const wchar_t* w) { return wideToUtf8(w); }
std::wstring fromUtf8(const std::string& s) { return utf8ToWide(s); }

// A null `dev` asks hidapi for the last error not tied to an open device, which is how
// HidapiBackend::error() uses it.
std::string errorText(hid_device* dev) {
    const wchar_t* e = hid_error(dev);
    return e ? toUtf8(e) : std::string("unknown error");
}

// Owns `dev_` and closes it on destruction. Both open calls test for null first, so a device
// object always has a handle.
class HidapiDevice final : public Device {
public:
    explicit HidapiDevice(hid_device* dev) : dev_(dev) {}
    ~HidapiDevice() override { hid_close(dev_); }
    int write(const std::uint8_t* data, std::size_t length) override { return hid_write(dev_, data, length); }
    int read_timeout(std::uint8_t* data, std::size_t length, int timeout_ms) override {
        return hid_read_timeout(dev_, data, length, timeout_ms);
    }
    std::optional<std::string> manufacturer_string() override {
        return str(hid_get_manufacturer_string);
    }
    std::optional<std::string> product_string() override { return str(hid_get_product_string); }
    std::optional<std::string> serial_number_string() override {
        return str(hid_get_serial_number_string);
    }
    std::string error() override { return errorText(dev_); }

private:
    // Serves the three getters, which share one signature. A failed call gives nullopt, which
    // keeps it apart from a string that is present but empty.
    template <typename F>
    std::optional<std::string> str(F f) {
        wchar_t buf[256] = {};
        // The limit of 255 leaves the last of the 256 zeroed cells alone, so toUtf8() always meets
        // a terminator.
        if (f(dev_, buf, 255) != 0) return std::nullopt;
        return toUtf8(buf);
    }
    hid_device* dev_;
};

class HidapiBackend final : public Backend {
public:
    HidapiBackend() { hid_init(); }
    ~HidapiBackend() override { hid_exit(); }
    std::vector<DeviceInfo> enumerate(std::uint16_t vid, std::uint16_t pid) override {
        std::vector<DeviceInfo> out;
        // Null when nothing matches or the call fails; the loop is then skipped and the result is
        // empty in both cases.
        hid_device_info* head = hid_enumerate(vid, pid);
        for (auto* d = head; d; d = d->next) {
            DeviceInfo info;
            // A std::string must not be built from a null pointer; the wide strings below need no
            // such test because wideToUtf8() turns null into "".
            info.path = d->path ? d->path : "";
            info.vendor_id = d->vendor_id;
            info.product_id = d->product_id;
            info.serial_number = toUtf8(d->serial_number);
            info.release_number = d->release_number;
            info.manufacturer_string = toUtf8(d->manufacturer_string);
            info.product_string = toUtf8(d->product_string);
            info.usage_page = d->usage_page;
            info.usage = d->usage;
            info.interface_number = d->interface_number;
            out.push_back(std::move(info));
        }
        // Frees the nodes and their strings, which is possible here because `out` holds copies.
        hid_free_enumeration(head);
        return out;
    }
    std::unique_ptr<Device> open_path(const std::string& path) override {
        hid_device* dev = hid_open_path(path.c_str());
        if (!dev) return nullptr;
        return std::make_unique<HidapiDevice>(dev);
    }
    std::unique_ptr<Device> open(std::uint16_t vid, std::uint16_t pid,
                                 const std::optional<std::string>& serial) override {
        // Declared outside the `if` so that the text outlives the hid_open() call that reads it.
        // Without a serial number hidapi gets null and takes the first device with these ids.
        std::wstring ws;
        if (serial) ws = fromUtf8(*serial);
        hid_device* dev = hid_open(vid, pid, serial ? ws.c_str() : nullptr);
        if (!dev) return nullptr;
        return std::make_unique<HidapiDevice>(dev);
    }
    std::string error() override { return errorText(nullptr); }
};

std::mutex& backendMutex() {
    static std::mutex m;
    return m;
}
// Empty means that hidapi is in force. Callers hold backendMutex() while they use the reference.
std::shared_ptr<Backend>& installed() {
    static std::shared_ptr<Backend> b;
    return b;
}

}  // namespace

std::shared_ptr<Backend> hidapiBackend() {
    static std::shared_ptr<Backend> b = std::make_shared<HidapiBackend>();
    return b;
}

std::shared_ptr<Backend> currentBackend() {
    std::lock_guard lock(backendMutex());
    if (installed()) return installed();
    // Runs with the mutex held, so hidapiBackend() must not take it itself.
    return hidapiBackend();
}

std::shared_ptr<Backend> setCurrentBackend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(backendMutex());
    // Copied before the slot is overwritten. It is null when hidapi was in force, and handing that
    // null back restores hidapi.
    auto prev = installed();
    installed() = std::move(backend);
    return prev ? prev : nullptr;
}

}  // namespace vornhid
