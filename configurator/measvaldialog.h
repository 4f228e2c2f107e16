// The measured-value window: one tile per channel, read on a worker thread.
#pragma once

#include <QDialog>

// Placeholder until the window is built: it only tells its hiding.
class MeasValDialog : public QDialog {
    Q_OBJECT
  public:
    explicit MeasValDialog(QWidget* parent);

  signals:
    /// The window was hidden (its `close` signal; QWidget::close() stays
    /// reachable under its own name).
    void closeRequested();

  protected:
    void hideEvent(QHideEvent* event) override;
};
