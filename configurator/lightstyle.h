// The configurator's light style sheet, applied to the whole application at
// start. No rule sets a font, so fonts keep their point sizes (the firmware
// button reads pointSize() of the version label) and widgets that size their
// own font (the fitted-font label) keep what they set.
#pragma once

#include <QString>

namespace vornconfig {

const QString& light_style_sheet();

}  // namespace vornconfig
