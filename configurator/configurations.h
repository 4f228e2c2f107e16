// Sensor password hash. A sensor never receives a password in clear: every
// configuration read or write that unlocks or protects a configuration sends
// this 10-byte hash, salted with the sensor's serial number.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vornlib/vornlib/vornlib.h"

namespace vornconfig {

/// A password as the windows hand it over: none, a text, or raw bytes.
/// Texts are hashed as their UTF-8 bytes, so a text and its UTF-8 bytes
/// give the same hash.
class Password {
  public:
    Password() = default;
    Password(std::nullopt_t) {}
    Password(const QString& text) : value_(text) {}
    Password(const char* text) : value_(QString::fromUtf8(text)) {}
    Password(const std::optional<QString>& text) {
        if (text) value_ = *text;
    }
    Password(const vornlib::Bytes& bytes) : value_(bytes) {}
    Password(const QByteArray& bytes) : value_(vornlib::Bytes(bytes.begin(), bytes.end())) {}

    bool is_none() const { return std::holds_alternative<std::monostate>(value_); }
    /// The bytes to hash. Throws std::invalid_argument for a text that has no
    /// UTF-8 form (a lone surrogate), as a strict encoder does.
    vornlib::Bytes bytes() const;

  private:
    std::variant<std::monostate, QString, vornlib::Bytes> value_;
};

/// Digest length of the sensor password hash.
inline constexpr std::size_t kPasswordHashSize = 10;

/// BLAKE2s with a 10-byte digest over the password bytes; salt: `serial` as
/// u32 little-endian in the first 4 of the 8 salt bytes, the rest zero; no key
/// and no personalisation. No password and an empty one give empty bytes.
/// A serial outside 0..4294967295 throws vornlib::LayoutError.
vornlib::Bytes create_password_hash(const Password& password, std::int64_t serial);

}  // namespace vornconfig
