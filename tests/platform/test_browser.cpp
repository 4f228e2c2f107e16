// The browser opener: xdg-open from PATH, the URL one word, no chatter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/browser/browser.h"

namespace fs = std::filesystem;

namespace {

// Runs the opener against a fake xdg-open script in a temporary directory. installOpener puts that
// directory first in PATH, and the script reports its arguments through a file that waitForArgs
// polls. PATH belongs to the whole process, so TearDown restores the value SetUp saved.
class BrowserOpener : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-browser-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        fs::remove_all(dir_);
    }
    // An opener that writes its arguments to `out` and chatters on both streams.
    void installOpener() {
        const fs::path opener = dir_ / "xdg-open";
        // The script writes under a temporary name and then renames it, so waitForArgs never reads
        // a half-written file.
        std::ofstream(opener) << "#!/bin/sh\n"
                                 "echo chatter; echo chatter >&2\n"
                                 "printf '%s\\n%s' \"$#\" \"$1\" > \"$VORN_TEST_OUT.tmp\"\n"
                                 "mv \"$VORN_TEST_OUT.tmp\" \"$VORN_TEST_OUT\"\n";
        fs::permissions(opener, fs::perms::owner_all);
        ::setenv("VORN_TEST_OUT", (dir_ / "args").c_str(), 1);
        ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
    }
    std::string waitForArgs() {
        const fs::path out = dir_ / "args";
        for (int i = 0; i < 1000 && !fs::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::stringstream s;
        s << std::ifstream(out).rdbuf();
        return s.str();
    }
    fs::path dir_;
    std::string oldPath_;
};

}  // namespace

TEST_F(BrowserOpener, HandsTheUrlOverAsOneWordAndKeepsTheConsoleClean) {
    installOpener();
    const std::string url = "http://127.0.0.1:8787/?a=1&b=$(touch x) 'q' \"r\";*";
    // Both standard streams go to a file while the opener runs.
    const fs::path console = dir_ / "console";
    const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Copies of the original streams, put back before the assertions below can leave the test.
    const int out = ::dup(1), err = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const bool started = vornbrowser::OpenURL(url);
    // The script chatters before it reports its arguments, so once they arrive any leaked output
    // is already in the console file.
    const std::string args = started ? waitForArgs() : "";
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int f : {fd, out, err}) ::close(f);
    ASSERT_TRUE(started);
    EXPECT_EQ(args, "1\n" + url);
    EXPECT_EQ(fs::file_size(console), 0u);
    // A shell that expanded the URL would have run touch and left this file in the working
    // directory.
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(BrowserOpener, FalseWithoutAnOpener) {
    ::setenv("PATH", dir_.c_str(), 1);
    // PATH now holds only the empty test directory, so no xdg-open can be found.
    EXPECT_FALSE(vornbrowser::OpenURL("http://127.0.0.1:8787"));
}
