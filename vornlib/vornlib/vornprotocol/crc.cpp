/*
 * Computes the CRC-16 bit by bit, without a table: update() feeds each byte to _update_one(), and
 * calcb() splits the reversed result of calc() into two bytes.
 */
#include "vornlib/vornlib/vornprotocol/crc.h"

namespace vornlib {

std::uint16_t Crc16::reflect(std::uint32_t data, unsigned len) {
    std::uint32_t result = data & 1u;
    for (unsigned i = 1; i < len; ++i) {
        data >>= 1;
        result = (result << 1) | (data & 1u);
    }
    return static_cast<std::uint16_t>(result & 0xFFFFu);
}

std::uint16_t Crc16::_update_one(std::uint16_t crc, unsigned c) {
    std::uint32_t reg = crc;
    // m walks from 0x01 to 0x80; the next shift gives 0x100, whose low eight bits are zero, and
    // ends the loop after eight rounds.
    for (unsigned m = 1; m & 0xFFu; m <<= 1) {
        bool feedback = (reg & 0x8000u) != 0;
        if (c & m) feedback = !feedback;
        reg <<= 1;
        if (feedback) reg ^= 0x8005u;
    }
    return static_cast<std::uint16_t>(reg & 0xFFFFu);
}

std::uint16_t Crc16::update(std::uint16_t crc, std::span<const std::uint8_t> data) {
    for (std::uint8_t b : data) crc = _update_one(crc, b);
    return crc;
}

Bytes Crc16::calcb(std::span<const std::uint8_t> data) {
    std::uint16_t v = calc(data);
    return Bytes{static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
}

}  // namespace vornlib
