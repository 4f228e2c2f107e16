// The configurator's HID adapter on a simulated device: made closed, as the
// main window makes its adapters, so every command opens it for its length.
#pragma once

#include <memory>
#include <string>

#include "tests/sim/sim_backend.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"

namespace vornsim {

inline std::shared_ptr<vornlib::ZezuVerAdapterHid> closedHidAdapter(
    const std::shared_ptr<SimBackend>& backend, const std::string& path) {
    vornlib::ZezuVerAdapterHid::Params params;
    params.path = path;
    params.do_not_open = true;
    params.backend = backend;
    return std::make_shared<vornlib::ZezuVerAdapterHid>(params);
}

}  // namespace vornsim
