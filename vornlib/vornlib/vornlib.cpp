/*
 * Attaches the null handler to the library's logger exactly once, even when several threads call
 * concurrently.
 */
#include "vornlib/vornlib/vornlib.h"

#include <mutex>

#include "vornlib/vornlib/log.h"

namespace vornlib {

void ensure_package_loaded() {
    static std::once_flag once;
    // If the lambda throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        vornlog::getLogger("vornlib.vornlib").addHandler(std::make_shared<vornlog::NullHandler>());
    });
}

}  // namespace vornlib
