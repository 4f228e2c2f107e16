/*
 * Maps device-class and status numbers to enum members and member names, and names back to
 * members, using one constexpr table per enumeration. The public functions pick a table and pass
 * it to a shared template that scans it front to back. They differ in how they treat a miss: the
 * class lookup throws, the two status lookups fall back to a fixed member, and the remaining
 * lookups report it as nullopt or empty text. The tables are constant, so calls share no mutable
 * state and may come in any order.
 */
#include "vornlib/vornlib/vorndevice/enums.h"

#include <array>
#include <utility>

namespace vornlib {
namespace {

// N is written out by hand for each table. Too many rows fail to compile, but too few leave
// value-initialised pairs at the end, with number 0 and an empty name, which byName would match
// for empty text. Change the count together with the rows.
template <typename E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

constexpr Table<VornDeviceClass, 4> kDeviceClass{{
    {VornDeviceClass::No, "No"},
    {VornDeviceClass::Bootloader_1, "Bootloader_1"},
    {VornDeviceClass::Sensor_1, "Sensor_1"},
    {VornDeviceClass::Hub_1, "Hub_1"},
}};

// The numbers have gaps, 5 to 10 and 14 to 255, so a member's position here is not its value and
// lookups must search rather than index.
constexpr Table<VornDeviceSensorStatus, 12> kSensorStatus{{
    {VornDeviceSensorStatus::Unknown, "Unknown"},
    {VornDeviceSensorStatus::Init, "Init"},
    {VornDeviceSensorStatus::Warmup, "Warmup"},
    {VornDeviceSensorStatus::Ready, "Ready"},
    {VornDeviceSensorStatus::Busy, "Busy"},
    {VornDeviceSensorStatus::Closed, "Closed"},
    {VornDeviceSensorStatus::Error, "Error"},
    {VornDeviceSensorStatus::ErrorNotReady, "ErrorNotReady"},
    {VornDeviceSensorStatus::ErrorI2C, "ErrorI2C"},
    {VornDeviceSensorStatus::ErrorUART, "ErrorUART"},
    {VornDeviceSensorStatus::ErrorSPI, "ErrorSPI"},
    {VornDeviceSensorStatus::ErrorUnknown, "ErrorUnknown"},
}};

constexpr Table<VornDeviceSystemStatus, 2> kSystemStatus{{
    {VornDeviceSystemStatus::Unknown, "Unknown"},
    {VornDeviceSystemStatus::PowerUp, "PowerUp"},
}};

template <typename E, std::size_t N>
std::optional<E> byNumber(const Table<E, N>& t, long long nb) noexcept {
    // The member is widened to long long instead of narrowing nb to int. A number such as
    // 4294967298 therefore matches nothing, where a narrowed copy could turn into 2.
    for (const auto& [e, n] : t)
        if (static_cast<long long>(e) == nb) return e;
    return std::nullopt;
}

template <typename E, std::size_t N>
std::optional<E> byName(const Table<E, N>& t, std::string_view name) noexcept {
    // The comparison is exact and case-sensitive: "Ready" matches, "ready" does not.
    for (const auto& [e, n] : t)
        if (n == name) return e;
    return std::nullopt;
}

template <typename E, std::size_t N>
std::string_view nameOf(const Table<E, N>& t, E e) noexcept {
    // The returned view points at a string literal, so it stays valid for the whole program. A
    // value cast from a number without a row ends the loop and yields an empty view.
    for (const auto& [m, n] : t)
        if (m == e) return n;
    return {};
}

}  // namespace

std::string_view enum_name(VornDeviceClass e) noexcept {
    return nameOf(kDeviceClass, e);
}
std::string_view enum_name(VornDeviceSensorStatus e) noexcept {
    return nameOf(kSensorStatus, e);
}
std::string_view enum_name(VornDeviceSystemStatus e) noexcept {
    return nameOf(kSystemStatus, e);
}

std::string_view enum_type_name(VornDeviceClass) noexcept {
    return "VornDeviceClass";
}
std::string_view enum_type_name(VornDeviceSensorStatus) noexcept {
    return "VornDeviceSensorStatus";
}
std::string_view enum_type_name(VornDeviceSystemStatus) noexcept {
    return "VornDeviceSystemStatus";
}

VornDeviceClass toVornDeviceClass(long long nb) {
    // Zero is a real member (No), so the test must be on the optional and not on the number.
    if (auto e = byNumber(kDeviceClass, nb)) return *e;
    throw EnumLookupError(std::to_string(nb) + " is not a valid VornDeviceClass");
}

std::optional<VornDeviceClass> findVornDeviceClass(long long nb) noexcept {
    return byNumber(kDeviceClass, nb);
}

// Copies the name into a string, which may allocate, so unlike the find functions this one is not
// noexcept.
std::optional<std::string> vornDeviceClassName(long long nb) {
    if (auto e = byNumber(kDeviceClass, nb)) return std::string(enum_name(*e));
    return std::nullopt;
}

VornDeviceSensorStatus toVornDeviceSensorStatus(long long nb) noexcept {
    // For example, 6 has no row and becomes ErrorUnknown. A device that really sends 255 gives the
    // same result; findVornDeviceSensorStatus tells the two apart, since it returns nullopt for 6.
    return byNumber(kSensorStatus, nb).value_or(VornDeviceSensorStatus::ErrorUnknown);
}

std::optional<VornDeviceSensorStatus> findVornDeviceSensorStatus(long long nb) noexcept {
    return byNumber(kSensorStatus, nb);
}

VornDeviceSystemStatus toVornDeviceSystemStatus(long long nb) noexcept {
    // The fallback is the same member that number 0 maps to, so use findVornDeviceSystemStatus
    // where an unlisted number must be noticed.
    return byNumber(kSystemStatus, nb).value_or(VornDeviceSystemStatus::Unknown);
}

std::optional<VornDeviceSystemStatus> findVornDeviceSystemStatus(long long nb) noexcept {
    return byNumber(kSystemStatus, nb);
}

std::optional<VornDeviceClass> vornDeviceClassFromName(std::string_view name) noexcept {
    return byName(kDeviceClass, name);
}
std::optional<VornDeviceSensorStatus> vornDeviceSensorStatusFromName(
    std::string_view name) noexcept {
    return byName(kSensorStatus, name);
}
std::optional<VornDeviceSystemStatus> vornDeviceSystemStatusFromName(
    std::string_view name) noexcept {
    return byName(kSystemStatus, name);
}

}  // namespace vornlib
