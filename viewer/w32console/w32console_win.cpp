// Windows: the process's console window through the Win32 API.
#include <windows.h>

#include "viewer/w32console/w32console.h"

namespace vornviewer::w32console {
namespace detail {
void showConsole(int cmd) {
    HWND w = GetConsoleWindow();
    if (w) ShowWindow(w, cmd);
}
}  // namespace detail
}  // namespace vornviewer::w32console
