// The viewer's log line: key=value fields, quoting, the caller text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/captured_fd.h"
#include "tests/viewer/viewer_fixture.h"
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

TEST(ViewerLog, LambdaLinesNameTheFunctionAroundThem) {
    const struct {
        std::string_view function, signature, name;
    } cases[] = {
        {"poll", "void vornviewer::usb::Listener::poll(NewDeviceCallback)", "poll"},
        // GCC
        {"operator()",
         "void vornviewer::HttpServer::logRefusal(const std::string&)::<lambda(boost::beast::"
         "error_code)>",
         "logRefusal"},
        {"operator()", "ns::C::f(const std::string&) const::<lambda(int)>::<lambda()>", "f"},
        {"operator()", "ns::C::tf<std::pair<int, int> >(int)::<lambda()>", "tf"},
        {"operator()", "ns::C::operator==(const ns::C&) const::<lambda()>", "operator=="},
        {"operator()", "ns::C::~C()::<lambda()>", "~C"},
        {"operator()", "{anonymous}::anon()::<lambda()>", "anon"},
        // Clang
        {"operator()",
         "auto ns::C::f(const std::string &)::(anonymous class)::operator()(int) const", "f"},
        {"operator()",
         "auto (anonymous namespace)::anon()::(lambda at a.cpp:3:5)::operator()() const", "anon"},
        // A lambda outside any function, a function object: left as they are.
        {"operator()", "ns::<lambda()>", "operator()"},
        {"operator()", "void ns::F::operator()(int) const", "operator()"},
        {"operator()", "", "operator()"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(callerFunction(c.function, c.signature), c.name) << c.signature;

    // The macros give a lambda's line the name of the function it stands in
    // (a test's body is TestBody).
    std::vector<std::string> lines;
    auto old = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    [&] { VV_ERROR("from a lambda"); }();
    setLogSink(old);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(":TestBody:\""), std::string::npos) << lines[0];
}

TEST(ViewerLog, ValuesQuotedOnlyWhenNeeded) {
    EXPECT_EQ(logValue("wait"), "wait");
    EXPECT_EQ(logValue("a+b-c.d/e@f^g_h9"), "a+b-c.d/e@f^g_h9");
    EXPECT_EQ(logValue("try localhost:8787"), "\"try localhost:8787\"");
    EXPECT_EQ(logValue("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
    EXPECT_EQ(logValue(""), "\"\"");
}

TEST(ViewerLog, TerminalTextEscapesEveryControlCharacter) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Tw4 \xc2\xb0"
         "C \xe2\x82\xac \xf0\x9f\x98\x80",
         "Tw4 \xc2\xb0"
         "C \xe2\x82\xac \xf0\x9f\x98\x80"},         // UTF-8 stays, continuation bytes too
        {"\x1b[2J", "\\x1b[2J"},                     // ESC
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},  // window title, BEL
        {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},       // one form for all
        {std::string("x\0y", 3), "x\\x00y"},
        {"\x7f", "\\x7f"},  // DEL
        {"\xc2\x9b"
         "2J",
         "\\x9b2J"},  // C1 CSI in UTF-8
        {"\x9b"
         "2J \x85",
         "\\x9b2J \\x85"},         // C1 bytes outside UTF-8
        {"\xff\xc3", "\xff\xc3"},  // other broken bytes do nothing on a terminal
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(terminalText(c.in), c.out) << c.in;
}

TEST(ViewerLog, QuotedValuesEscapeC1Too) {
    EXPECT_EQ(logValue("a\xc2\x9b"
                       "b\x1b"),
              "\"a\\x9bb\\x1b\"");
    EXPECT_EQ(logValue("\xc2\xb0"
                       "C"),
              "\"\xc2\xb0"
              "C\"");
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

// The counts of the summaries "<n> more test failures within 0.3s, the last: ..."
// among `lines`.
std::vector<long> summaries(const std::vector<std::string>& lines) {
    std::vector<long> out;
    for (const auto& l : lines) {
        const auto at = l.find(" more test failures within 0.3s, the last: ");
        if (at == std::string::npos) continue;
        const auto msg = l.find("msg=\"");
        out.push_back(std::stol(l.substr(msg + 5, at - msg - 5)));
    }
    return out;
}

TEST(ViewerLog, RepeatedLinesAreLeftOutAndCountedOncePerWindow) {
    viewertest::CapturedLog logged;
    {
        RepeatedLine failures(LogLevel::Error, "test failures", std::chrono::milliseconds(300));
        // Four threads at once, 250 lines each: the first is written as it
        // stands, the others only counted.
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < 250; ++k) VV_REPEATED(failures, "failure {} of {}", k, t);
            });
        for (auto& t : threads) t.join();
        // The summary comes when its window ends, with no line after it; the
        // whole count, whichever windows it fell into.
        auto counted = [&] {
            long n = 0;
            for (long c : summaries(logged.lines())) n += c;
            return n;
        };
        ASSERT_TRUE(viewertest::waitFor([&] { return counted() == 999; }));
        auto lines = logged.lines();
        EXPECT_NE(lines[0].find("level=error msg=\"failure "), std::string::npos) << lines[0];
        EXPECT_EQ(lines.size(), 1 + summaries(lines).size());
        EXPECT_NE(lines[1].find("level=error msg=\""), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find("the last: failure "), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find(" file=\"test_log.cpp:"), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find(":TestBody:\""), std::string::npos) << lines[1];

        // A window that counted nothing ends the quiet: the next line is
        // written as it stands.
        ASSERT_TRUE(viewertest::waitFor([&] { return failures.quiet(); }));
        failures.setWindow(std::chrono::minutes(10));
        const auto before = logged.lines().size();
        VV_REPEATED(failures, "again");
        ASSERT_EQ(logged.lines().size(), before + 1);
        EXPECT_NE(logged.lines().back().find("msg=again "), std::string::npos);
        // Lines below the logger's level are neither written nor counted.
        RepeatedLine hidden(LogLevel::Debug, "hidden lines");
        VV_REPEATED(hidden, "hidden");
        VV_REPEATED(hidden, "hidden");
        // The program's end writes what is counted at once,
        VV_REPEATED(failures, "left {}", 1);
        VV_REPEATED(failures, "left {}", 2);
        EXPECT_EQ(logged.lines().size(), before + 1);
        flushRepeatedLines();
        ASSERT_EQ(logged.lines().size(), before + 2);
        EXPECT_NE(logged.lines().back().find(
                      "msg=\"2 more test failures within 600s, the last: left 2\""),
                  std::string::npos)
            << logged.lines().back();
        // and so does the kind's end.
        VV_REPEATED(failures, "left {}", 3);
    }
    const auto lines = logged.lines();
    EXPECT_NE(lines.back().find("msg=\"1 more test failures within 600s, the last: left 3\""),
              std::string::npos)
        << lines.back();
    for (const auto& l : lines) EXPECT_EQ(l.find("hidden"), std::string::npos) << l;

    // Lines that stand for a count: the summary gives the sum.
    {
        RepeatedLine drops(
            LogLevel::Warning,
            [](std::uint64_t n, double s, std::string_view) {
                return fmt::format("{} more dropped within {}s", n, s);
            },
            std::chrono::minutes(1));
        for (int n : {3, 4, 5}) VV_REPEATED_COUNT(drops, n, "{} dropped", n);
    }
    const auto more = logged.lines();
    ASSERT_GE(more.size(), 2u);
    EXPECT_NE(more[more.size() - 2].find("msg=\"3 dropped\""), std::string::npos);
    EXPECT_NE(more.back().find("msg=\"9 more dropped within 60s\""), std::string::npos)
        << more.back();
}

namespace {

// One step of a repeated line's life: a line of a reason, the clock moved
// on by some seconds, the program's end (flushRepeatedLines) or the kind's.
struct Step {
    enum Kind { Line, Advance, Flush, End } kind;
    std::string reason, text;
    int seconds = 0;
};
Step line(std::string reason, std::string text) {
    return {Step::Line, std::move(reason), std::move(text)};
}
Step after(int seconds) {
    return {Step::Advance, {}, {}, seconds};
}
// The program's end, the kind's end.
const Step kFlush{Step::Flush, {}, {}, 0};
const Step kEnd{Step::End, {}, {}, 0};

}  // namespace

// A kind's lines keyed by reason, on a clock that moves only when told: what
// is written after each step, the summaries of 10 s windows.
TEST(ViewerLog, RepeatedLinesAreKeptApartByReason) {
    const std::string more = " more test lines within 10s, the last: ";
    std::vector<Step> eightReasons;
    for (int r = 0; r < 8; ++r) eightReasons.push_back(line("r" + std::to_string(r), "x"));
    auto with = [&](std::vector<Step> steps) {
        std::vector<Step> out = eightReasons;
        out.insert(out.end(), steps.begin(), steps.end());
        return out;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> written;
    } cases[] = {
        {"one reason: the first line, then its count",
         {line("a", "a1"), line("a", "a2"), line("a", "a3"), after(9)},
         {"a1"}},
        {"the count when the window ends",
         {line("a", "a1"), line("a", "a2"), line("a", "a3"), after(10)},
         {"a1", "2" + more + "a3"}},
        {"a second reason is written at once, each counts its own",
         {line("a", "a1"), line("a", "a2"), after(1), line("b", "b1"), line("a", "a3"),
          line("b", "b2"), line("b", "b3"), after(9)},
         {"a1", "b1", "2" + more + "a3"}},
        {"each reason's window is its own",
         {line("a", "a1"), line("a", "a2"), after(1), line("b", "b1"), line("b", "b2"), after(9),
          after(1)},
         {"a1", "b1", "1" + more + "a2", "1" + more + "b2"}},
        {"a window that counted nothing ends the quiet",
         {line("a", "a1"), after(10), line("a", "a2"), line("a", "a3")},
         {"a1", "a2"}},
        {"a summary opens the next window",
         {line("a", "a1"), line("a", "a2"), after(10), line("a", "a3"), after(10), after(10),
          line("a", "a4")},
         {"a1", "1" + more + "a2", "1" + more + "a3", "a4"}},
        {"eight reasons at once each have their window",
         with({line("r0", "again"), after(10)}),
         {"x", "x", "x", "x", "x", "x", "x", "x", "1" + more + "again"}},
        {"reasons past the eighth share one window",
         with(
             {line("r8", "y8"), line("r9", "y9"), line("r10", "y10"), line("r8", "y8"), after(10)}),
         {"x", "x", "x", "x", "x", "x", "x", "x", "y8",
          "3" + more + "y8 (lines of more than 8 reasons at once, counted together)"}},
        {"a reason whose window ended quietly makes room",
         with({after(10), line("r8", "y8"), line("r9", "y9")}),
         {"x", "x", "x", "x", "x", "x", "x", "x", "y8", "y9"}},
        {"the program's end writes every count, the windows stay",
         {line("a", "a1"), line("a", "a2"), line("b", "b1"), line("b", "b2"), kFlush,
          line("a", "a3")},
         {"a1", "b1", "1" + more + "a2", "1" + more + "b2"}},
        {"the kind's end writes every count",
         {line("a", "a1"), line("a", "a2"), line("b", "b1"), line("b", "b2"), kEnd},
         {"a1", "b1", "1" + more + "a2", "1" + more + "b2"}},
        {"the kind's end counts nothing twice",
         {line("a", "a1"), line("a", "a2"), kFlush, kEnd},
         {"a1", "1" + more + "a2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        viewertest::CapturedLog logged;
        ManualRepeatClock clock;
        {
            auto kind = std::make_unique<RepeatedLine>(LogLevel::Error, "test lines");
            for (const auto& s : c.steps) {
                switch (s.kind) {
                    case Step::Line:
                        VV_REPEATED_FOR(*kind, s.reason, "{}", s.text);
                        break;
                    case Step::Advance:
                        clock.advance(std::chrono::seconds(s.seconds));
                        break;
                    case Step::Flush:
                        flushRepeatedLines();
                        break;
                    case Step::End:
                        kind.reset();
                        break;
                }
            }
            std::vector<std::string> written;
            for (const auto& l : logged.lines()) written.push_back(viewertest::msgOf(l));
            EXPECT_EQ(written, c.written);
        }
    }
}

// Without a sink, lines go to standard output. And the capture these tests
// (and others) use gives the descriptor back when the code under it throws,
// instead of waiting for ever on its reader.
TEST(ViewerLog, WithoutASinkLinesGoToStandardOutput) {
    const std::string out = vorntest::captured(1, [] { VV_ERROR("to standard output"); });
    EXPECT_NE(out.find(" level=error msg=\"to standard output\" file="), std::string::npos) << out;

    const int fd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    EXPECT_THROW(vorntest::captured(fd, [] { throw std::runtime_error("the code failed"); }),
                 std::runtime_error);
    struct stat after {};
    ASSERT_EQ(::fstat(fd, &after), 0);
    EXPECT_EQ(after.st_rdev, before.st_rdev) << "the descriptor is /dev/null again";
    EXPECT_EQ(after.st_ino, before.st_ino);
    ::close(fd);
}

}  // namespace
