// Fuzz target: the DeviceUserConfig_2 decoder, straight (without the trailer check, so
// every byte reaches the parser) and through DeviceConfig::unpack. A record
// that decodes must pack, and pack(unpack(pack(x))) must equal pack(x).
#include <cstddef>
#include <cstdint>
#include <exception>

#include "vornlib/vornlib/formatter.h"
#include "vornlib/vornlib/vorndevice/config.h"

namespace {

vornlib::Bytes packOf(vornlib::DeviceUserConfig_2& r) {
    return r.pack();
}

void check(vornlib::DeviceUserConfig_2& rec) {
    (void)rec.to_text();
    (void)rec.to_representation();
    (void)rec.to_json();
    (void)vornlib::pretty(rec);
    const vornlib::Bytes once = packOf(rec);  // a decoded record always packs
    vornlib::DeviceUserConfig_2 again;
    again.unpack_from(once);
    if (packOf(again) != once) __builtin_trap();
    if (vornlib::DeviceConfig::unpack(once)->identification() != again.identification())
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    vornlib::DeviceUserConfig_2 rec;
    try {
        rec.unpack_from(bytes);
    } catch (const vornlib::DataError&) {
        return 0;
    } catch (const vornlib::ConfigError&) {
        return 0;
    } catch (const vornlib::TextDecodeError&) {
        return 0;
    }
    check(rec);
    try {
        (void)vornlib::DeviceConfig::unpack(bytes);
    } catch (const vornlib::VornLibError&) {
    }
    return 0;
}
