// Random response frames through the frame checks: an error map or a clean
// result, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int addr = data[0];
    const int seq = data[1] & 3;
    const auto c = vornlib::VornProtocol::check_frame(
        addr, seq, std::span<const std::uint8_t>(data + 2, size - 2));
    // A frame that passes every check has a header and a CRC byte.
    if (!c.error && size - 2 < 1) __builtin_trap();
    if (c.status > 31) __builtin_trap();
    vornlib::VornProtocolRsp rsp(c.status, c.data, c.error);
    (void)rsp.str();
    (void)rsp.error_str();
    return 0;
}
