#include "configurator/fwupdater.h"

#include <QHideEvent>

FwUpdater::FwUpdater(QWidget* parent) : QDialog(parent) { setVisible(false); }

void FwUpdater::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    if (!event->spontaneous()) emit closeRequested();
}
