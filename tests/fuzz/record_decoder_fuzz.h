// Shared body of the record-decoder fuzz targets: the type's own decoder,
// straight (without the trailer check, so every byte reaches the parser), and
// DeviceConfig::unpack. A record that decodes must pack, and
// pack(unpack(pack(x))) must equal pack(x).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vornlib/vornlib/formatter.h"
#include "vornlib/vornlib/vorndevice/config.h"

namespace fuzzrec {

template <typename Record, typename PackFn>
void checkDecoded(Record& rec, PackFn packOf) {
    (void)rec.to_text();
    (void)rec.to_representation();
    (void)rec.to_json();
    (void)vornlib::pretty(rec);
    const vornlib::Bytes once = packOf(rec);  // a decoded record always packs
    Record again;
    again.unpack_from(once);
    if (packOf(again) != once) __builtin_trap();
    if (vornlib::DeviceConfig::unpack(once)->identification() != again.identification())
        __builtin_trap();
}

template <typename Record, typename PackFn>
int fuzzRecord(const std::uint8_t* data, std::size_t size, PackFn packOf) {
    const std::span<const std::uint8_t> bytes(data, size);
    Record rec;
    try {
        rec.unpack_from(bytes);
    } catch (const vornlib::DataError&) {
        return 0;
    } catch (const vornlib::ConfigError&) {
        return 0;
    } catch (const vornlib::TextDecodeError&) {
        return 0;
    }
    checkDecoded(rec, packOf);
    try {
        (void)vornlib::DeviceConfig::unpack(bytes);
    } catch (const vornlib::VornLibError&) {
    }
    return 0;
}

}  // namespace fuzzrec
