// The viewer's command line: options, counts, values, errors, usage, version.
#include <gtest/gtest.h>

#include "viewer/cmdline.h"
#include "viewer/w32console/w32console.h"

using namespace vornviewer;

namespace {

// Each call starts from a fresh Options, so whatever the arguments don't set keeps its default. A
// test that leaves out `outcome` sees only the resulting options, not whether parsing succeeded.
Options parse(std::vector<std::string> args, ParseOutcome* outcome = nullptr) {
    Options o;
    auto r = parseCommandLine(args, o);
    if (outcome) *outcome = r;
    return o;
}

TEST(CommandLine, Defaults) {
    ParseOutcome r;
    Options o = parse({}, &r);
    EXPECT_EQ(r.kind, ParseOutcome::Ok);
    EXPECT_EQ(o.verbose, 0);
    EXPECT_FALSE(o.version);
    EXPECT_FALSE(o.mqtt);
    EXPECT_EQ(o.broker, "tcp://localhost:1883");
    EXPECT_EQ(o.dravin, "");
    EXPECT_FALSE(o.dev);
    EXPECT_FALSE(o.noBrowser);
}

// Repeats add up within a group and across arguments: "-vvv" then "-v" gives 3 + 1 = 4. The "=3"
// form is tried only from a count of 0, so how it combines with earlier flags is left open here.
TEST(CommandLine, VerbosityCounts) {
    EXPECT_EQ(parse({"-v"}).verbose, 1);
    EXPECT_EQ(parse({"-vv"}).verbose, 2);
    EXPECT_EQ(parse({"--verbose", "--verbose"}).verbose, 2);
    EXPECT_EQ(parse({"-vvv", "-v"}).verbose, 4);
    EXPECT_EQ(parse({"--verbose=3"}).verbose, 3);
}

TEST(CommandLine, SwitchesAndValues) {
    // Values come both as the next argument and after "=". "stray" stands before "--version" to
    // show that a plain word does not end option parsing.
    Options o = parse({"--mqtt", "--broker", "tcp://h:1884", "--dravin=localhost:9000", "--dev",
                       "--no-browser", "stray", "--version"});
    EXPECT_TRUE(o.mqtt);
    EXPECT_EQ(o.broker, "tcp://h:1884");
    EXPECT_EQ(o.dravin, "localhost:9000");
    EXPECT_TRUE(o.dev);
    EXPECT_TRUE(o.noBrowser);
    EXPECT_TRUE(o.version);
    EXPECT_FALSE(parse({"--mqtt=false"}).mqtt);
    // A value that looks like an option is still the value.
    EXPECT_EQ(parse({"--broker", "--mqtt"}).broker, "--mqtt");
}

TEST(CommandLine, ErrorsAndHelp) {
    // Rows fill the fields in this order. The error text is compared whole, so any change of
    // wording in the parser must be repeated here; help outcomes carry an empty error.
    struct C {
        std::vector<std::string> args;
        ParseOutcome::Kind kind;
        std::string error;
    } cases[] = {
        {{"--bogus"}, ParseOutcome::Error, "unknown flag: --bogus"},
        {{"-x"}, ParseOutcome::Error, "unknown shorthand flag: 'x' in -x"},
        {{"-vx"}, ParseOutcome::Error, "unknown shorthand flag: 'x' in -vx"},
        {{"--broker"}, ParseOutcome::Error, "flag needs an argument: --broker"},
        {{"---x"}, ParseOutcome::Error, "bad flag syntax: ---x"},
        {{"--mqtt=maybe"},
         ParseOutcome::Error,
         "invalid argument \"maybe\" for \"--mqtt\" flag: strconv.ParseBool: parsing \"maybe\": "
         "invalid syntax"},
        {{"--help"}, ParseOutcome::Help, ""},
        {{"-h"}, ParseOutcome::Help, ""},
    };
    for (const auto& c : cases) {
        ParseOutcome r;
        parse(c.args, &r);
        // The first argument labels a failing row, so every row needs at least one.
        EXPECT_EQ(r.kind, c.kind) << c.args[0];
        EXPECT_EQ(r.error, c.error) << c.args[0];
    }
}

TEST(CommandLine, UsageListsVisibleOptionsSortedAndHidesDev) {
    std::string u = usageText("vornviewer");
    // rfind with position 0 can match only at the start, which makes this a "begins with" check.
    EXPECT_EQ(u.rfind("Usage of vornviewer:\n", 0), 0u);
    // Hidden from the usage text, though the parser still accepts it. The trailing space keeps a
    // longer name that starts the same from matching.
    EXPECT_EQ(u.find("--dev "), std::string::npos);
    // Gives the first occurrence. A missing name yields npos, the largest size_t, so it fails
    // wherever it is the left side of a comparison below.
    auto pos = [&](const char* s) { return u.find(s); };
    EXPECT_LT(pos("--broker"), pos("--dravin"));
    EXPECT_LT(pos("--dravin"), pos("--mqtt"));
    EXPECT_LT(pos("--mqtt"), pos("--no-browser"));
    EXPECT_LT(pos("--no-browser"), pos("--verbose"));
    EXPECT_LT(pos("--verbose"), pos("--version"));
    EXPECT_NE(u.find("-v, --verbose count"), std::string::npos);
    EXPECT_NE(u.find("--dravin address"), std::string::npos);
    EXPECT_NE(u.find("(default \"tcp://localhost:1883\")"), std::string::npos);
}

TEST(CommandLine, VersionAndProgramName) {
    ProgramInfo info;
    info.name = programNameFrom("/usr/local/bin/vornviewer");
    info.buildTime = "2024-01-02T03:04:05Z";
    EXPECT_EQ(info.name, "vornviewer");
    EXPECT_EQ(programNameFrom("viewer"), "viewer");
    std::string v = versionText(info);
    // Both version numbers are literals here and must change together with those versionText
    // prints.
    EXPECT_EQ(v.rfind("vornviewer: v0.5 (WebUi: v2.1)\n", 0), 0u);
    EXPECT_NE(v.find("\nBuilt at 2024-01-02T03:04:05Z\n"), std::string::npos);
}

TEST(ConsoleWindow, ToggleFollowsTheFlag) {
    // The hidden state outlives each call, so the test first forces a known one; the toggles below
    // depend on this order.
    w32console::HideConsoleWindow();
    EXPECT_TRUE(w32console::ConsoleHidden());
    w32console::ToggleConsoleWindow();  // first toggle after start shows it
    EXPECT_FALSE(w32console::ConsoleHidden());
    w32console::ToggleConsoleWindow();
    EXPECT_TRUE(w32console::ConsoleHidden());
    w32console::ShowConsoleWindow();
    EXPECT_FALSE(w32console::ConsoleHidden());
}

}  // namespace
