/*
 * Passes each show or hide to the platform, then records it in a flag that decides the next
 * toggle.
 */
#include "viewer/w32console/w32console.h"

#include <atomic>

namespace vornviewer::w32console {
namespace {
std::atomic<bool> hidden{false};
constexpr int kSwHide = 0;
constexpr int kSwShow = 5;
}  // namespace

void HideConsoleWindow() {
    detail::showConsole(kSwHide);
    hidden = true;
}

void ShowConsoleWindow() {
    detail::showConsole(kSwShow);
    hidden = false;
}

void ToggleConsoleWindow() {
    // The flag starts false, so a toggle before any other call hides the window.
    if (hidden)
        ShowConsoleWindow();
    else
        HideConsoleWindow();
}

bool ConsoleHidden() {
    return hidden;
}

}  // namespace vornviewer::w32console
