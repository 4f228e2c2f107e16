// A tray module that shows no icon: its entry point tells whether it was
// handed a ready action.
#include "platform/tray/tray.h"

extern "C" __attribute__((visibility("default"))) int vornviewer_tray_run(
    const vorntray::ReadyAction* ready) {
    return ready ? 2 : 3;
}
