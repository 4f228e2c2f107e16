// Limits the system sets the process.
#pragma once

#include <cstddef>
#include <optional>

namespace vornlimits {

/// How many descriptors (files, sockets, devices) the process may hold open
/// at once; none when the system sets no limit or does not say.
std::optional<std::size_t> openDescriptorLimit();

}  // namespace vornlimits
