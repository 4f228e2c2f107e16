// Linux and the BSDs: dlopen of libvorntray_qt.so next to /proc/self/exe.
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "platform/tray/module.h"

namespace vorntray {
namespace {

constexpr const char* kModuleFile = "libvorntray_qt.so";

std::string exeDir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    const std::string p(buf, static_cast<std::size_t>(n));
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace

ModuleRunFn loadModule() {
    const std::string dir = exeDir();
    for (const std::string& candidate :
         {dir + "/" + kModuleFile, dir + "/../lib/vornviewer/" + kModuleFile}) {
        void* h = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) continue;
        return reinterpret_cast<ModuleRunFn>(::dlsym(h, kModuleRunSymbol));
    }
    return nullptr;
}

}  // namespace vorntray
