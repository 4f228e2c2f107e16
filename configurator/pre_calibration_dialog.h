// The notice shown instead of the calibration window while channels are active.
#pragma once

#include <QDialog>
#include <vector>

// Placeholder until the notice is built.
class PreCalibrationDialog : public QDialog {
    Q_OBJECT
  public:
    PreCalibrationDialog(QWidget* parent, const std::vector<int>& activeConfigs);
};
