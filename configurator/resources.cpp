#include "configurator/resources.h"

#include <QtCore/qglobal.h>

#include <QIcon>

// Q_INIT_RESOURCE declares the registration functions at namespace scope, so
// these helpers must stay outside any namespace.
static void init_icon_resources() {
    Q_INIT_RESOURCE(resources);
}

static void init_translation_resources() {
    Q_INIT_RESOURCE(translations);
}

void init_resources() {
    static const bool done = [] {
        init_icon_resources();
        init_translation_resources();
        return true;
    }();
    (void)done;
}

const QIcon& app_icon() {
    // Never destroyed: at exit its pixmaps would go after the application
    // object they were made under.
    static const QIcon* const icon = new QIcon(QStringLiteral(":/icon.png"));
    return *icon;
}
