/*
 * Checks the environment for a display, then loads the tray module and runs it with the caller's
 * ready action.
 */
#include "viewer/tray.h"

#include <cstdlib>

#include "platform/tray/module.h"

#ifdef VORNVIEWER_XCB
#include "platform/tray/x11_tray.h"
#endif

namespace vornviewer::tray {
namespace {

#ifdef VORNVIEWER_XCB
using vorntray::x11TrayExists;
#endif

// A variable set to an empty string counts as no display.
bool haveDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

}  // namespace

const std::vector<std::uint8_t>& iconPng() {
    static const std::vector<std::uint8_t> png = {
#include "viewer/tray.png.inc"
    };
    return png;
}

bool Run(const ReadyAction& ready) {
    if (!haveDisplay()) return false;
#ifdef VORNVIEWER_XCB
    // On X11 without a notification area the Qt module is not even loaded.
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // With DISPLAY=:0 and WAYLAND_DISPLAY=wayland-0 both set, the X11 check is skipped.
    if (x && *x && !(w && *w) && !x11TrayExists()) return false;
#endif
    // A null function or a result of 0 becomes false.
    const vorntray::ModuleRunFn run = vorntray::loadModule();
    return run && run(&ready) != 0;
}

}  // namespace vornviewer::tray
