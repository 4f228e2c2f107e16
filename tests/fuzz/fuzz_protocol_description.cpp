// Random joined Description answers: a record or a decode failure.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto d =
            vornlib::VornProtocol::decode_description(std::span<const std::uint8_t>(data, size));
        (void)d.to_value();
    } catch (const vornlib::VornLibError&) {
        // LayoutError or TextDecodeError: the answer is malformed.
    }
    return 0;
}
