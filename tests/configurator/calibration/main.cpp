// Test main of the calibration window's tests: registers the compiled-in
// resources before the application object, as the program's start-up does,
// and runs on the offscreen platform unless another one is asked for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include "configurator/resources.h"
#include "tests/configurator/runtime_dir.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // A home of its own, with a Documents folder: the window's file dialogs
    // start there, and nothing of the user's is touched.
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qunsetenv("XDG_CONFIG_HOME");
    QDir(home.path()).mkpath("Documents");
    init_resources();
    ::testing::InitGoogleTest(&argc, argv);
    PrivateRuntimeDir runtime;
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
