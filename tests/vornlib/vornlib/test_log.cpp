#include <gtest/gtest.h>

#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/vornlib.h"

namespace {

using vornlog::Level;

struct Capture {
    std::vector<vornlog::Record> records;
    std::shared_ptr<vornlog::FunctionHandler> handler =
        std::make_shared<vornlog::FunctionHandler>([this](const vornlog::Record& r) { records.push_back(r); });
};

TEST(Log, StandardLineFormat) {
    EXPECT_EQ(vornlog::formatStandard({"fwupdater", Level::Info, "hello"}), "fwupdater   :INFO    :hello");
    EXPECT_EQ(vornlog::formatStandard({"vornlib.vornlib.vornprotocol.vornprotocol", Level::Critical, "x"}),
              "vornlib.vornlib.vornprotocol.vornprotocol:CRITICAL:x");
}

TEST(Log, LibraryIsSilentWithoutRootHandlerAndPropagatesWithOne) {
    vornlib::ensure_package_loaded();
    auto& root = vornlog::rootLogger();
    root.clearHandlers();
    root.setLevel(Level::Debug);
    auto& lib = vornlog::getLogger("vornlib.vornlib.vornprotocol.vornprotocol");
    lib.error("no handler anywhere but the null one");  // must not crash or print

    Capture cap;
    root.addHandler(cap.handler);
    lib.debug("seq {}", 2);
    root.removeHandler(cap.handler);
    ASSERT_EQ(cap.records.size(), 1u);
    EXPECT_EQ(cap.records[0].name, "vornlib.vornlib.vornprotocol.vornprotocol");
    EXPECT_EQ(cap.records[0].message, "seq 2");
    root.setLevel(Level::NotSet);
}

TEST(Log, LevelsAreInheritedAndHandlersFilter) {
    auto& root = vornlog::rootLogger();
    root.clearHandlers();
    root.setLevel(Level::NotSet);
    auto& child = vornlog::getLogger("a.b.c");
    EXPECT_EQ(child.effectiveLevel(), Level::Warning);  // root default
    vornlog::getLogger("a").setLevel(Level::Info);
    EXPECT_EQ(child.effectiveLevel(), Level::Info);
    EXPECT_FALSE(child.isEnabledFor(Level::Debug));

    Capture cap;
    cap.handler->setLevel(Level::Error);
    vornlog::getLogger("a.b").addHandler(cap.handler);
    child.info("dropped by the handler level");
    child.error("kept");
    ASSERT_EQ(cap.records.size(), 1u);
    EXPECT_EQ(cap.records[0].message, "kept");
    vornlog::getLogger("a.b").setPropagate(false);
    vornlog::getLogger("a.b").clearHandlers();
    vornlog::getLogger("a").setLevel(Level::NotSet);
}

// The start-up and the firmware-update code both ask for the standard-error
// set-up; the first request wins, so the log pane's handler (added in
// between) survives the second.
TEST(Log, BasicConfigFirstRequestWins) {
    auto& root = vornlog::rootLogger();
    root.clearHandlers();
    root.setLevel(Level::NotSet);
    vornlog::basicConfig();
    EXPECT_EQ(root.level(), Level::Debug);
    Capture pane;
    root.addHandler(pane.handler);
    vornlog::basicConfig(Level::Error);
    EXPECT_EQ(root.level(), Level::Debug);
    vornlog::getLogger("fwupdater").info("still here");
    ASSERT_EQ(pane.records.size(), 1u);
    EXPECT_EQ(pane.records[0].message, "still here");
    root.clearHandlers();
    root.setLevel(Level::NotSet);
}

}  // namespace
