// The notification-area icon of the viewer. The icon itself is the platform
// layer's (platform/tray/tray.h): a module loaded only when a display
// (DISPLAY or WAYLAND_DISPLAY) is there, which makes a QApplication only when
// a notification area exists too. Without either the viewer makes no Qt GUI
// object at all and runs on without a tray.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/tray/tray.h"

namespace vornviewer::tray {

using vorntray::ReadyAction;
using vorntray::TrayIcon;

/// Runs the tray facility on the calling thread until Quit; `ready` runs on
/// it once the icon exists. Returns false at once, without any GUI object,
/// when there is no display, no notification area or no tray module.
bool Run(const ReadyAction& ready);

/// The built-in icon picture (PNG).
const std::vector<std::uint8_t>& iconPng();

}  // namespace vornviewer::tray
