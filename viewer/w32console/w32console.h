// The console window of the viewer. On Windows the viewer hides its console
// window at start and the tray's "Toggle Log Window" shows and hides it again
// (GetConsoleWindow, ShowWindow with 0 = hide and 5 = show). Everywhere else
// there is no such window and the platform calls do nothing; the flag still
// follows the calls. No call reports an error.
#pragma once

namespace vornviewer::w32console {

/// Hides the console window and marks it hidden.
void HideConsoleWindow();
/// Shows the console window and clears the mark.
void ShowConsoleWindow();
/// Shows the window when it is marked hidden, otherwise hides it.
void ToggleConsoleWindow();
/// Whether the program has hidden the window.
bool ConsoleHidden();

namespace detail {
/// The platform's ShowWindow on the process's console window (0 hide, 5 show).
void showConsole(int cmd);
}  // namespace detail

}  // namespace vornviewer::w32console
