// Random Eventbuffer answers: events or a decode failure.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    // 2024-01-02 03:04:05 as the answer's local time.
    constexpr std::int64_t now = 1704164645LL * 1000000;
    try {
        const auto [events, rem] = vornlib::VornProtocol::decode_status_events(
            std::span<const std::uint8_t>(data, size), now);
        if (rem < 0 || rem > 255) __builtin_trap();
        vornlib::StatusEvents{events}.to_value();
    } catch (const vornlib::VornLibError&) {
    }
    return 0;
}
