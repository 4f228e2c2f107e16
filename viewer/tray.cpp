#include "viewer/tray.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#ifdef VORNVIEWER_XCB
#include "platform/tray/x11_tray.h"
#endif

namespace vornviewer::tray {
namespace {

#ifdef VORNVIEWER_XCB
using vorntray::x11TrayExists;
#endif

bool haveDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

std::string exeDir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string p(buf, static_cast<std::size_t>(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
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
    if (x && *x && !(w && *w) && !x11TrayExists()) return false;
#endif
    std::string dir = exeDir();
    // Beside the program (build tree), then the installed module directory.
    for (const std::string& candidate :
         {dir + "/" + kModuleFile, dir + "/../lib/vornviewer/" + kModuleFile}) {
        void* h = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) continue;
        auto run = reinterpret_cast<ModuleRunFn>(::dlsym(h, kModuleRunSymbol));
        if (!run) return false;
        // The module stays loaded: Qt's threads may outlive the call.
        return run(&ready) != 0;
    }
    return false;
}

}  // namespace vornviewer::tray
