// Lookups in a table of (member, name) pairs: the from_int and name of the
// protocol's integer enumerations. Internal to the protocol modules.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace vornlib::enum_table {

template <typename E, std::size_t N>
using Table = std::array<std::pair<E, std::string_view>, N>;

/// The name of the member whose value is `nb`; empty when none has it.
template <typename E, std::size_t N>
std::string_view nameIn(const Table<E, N>& members, int nb) {
    for (const auto& [value, name] : members)
        if (static_cast<int>(value) == nb) return name;
    return {};
}

/// The member whose value is `nb`; nullopt when none has it.
template <typename E, std::size_t N>
std::optional<E> fromIn(const Table<E, N>& members, int nb) {
    for (const auto& [value, name] : members)
        if (static_cast<int>(value) == nb) return value;
    return std::nullopt;
}

}  // namespace vornlib::enum_table
