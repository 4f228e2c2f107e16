// The firmware-update dialog.
#pragma once

#include <QDialog>

// Placeholder until the dialog is built: it only tells its hiding.
class FwUpdater : public QDialog {
    Q_OBJECT
  public:
    explicit FwUpdater(QWidget* parent);

  signals:
    /// Close was asked for (its `close` signal).
    void closeRequested();

  protected:
    void hideEvent(QHideEvent* event) override;
};
