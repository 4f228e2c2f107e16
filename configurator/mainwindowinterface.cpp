/*
 * Casts a window's direct parent to MainWindowInterface; without one, gives nullptr.
 */
#include "configurator/mainwindowinterface.h"

#include <QObject>

MainWindowInterface* mainWindowOf(const QObject* w) {
    return w ? dynamic_cast<MainWindowInterface*>(w->parent()) : nullptr;
}
