// Random class-2 capability answers: a record or a decode failure.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

// Decodes the whole input as one answer and converts the resulting record to a value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto r =
            vornlib::VornProtocol::decode_device_class2(std::span<const std::uint8_t>(data, size));
        if (r.channels.size() != r.nb_of_channels) __builtin_trap();
        (void)r.to_value();
    } catch (const vornlib::VornLibError&) {
    }
    // Runs after a failed decode too; the size check keeps empty input from being read.
    if (size > 0) (void)vornlib::capability_display_accuracy(data[0]);
    return 0;
}
