#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/captured_fd.h"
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

// The standard line, field by field: names and level names are padded with
// blanks (by characters, not bytes), never cut; a level without a name is
// "Level N".
TEST(Log, StandardLineTable) {
    struct Row {
        const char* what;
        vornlog::Record record;
        const char* line;
    };
    const Row rows[] = {
        {"short name, debug", {"hid", Level::Debug, "m"}, "hid         :DEBUG   :m"},
        {"name of 12", {"abcdefghijkl", Level::Warning, "m"}, "abcdefghijkl:WARNING :m"},
        {"name of 13", {"abcdefghijklm", Level::Error, ""}, "abcdefghijklm:ERROR   :"},
        {"root", {"root", Level::Critical, "a:b"}, "root        :CRITICAL:a:b"},
        {"not set", {"x", Level::NotSet, "m"}, "x           :NOTSET  :m"},
        {"level without a name", {"x", static_cast<Level>(35), "m"}, "x           :Level 35:m"},
        {"name with umlauts",
         {"m\u00e4\u00df", Level::Info, "m"},
         "m\u00e4\u00df         :INFO    :m"},
        {"message with a line end", {"x", Level::Info, "a\nb"}, "x           :INFO    :a\nb"},
    };
    for (const Row& r : rows) EXPECT_EQ(vornlog::formatStandard(r.record), r.line) << r.what;
}

// What the standard-error handler hands to descriptor 2: the standard line
// and a line end, also for a line longer than its stack buffer.
TEST(Log, StderrHandlerWritesTheStandardLine) {
    const std::string long_message(5000, 'x');
    const std::string out = vorntest::captured(STDERR_FILENO, [&] {
        vornlog::StderrHandler h;
        h.emit({"vornlib.vornlib.vornprotocol.vornprotocol", Level::Debug, ">>> cmd: 1"});
        h.emit({"fw", Level::Error, long_message});
    });
    EXPECT_EQ(out,
              "vornlib.vornlib.vornprotocol.vornprotocol:DEBUG   :>>> cmd: 1\n"
              "fw          :ERROR   :" +
                  long_message + "\n");
}

// A handler added or removed while a record is handed out: the record goes
// to the handlers there were when it started, the next record to the new set.
TEST(Log, HandlerListChangedFromAHandler) {
    auto& root = vornlog::rootLogger();
    root.clearHandlers();
    root.setLevel(Level::Debug);
    Capture second;
    Capture first;
    first.handler = std::make_shared<vornlog::FunctionHandler>([&](const vornlog::Record& r) {
        first.records.push_back(r);
        if (first.records.size() == 1)
            root.addHandler(second.handler);
        else
            root.removeHandler(second.handler);
    });
    root.addHandler(first.handler);
    auto& l = vornlog::getLogger("x.y");
    l.info("one {}", 1);
    l.info("two");
    l.info("three");
    root.clearHandlers();
    root.setLevel(Level::NotSet);
    ASSERT_EQ(first.records.size(), 3u);
    ASSERT_EQ(second.records.size(), 1u);
    EXPECT_EQ(second.records[0].message, "two");
    EXPECT_EQ(first.records[0].message, "one 1");
    EXPECT_EQ(first.records[0].name, "x.y");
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
