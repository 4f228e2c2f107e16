// The notification-area icon of the viewer, behind a small interface. The Qt
// implementation is a separate module (libvorntray_qt.so) that is loaded only
// when a display (DISPLAY or WAYLAND_DISPLAY) is there; it makes a
// QApplication only when a notification area exists too. Without either the
// viewer makes no Qt GUI object at all and runs on without a tray.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vornviewer::tray {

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
    /// Ends the tray facility: the icon goes, Run returns. Any thread.
    virtual void Quit() = 0;
};

using ReadyAction = std::function<void(TrayIcon&)>;

/// Runs the tray facility on the calling thread until Quit; `ready` runs on
/// it once the icon exists. Returns false at once, without any GUI object,
/// when there is no display, no notification area or no tray module.
bool Run(const ReadyAction& ready);

/// The built-in icon picture (PNG).
const std::vector<std::uint8_t>& iconPng();

/// Entry point of the tray module: runs the tray and returns 1, or returns 0
/// at once when no notification area exists.
using ModuleRunFn = int (*)(const ReadyAction* ready);
inline constexpr const char* kModuleRunSymbol = "vornviewer_tray_run";
inline constexpr const char* kModuleFile = "libvorntray_qt.so";

}  // namespace vornviewer::tray
