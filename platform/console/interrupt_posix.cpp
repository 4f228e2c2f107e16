// Linux and the BSDs: SIGINT into a pipe. The signal handler may only do
// async-signal-safe work, so it writes one byte to the pipe and nothing else;
// a full pipe drops the notice (the write end never blocks).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console/interrupt.h"

namespace vornconsole {
namespace {

int gQueue[2] = {-1, -1};

void notify() {
    const char c = 1;
    [[maybe_unused]] const auto r = ::write(gQueue[1], &c, 1);
}

extern "C" void onInterrupt(int) {
    const int saved = errno;
    notify();
    errno = saved;
}

}  // namespace

bool openInterruptQueue() {
    if (::pipe(gQueue) != 0) return false;
    // Children (the browser opener) must not hold the queue open.
    for (int fd : gQueue) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(gQueue[1], F_SETFL, O_NONBLOCK);
    return true;
}

void catchInterrupt() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
}

void postInterrupt() {
    notify();
}

bool interruptPending() {
    pollfd p{gQueue[0], POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void waitInterrupt() {
    char c;
    while (::read(gQueue[0], &c, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace vornconsole
