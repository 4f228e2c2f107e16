// No console window off Windows: the calls only keep the flag.

#include "viewer/w32console/w32console.h"

namespace vornviewer::w32console {
namespace detail {
void showConsole(int) {}
}  // namespace detail
}  // namespace vornviewer::w32console
