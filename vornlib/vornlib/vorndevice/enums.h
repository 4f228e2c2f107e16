// Numbers a sensor reports, by name: the device class of the Discover answer
// and the status codes of the entries of the sensor's status-event buffer.
//
// Each enumeration is an `enum class` over int. A member compares equal to
// the plain integer of its value (`VornDeviceClass::Bootloader_1 == 1`), its
// decimal number is its text form (fmt and to_string), its name comes from
// enum_name().
//
// Lookup by number:
//  - toVornDeviceClass(nb) throws EnumLookupError for a number no member
//    has ("4 is not a valid VornDeviceClass"); findVornDeviceClass(nb) is the
//    non-throwing lookup beside it (nullopt), and vornDeviceClassName(nb)
//    gives the member's name or nullopt, so a log line never has to throw.
//  - toVornDeviceSensorStatus(nb) never fails: a number without a member
//    gives ErrorUnknown (255) — the result's value is 255, not nb.
//  - toVornDeviceSystemStatus(nb) never fails: a number without a member
//    gives Unknown (0).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vornlib/vornlib/vornlib.h"

namespace vornlib {

enum class VornDeviceClass : int { No = 0, Bootloader_1 = 1, Sensor_1 = 2, Hub_1 = 3 };

enum class VornDeviceSensorStatus : int {
    Unknown = 0,
    Init = 1,
    Warmup = 2,
    Ready = 3,
    Busy = 4,
    Closed = 5,
    Error = 10,
    ErrorNotReady = 11,
    ErrorI2C = 12,
    ErrorUART = 13,
    ErrorSPI = 14,
    ErrorUnknown = 255,
};

enum class VornDeviceSystemStatus : int { Unknown = 0, PowerUp = 1 };

/// A number that no member of an enumeration without fallback carries.
class EnumLookupError : public VornLibError {
  public:
    using VornLibError::VornLibError;
};

// --- names -----------------------------------------------------------------

/// The member's name ("Sensor_1"); "" for a value that is no member.
std::string_view enum_name(VornDeviceClass e) noexcept;
std::string_view enum_name(VornDeviceSensorStatus e) noexcept;
std::string_view enum_name(VornDeviceSystemStatus e) noexcept;

/// The enumeration's name ("VornDeviceClass").
std::string_view enum_type_name(VornDeviceClass) noexcept;
std::string_view enum_type_name(VornDeviceSensorStatus) noexcept;
std::string_view enum_type_name(VornDeviceSystemStatus) noexcept;

// --- lookup by number --------------------------------------------------------

/// Throws EnumLookupError "<nb> is not a valid VornDeviceClass".
VornDeviceClass toVornDeviceClass(long long nb);
/// The non-throwing lookup: nullopt when no member has the value.
std::optional<VornDeviceClass> findVornDeviceClass(long long nb) noexcept;
/// The member's name for a device-class number, nullopt when none has it.
std::optional<std::string> vornDeviceClassName(long long nb);

/// Never fails: unknown numbers give ErrorUnknown.
VornDeviceSensorStatus toVornDeviceSensorStatus(long long nb) noexcept;
std::optional<VornDeviceSensorStatus> findVornDeviceSensorStatus(long long nb) noexcept;
/// Never fails: unknown numbers give Unknown.
VornDeviceSystemStatus toVornDeviceSystemStatus(long long nb) noexcept;
std::optional<VornDeviceSystemStatus> findVornDeviceSystemStatus(long long nb) noexcept;

// --- lookup by name ----------------------------------------------------------

std::optional<VornDeviceClass> vornDeviceClassFromName(std::string_view name) noexcept;
std::optional<VornDeviceSensorStatus> vornDeviceSensorStatusFromName(
    std::string_view name) noexcept;
std::optional<VornDeviceSystemStatus> vornDeviceSystemStatusFromName(
    std::string_view name) noexcept;

// --- integer behaviour -------------------------------------------------------

template <typename E>
concept VornDeviceEnum = std::is_same_v<E, VornDeviceClass> ||
    std::is_same_v<E, VornDeviceSensorStatus> || std::is_same_v<E, VornDeviceSystemStatus>;

/// The member's number.
template <VornDeviceEnum E>
constexpr int enum_value(E e) noexcept {
    return static_cast<int>(e);
}

/// Members compare equal to plain integers (both orders, via C++20 rewriting).
/// One overload per enumeration rather than a template: clang 14 rejects the
/// template's signature when it deduces a plain integer for E, before it
/// looks at the constraint, in every int == enum-member comparison that
/// follows this header.
constexpr bool operator==(VornDeviceClass e, long long nb) noexcept {
    return static_cast<long long>(e) == nb;
}
constexpr bool operator==(VornDeviceSensorStatus e, long long nb) noexcept {
    return static_cast<long long>(e) == nb;
}
constexpr bool operator==(VornDeviceSystemStatus e, long long nb) noexcept {
    return static_cast<long long>(e) == nb;
}

/// Text form: the decimal number ("2" for Sensor_1).
template <VornDeviceEnum E>
std::string to_string(E e) {
    return std::to_string(static_cast<int>(e));
}

}  // namespace vornlib

/// fmt prints a member as its number, like its text form.
template <typename E>
requires vornlib::VornDeviceEnum<E>
struct fmt::formatter<E> : fmt::formatter<int> {
    template <typename Ctx>
    auto format(E e, Ctx& ctx) const {
        return fmt::formatter<int>::format(static_cast<int>(e), ctx);
    }
};
