// Little-endian fields and bare answers, as the simulated sensor's command
// layers (sim_commands, sim_bootloader, sim_profile) build and read them.
#pragma once

#include <cstdint>
#include <span>

#include "tests/sim/sim_core.h"

namespace vornsim::wire {

// Bus statuses, as the sensor firmware has them.
constexpr std::uint8_t kBusOk = 0;
constexpr std::uint8_t kBusNotReady = 5;
constexpr std::uint8_t kCmdError = 13;
constexpr std::uint8_t kPkgError = 14;

inline void put_u16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

/// The field at `at`; the caller has checked the length.
inline std::uint16_t get_u16(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

inline std::uint32_t get_u32(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
           (static_cast<std::uint32_t>(d[at + 2]) << 16) |
           (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

/// An answer with the bus status `status` and no data.
inline Answer bus(std::uint8_t status) {
    Answer a;
    a.status = status;
    return a;
}

}  // namespace vornsim::wire
