#include "configurator/measvaldialog.h"

#include <QHideEvent>

MeasValDialog::MeasValDialog(QWidget* parent) : QDialog(parent) { setVisible(false); }

void MeasValDialog::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    if (!event->spontaneous()) emit closeRequested();
}
