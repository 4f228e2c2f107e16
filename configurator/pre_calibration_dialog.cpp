/*
 * Builds a notice that names the active channels and explains how to deactivate them. The
 * constructor does all the work, joining the channel numbers and putting them into the translated
 * text. A changed set of channels therefore needs a new dialog.
 */
#include "configurator/pre_calibration_dialog.h"

#include <QIcon>
#include <QStringList>

#include "configurator/resources.h"
#include "configurator/trtext.h"
#include "ui_pre_calibration_dialog.h"

PreCalibrationDialog::PreCalibrationDialog(QWidget* parent, const std::vector<int>& activeConfigs)
    : QDialog(parent), ui(std::make_unique<Ui_PreCalibrationDialog>()) {
    ui->setupUi(this);
    setWindowIcon(app_icon());
    setWindowTitle(tr("Kiv VornConfigurator - Calibration"));
    QStringList channels;
    for (int nb : activeConfigs) channels << QString::number(nb);
    // QLabel's automatic detection recognises HTML but not Markdown, so without this the asterisks
    // would show as typed.
    ui->label->setTextFormat(Qt::MarkdownText);
    // Translated first, filled afterwards: a translation keeps the "{}".
    const QString text =
        tr("**Calibration can not be performed if a channel configuration is active.**\n"
           "\n"
           "Currently the configuration is active on channel **{}**. Perform the following\n"
           "steps to deactivate the configuration. The entered values will not get lost,\n"
           "but a possible conversion function may be recalculated as the calibration\n"
           "will change the value.\n"
           "\n"
           "1. Make sure the *Active* checkbox is clear for each channel\n"
           "2. Write down the configuration by pressing the *Write* button\n"
           "3. Read back the configuration by pressing the *Read* button\n"
           "\n"
           "After that, you should be able to perform the calibration.");
    // Channels 1 and 3 give "1,3"; an empty list gives an empty string.
    ui->label->setText(trtext::fill(text, {channels.join(u',')}));
}

// Defined here because unique_ptr needs the complete form class to delete it.
PreCalibrationDialog::~PreCalibrationDialog() = default;
