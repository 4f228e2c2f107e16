/*
 * Turns a password into a salted BLAKE2s digest: create_password_hash gets the raw bytes from
 * Password::bytes, fills a parameter block, then runs init, update and final in that order,
 * keeping nothing between calls.
 */
#include "configurator/configurations.h"

#include <blake2.h>

#include <QStringEncoder>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vornconfig {

vornlib::Bytes Password::bytes() const {
    if (const auto* b = std::get_if<vornlib::Bytes>(&value_)) return *b;
    if (const auto* t = std::get_if<QString>(&value_)) {
        // QString::toUtf8 would silently turn a lone surrogate into U+FFFD,
        // which hashes to a different password than the one typed; refuse it.
        QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        // Naming QByteArray matters: encode() returns a lazy proxy, and the conversion does the
        // encoding, so hasError() below has a result to report.
        QByteArray utf8 = encoder.encode(*t);
        if (encoder.hasError())
            throw std::invalid_argument("password text cannot be encoded as UTF-8");
        return vornlib::Bytes(utf8.begin(), utf8.end());
    }
    return {};
}

vornlib::Bytes create_password_hash(const Password& password, std::int64_t serial) {
    if (password.is_none()) return {};
    const vornlib::Bytes data = password.bytes();
    // Catches empty texts and byte arrays, which is_none() does not; the serial is not checked for
    // them.
    if (data.empty()) return {};
    if (serial < 0 || serial > 0xFFFFFFFFLL)
        throw vornlib::LayoutError("serial out of range for u32: " + std::to_string(serial));

    blake2s_param param;
    // The whole block feeds the initial state, so a stray byte in an unset field would change the
    // digest.
    std::memset(&param, 0, sizeof param);
    param.digest_length = kPasswordHashSize;
    param.key_length = 0;
    // Fanout 1 with depth 1 selects plain sequential hashing, not tree mode.
    param.fanout = 1;
    param.depth = 1;
    const auto s = static_cast<std::uint32_t>(serial);
    // Shifts keep the order independent of the host: 0x12345678 gives 78 56 34 12.
    param.salt[0] = static_cast<std::uint8_t>(s);
    param.salt[1] = static_cast<std::uint8_t>(s >> 8);
    param.salt[2] = static_cast<std::uint8_t>(s >> 16);
    param.salt[3] = static_cast<std::uint8_t>(s >> 24);

    blake2s_state state;
    vornlib::Bytes digest(kPasswordHashSize);
    if (blake2s_init_param(&state, &param) != 0 ||
        blake2s_update(&state, data.data(), data.size()) != 0 ||
        blake2s_final(&state, digest.data(), digest.size()) != 0)
        throw std::runtime_error("BLAKE2s failed");
    return digest;
}

}  // namespace vornconfig
