// The tray module is looked for beside the program first.
#include <gtest/gtest.h>

#include "platform/tray/module.h"

TEST(TrayModule, LoadsTheModuleBesideTheProgramAndFindsItsEntryPoint) {
    const vorntray::ModuleRunFn run = vorntray::loadModule();
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run(nullptr), 3);
    const vorntray::ReadyAction ready = [](vorntray::TrayIcon&) {};
    EXPECT_EQ(run(&ready), 2);
}
