// Opens a URL in the desktop's default browser. On Linux and the BSDs the
// desktop's opener (xdg-open) is started directly, without a shell, with the
// URL as its only argument; its outcome is not awaited.
#pragma once

#include <string>

namespace vornviewer::browser {

/// Starts the default browser on `url`. False when the opener could not be
/// started (the viewer ignores failures).
bool OpenURL(const std::string& url);

}  // namespace vornviewer::browser
