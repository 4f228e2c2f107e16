// Standard output and error written whole, and the interrupt notice.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "platform/console/console.h"
#include "platform/console/interrupt.h"
#include "tests/captured_fd.h"

namespace {

using vorntest::captured;

// Ends with the first line that brings the text to 1 << 20 = 1048576 bytes or more. Numbered lines
// make a lost, repeated or swapped piece show up in the comparison.
std::string bigText() {
    std::string text;
    for (int i = 0; text.size() < 1 << 20; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

}  // namespace

TEST(Console, WritesTheWholeTextToStandardOutputAndError) {
    const std::string text = bigText();
    EXPECT_EQ(captured(STDOUT_FILENO, [&] { vornconsole::writeStdout(text); }), text);
    EXPECT_EQ(captured(STDERR_FILENO, [&] { vornconsole::writeStderr(text); }), text);
}

TEST(Console, AClosedOutputIsNoError) {
    // A reader that went away: the write fails (EPIPE) and the program goes on.
    ::signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    // Keeps the real standard output so it can be put back; otherwise the output of later tests
    // would go into the dead pipe.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(p[1], STDOUT_FILENO);
    ::close(p[1]);
    // There is nothing to compare: the test passes when this call returns.
    vornconsole::writeStdout("gone\n");
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
}

TEST(InterruptQueue, TakesAPostedNoticeAndTheInterrupt) {
    ASSERT_TRUE(vornconsole::openInterruptQueue());
    auto waited = [] {
        return std::async(std::launch::async, [] { vornconsole::waitInterrupt(); });
    };
    EXPECT_FALSE(vornconsole::interruptPending());
    vornconsole::postInterrupt();
    // Looking does not take the notice.
    EXPECT_TRUE(vornconsole::interruptPending());
    EXPECT_TRUE(vornconsole::interruptPending());
    // The temporary future's destructor joins the waiting thread, so a wait that never ends would
    // hang here and not just fail after ten seconds.
    EXPECT_EQ(waited().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(vornconsole::interruptPending());

    vornconsole::catchInterrupt();
    auto w = waited();
    // The time-out shows that the first wait used up the posted notice and that catchInterrupt
    // posts none itself.
    EXPECT_EQ(w.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ::raise(SIGINT);  // the process lives on
    EXPECT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(InterruptQueueDeathTest, BeforeCatchingTheInterruptEndsTheProcess) {
    // The statement runs in a child process. GoogleTest runs suites named *DeathTest first, so
    // catchInterrupt from the test above has not yet changed how SIGINT is handled.
    EXPECT_EXIT(
        {
            vornconsole::openInterruptQueue();
            ::raise(SIGINT);
        },
        testing::KilledBySignal(SIGINT), "");
}
