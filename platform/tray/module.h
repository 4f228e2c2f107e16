// Loading the tray module (tray.h) at run time.
#pragma once

#include "platform/tray/tray.h"

namespace vorntray {

/// Loads the tray module and gives its entry point. The module is looked for
/// beside the program (the build tree), then in the installed module
/// directory (../lib/vornviewer/ from the program); the first one that loads
/// decides. Null when none loads or it lacks the entry point. A loaded module
/// stays loaded: its threads may outlive the call.
ModuleRunFn loadModule();

}  // namespace vorntray
