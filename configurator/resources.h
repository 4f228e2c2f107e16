// Compiled-in resources of the configurator: the icons under ":/" and the
// German catalogue under ":/i18n/". They live in a static library, so the
// linker keeps them only when start-up registers them explicitly.
#pragma once

class QIcon;

// Registers the icons, then the catalogue. Call it once in main() before the
// application object is made; further calls do nothing. The resources stay
// registered until the process ends.
void init_resources();

// Starts reading and decoding ":/icon.png" on a worker thread, so that the
// main window's construction need not wait for it; further calls do nothing.
// Call it once the application object exists.
void prefetch_app_icon();

// The application icon ":/icon.png", every window's icon. Made on the first
// call (GUI thread, once the application object exists) from the prefetched
// image, waiting for the worker if it is still decoding, or decoded there
// and then without a prefetch; each window's icon is a copy that shares the
// decoded image.
const QIcon& app_icon();
