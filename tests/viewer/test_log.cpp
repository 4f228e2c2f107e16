// The viewer's log line: key=value fields, quoting, the caller text.
#include <gtest/gtest.h>

#include <regex>

#include "viewer/log.h"

using namespace vornviewer;

namespace {

TEST(ViewerLog, CallerTextPadsLineAndAlignsFunction) {
    EXPECT_EQ(callerText("/src/viewer/vornviewer.cpp", 42, "deviceHandler"),
              "vornviewer.cpp:042:deviceHa:");
    EXPECT_EQ(callerText("usb.cpp", 7, "close"), "usb.cpp:007:   close:");
    EXPECT_EQ(callerText("a.cpp", 1234, "vornviewer::usb::Listener::poll"), "a.cpp:1234:    poll:");
    EXPECT_EQ(callerText("a.cpp", 5, "runHttp8"), "a.cpp:005:runHttp8:");
}

TEST(ViewerLog, ValuesQuotedOnlyWhenNeeded) {
    EXPECT_EQ(logValue("wait"), "wait");
    EXPECT_EQ(logValue("a+b-c.d/e@f^g_h9"), "a+b-c.d/e@f^g_h9");
    EXPECT_EQ(logValue("try localhost:8787"), "\"try localhost:8787\"");
    EXPECT_EQ(logValue("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
    EXPECT_EQ(logValue(""), "\"\"");
}

TEST(ViewerLog, LineHasFieldsInOrderAndNoColour) {
    std::string line =
        formatLogLine(LogLevel::Debug, "try localhost:8787", "/x/httpserver.cpp", 9, "serve");
    std::regex re(
        R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=debug msg="try localhost:8787" file="httpserver.cpp:009:   serve:"\n)re");
    EXPECT_TRUE(std::regex_match(line, re)) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    // An empty message leaves the msg field out.
    std::string bare = formatLogLine(LogLevel::Info, "", "f.cpp", 1, "f");
    EXPECT_EQ(bare.find("msg="), std::string::npos);
    EXPECT_NE(bare.find(" level=info file="), std::string::npos);
}

TEST(ViewerLog, LevelFiltersAndSinkGetsWholeLines) {
    std::vector<std::string> lines;
    auto old = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    auto oldLevel = logLevel();
    setLogLevel(LogLevel::Warning);
    VV_DEBUG("hidden {}", 1);
    VV_INFO("hidden");
    VV_WARNING("shown {}", 2);
    VV_ERROR("shown too");
    setLogLevel(oldLevel);
    setLogSink(old);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("level=warning msg=\"shown 2\""), std::string::npos);
    EXPECT_NE(lines[0].find("test_log.cpp:"), std::string::npos);
    EXPECT_EQ(lines[0].back(), '\n');
    EXPECT_NE(lines[1].find("level=error"), std::string::npos);
}

}  // namespace
