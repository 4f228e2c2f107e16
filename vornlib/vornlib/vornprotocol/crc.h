// Record checksum of the configuration records: CRC-16/ARC (poly 0x8005
// reflected, init 0, no final xor), appended low byte first.
#pragma once

#include <cstdint>
#include <span>

#include "vornlib/vornlib/vornlib.h"

namespace vornlib {

/// Never instantiated. The register runs MSB first while the byte bits enter
/// LSB first, so between calls it holds the bit-reversed register of the
/// published algorithm; finalize() reverses it.
struct Crc16 {
    static constexpr std::uint16_t init() { return 0x0000; }
    /// Low `len` bits of `data` reversed, cut to 16 bits.
    static std::uint16_t reflect(std::uint32_t data, unsigned len = 16);
    static std::uint16_t _update_one(std::uint16_t crc, unsigned c);
    static std::uint16_t update(std::uint16_t crc, std::span<const std::uint8_t> data);
    static std::uint16_t update(std::uint16_t crc, unsigned value) { return _update_one(crc, value); }
    static std::uint16_t finalize(std::uint16_t crc) { return reflect(crc); }
    static std::uint16_t calc(std::span<const std::uint8_t> data) { return finalize(update(init(), data)); }
    static std::uint16_t calc(unsigned value) { return finalize(update(init(), value)); }
    /// calc() as two bytes, low byte first.
    static Bytes calcb(std::span<const std::uint8_t> data);
};

}  // namespace vornlib
