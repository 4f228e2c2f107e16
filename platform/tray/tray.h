// The notification-area icon, as the program sees it: an icon with a menu
// whose clicks the program waits for. Its implementation is a module of its
// own (tray_qt.cpp) that the program loads only when a desktop is there, so
// a program without one never maps the GUI libraries (module.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorntray {

class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    /// The icon picture (PNG bytes).
    virtual void SetIcon(const std::vector<std::uint8_t>& png) = 0;
    virtual void SetTooltip(const std::string& text) = 0;
    /// Adds a menu item; returns its id, which WaitClick reports.
    virtual int AddMenuItem(const std::string& title, const std::string& tooltip) = 0;
    virtual void AddSeparator() = 0;
    /// Waits for the next click and gives its item id; -1 once the tray has ended.
    virtual int WaitClick() = 0;
    /// Ends the tray facility: the icon goes, the module's run returns. Any thread.
    virtual void Quit() = 0;
};

using ReadyAction = std::function<void(TrayIcon&)>;

/// Entry point of the tray module: runs the tray on the calling thread until
/// Quit, calling `ready` once the icon exists, and returns 1; returns 0 at
/// once when no notification area exists.
using ModuleRunFn = int (*)(const ReadyAction* ready);
inline constexpr const char* kModuleRunSymbol = "vornviewer_tray_run";

}  // namespace vorntray
