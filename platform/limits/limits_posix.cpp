// Linux and the BSDs: the soft RLIMIT_NOFILE, the one open() and accept() obey.
#include <sys/resource.h>

#include "platform/limits/limits.h"

namespace vornlimits {

std::optional<std::size_t> openDescriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(rl.rlim_cur);
}

}  // namespace vornlimits
