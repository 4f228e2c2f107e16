// The process's standard output and standard error, written unbuffered.
// One call hands its whole text to the system at once, so a line written by
// one thread is never split by another's; a write the system takes only in
// part goes on with the rest. Failures are dropped silently: a console that
// went away must not take the program down.
#pragma once

#include <string_view>

namespace vornconsole {

/// Writes `text` to standard output.
void writeStdout(std::string_view text);
/// Writes `text` to standard error.
void writeStderr(std::string_view text);

}  // namespace vornconsole
