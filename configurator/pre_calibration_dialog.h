// The notice shown instead of the calibration window while channels are active.
#pragma once

#include <QDialog>
#include <memory>
#include <vector>

class Ui_PreCalibrationDialog;

// Kept out of any namespace: tr() looks its texts up in the context
// "PreCalibrationDialog". The main window makes one per refused opening and
// runs it with exec(); it changes nothing but shows the notice.
class PreCalibrationDialog : public QDialog {
    Q_OBJECT
  public:
    /// `activeConfigs`: numbers of the active channels (1 = first), in the
    /// order of the user configuration's channel records; shown as given.
    PreCalibrationDialog(QWidget* parent, const std::vector<int>& activeConfigs);
    ~PreCalibrationDialog() override;

    std::unique_ptr<Ui_PreCalibrationDialog> ui;
};
