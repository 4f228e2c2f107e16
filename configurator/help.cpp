/*
 * Fills the help dialog once, in the constructor: the form is set up, the translated Markdown
 * receives the years and the version, and the text edit renders the result. The version text comes
 * from the static _get_version pair, where the overload without arguments passes the program's own
 * version to the one that shortens it.
 */
#include "configurator/help.h"

#include <QIcon>
#include <QTextEdit>

#include "configurator/resources.h"
#include "configurator/trtext.h"
#include "configurator/version.h"
#include "ui_help.h"

namespace {
// Fixed on purpose: the range names the years the tool was made in.
const QString kYears = QStringLiteral("2021-2024");
}  // namespace

// Built without a parent, so no Qt parent deletes it.
Help::Help() : QDialog(nullptr), ui(std::make_unique<Ui_Help>()) {
    ui->setupUi(this);
    setWindowIcon(app_icon());
    setWindowTitle(tr("Kiv VornConfigurator - Help"));
    // Translated first, filled afterwards: a translation keeps both "{}".
    const QString text =
        tr("# Vorn-Configurator\n"
           "*{} Kiv, Version: {}*\n"
           "\n"
           "This tool lets you configure the following properties of your Vorn-Sensor:\n"
           "\n"
           "*Sensor*\n"
           "\n"
           "- Name\n"
           "- Operator name\n"
           "- Password\n"
           "\n"
           "Once a password is set, the settings can only be read or written when the "
           "password matches. A blank password switches the protection off again.\n"
           "\n"
           "*Channel*\n"
           "\n"
           "- Short name (shown for example on the display of the Kiv DL-8 data logger)\n"
           "- Name\n"
           "- Unit\n"
           "- Display precision settings\n"
           "- Simple data conversion with gain and offset: ƒᵪ = a×x + b\n"
           "\n"
           "A channel configuration is either *active* (its values replace the defaults) "
           "or *inactive* (stored on the sensor but not used). Selecting *Clear* deletes "
           "it.\n");
    ui->textEdit->setMarkdown(trtext::fill(text, {kYears, _get_version()}));
}

// Defaulted here because Ui_Help is complete only in this file; unique_ptr needs the full type to
// delete it.
Help::~Help() = default;

QString Help::_get_version() {
    return _get_version(version::VERSION);
}

QString Help::_get_version(const QString& v) {
    // split() gives at least one part even for an empty text, so constLast() has something to
    // read.
    const QString three = version::format_version(3, v);
    // Only the last part decides: "2.0.3" stays whole although its middle part is 0.
    if (three.split(u'.').constLast() == u"0") return version::format_version(2, v);
    return three;
}
