// Opens a URL in the desktop's default browser, without a shell: the URL
// reaches the opener as one argument word, whatever characters it holds. The
// opener's outcome is not awaited and its output does not reach the console.
#pragma once

#include <string>

namespace vornbrowser {

/// Starts the default browser on `url`. False when the opener could not be
/// started.
bool OpenURL(const std::string& url);

}  // namespace vornbrowser
