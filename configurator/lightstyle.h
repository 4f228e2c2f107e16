// The configurator's light style sheet, applied to the whole application at
// start. Lengths are in points, so the look follows the screen's density; no
// rule sets a font, so widgets that size their own font (the fitted-font
// label) and the fonts the windows read back (pointSize()) stay as set.
#pragma once

#include <QString>

namespace vornconfig {

const QString& light_style_sheet();

}  // namespace vornconfig
