// The program's build time, for "Built at" of --version.
#pragma once

namespace vornviewer {

/// UTC, ISO 8601 ("2026-12-19T04:57:26Z"); stamped when the program is linked
/// anew, in a source of its own that only the program links.
extern const char* const build_time;

}  // namespace vornviewer
