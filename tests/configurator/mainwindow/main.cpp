// Test main: registers the resources before the application object, as the
// program's start-up does, then runs the tests on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

#include "configurator/resources.h"
#include "tests/configurator/runtime_dir.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    init_resources();
    ::testing::InitGoogleTest(&argc, argv);
    PrivateRuntimeDir runtime;
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
