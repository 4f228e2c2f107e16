// Whether an X11 notification area is running: it owns the selection
// _NET_SYSTEM_TRAY_S<screen>. Include only where xcb is linked.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace vorntray {

inline bool x11TrayExists() {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return false;
    }
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    auto cookie = xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.c_str());
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, cookie, nullptr);
    bool owned = false;
    if (atom && atom->atom != XCB_ATOM_NONE) {
        auto oc = xcb_get_selection_owner(c, atom->atom);
        if (auto* owner = xcb_get_selection_owner_reply(c, oc, nullptr)) {
            owned = owner->owner != XCB_WINDOW_NONE;
            std::free(owner);
        }
    }
    std::free(atom);
    xcb_disconnect(c);
    return owned;
}

}  // namespace vorntray
