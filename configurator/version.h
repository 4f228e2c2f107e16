// The program's version text and its displayed forms.
#pragma once

#include <QString>
#include <optional>

namespace version {

// The generated version text of the build, "0.0.0" when the build has none.
extern const QString VERSION;

// Rewrites the version text `v` (default VERSION) into `comp` dotted parts
// (all of its parts when `comp` is absent or 0). One leading lower-case "v"
// is dropped; the text is split at every "." and "-"; a part that is not a
// whole number, and a missing part, becomes "0"; a negative `comp` gives the
// empty text and an empty `v` gives "0".
QString format_version(std::optional<int> comp = std::nullopt,
                       const std::optional<QString>& v = std::nullopt);

}  // namespace version
