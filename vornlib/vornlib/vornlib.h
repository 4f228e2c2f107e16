// The configurator's device library: version text, the byte type every layer
// uses, and the one exception base all library errors derive from.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornlib {

/// Version text of the device library (nothing in the programs reads it).
inline constexpr const char* kLibraryVersion = "0.6";

/// A byte sequence as frames, payloads and records carry it.
using Bytes = std::vector<std::uint8_t>;

/// Base of every exception the device library raises on purpose
/// (VornProtocolError, CrcError, DataError, ConfigError, LayoutError, ...).
/// what() carries exactly the message the raising code composed.
class VornLibError : public std::runtime_error {
public:
    explicit VornLibError(const std::string& message) : std::runtime_error(message) {}
};

/// A value does not fit the field of a fixed byte layout while packing, or
/// answer data do not have the length a fixed layout requires while unpacking.
class LayoutError : public VornLibError {
public:
    using VornLibError::VornLibError;
};

/// Loads the library package: gives the top logger "vornlib.vornlib" its
/// null handler. Every library module that logs calls it through its logger
/// accessor, so it runs once before any library code logs.
void ensure_package_loaded();

}  // namespace vornlib
