// Compiled-in resources of the configurator: the icons under ":/" and the
// German catalogue under ":/i18n/". They live in a static library, so the
// linker keeps them only when start-up registers them explicitly.
#pragma once

class QIcon;

// Registers the icons, then the catalogue. Call it once in main() before the
// application object is made; further calls do nothing. The resources stay
// registered until the process ends.
void init_resources();

// The application icon ":/icon.png", every window's icon. Read and decoded on
// the first call (GUI thread, once the application object exists); each
// window's icon is a copy that shares the decoded image.
const QIcon& app_icon();
