#include "configurator/pre_calibration_dialog.h"

PreCalibrationDialog::PreCalibrationDialog(QWidget* parent, const std::vector<int>& /*activeConfigs*/)
    : QDialog(parent) {}
