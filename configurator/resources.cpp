#include "configurator/resources.h"

#include <QtCore/qglobal.h>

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
