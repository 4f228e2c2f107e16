// Test main: registers the resources before the application object, as the
// program's start-up does, then runs the tests on the offscreen platform.
//
// With "--load-system-catalogue" it only tries what the start-up tries for
// the system locale and exits 0 when the German catalogue loaded; the
// catalogue tests run it as a child process with a chosen environment.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QTranslator>
#include <cstring>

#include "configurator/resources.h"
#include "tests/configurator/runtime_dir.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    init_resources();
    if (argc > 1 && std::strcmp(argv[1], "--load-system-catalogue") == 0) {
        int one = 1;
        QCoreApplication app(one, argv);
        QTranslator translator;
        return translator.load(QLocale::system(), QString(), QString(), QStringLiteral(":/i18n/"))
                   ? 0
                   : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    PrivateRuntimeDir runtime;
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
