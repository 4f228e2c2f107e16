// Frame checksum of the bus: CRC-8/AUTOSAR (poly 0x2F, init 0xFF, xorout 0xFF).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "vornlib/vornlib/vornlib.h"

namespace vornlib {

/// Never instantiated: the register is a plain value the caller carries
/// between init(), update() and finalize().
struct VornCrc {
    /// Register after a good frame followed by its CRC byte (before finalize).
    static constexpr std::uint8_t Magic = 0x42;
    static const std::array<std::uint8_t, 256> _table;

    static constexpr std::uint8_t init() { return 0xFF; }
    static std::uint8_t update(std::uint8_t crc, std::span<const std::uint8_t> data);
    static std::uint8_t update(std::uint8_t crc, std::uint8_t value) { return _table[crc ^ value]; }
    /// Any number of parts, worked through in order; equal to one update over their concatenation.
    template <typename... Parts>
    static std::uint8_t update(std::uint8_t crc, const Parts&... parts)
        requires(sizeof...(Parts) != 1)
    {
        ((crc = update(crc, parts)), ...);
        return crc;
    }
    static constexpr std::uint8_t finalize(std::uint8_t crc) { return crc ^ 0xFF; }
    static std::uint8_t calc(std::span<const std::uint8_t> data) { return finalize(update(init(), data)); }
    static std::uint8_t calc(std::uint8_t value) { return finalize(update(init(), value)); }
    static Bytes calcb(std::span<const std::uint8_t> data) { return Bytes{calc(data)}; }
    static Bytes calcb(std::uint8_t value) { return Bytes{calc(value)}; }
};

}  // namespace vornlib
