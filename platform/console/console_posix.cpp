// Linux and the BSDs: write(2) on descriptors 1 and 2.
#include <unistd.h>

#include <cerrno>

#include "platform/console/console.h"

namespace vornconsole {
namespace {

// Loops until `left` is 0: when 3 of 10 bytes go out, the next pass offers the other 7. Empty text
// makes no system call.
void writeAll(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        // An interrupted call wrote nothing, so the same bytes are offered again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void writeStdout(std::string_view text) {
    writeAll(STDOUT_FILENO, text);
}

void writeStderr(std::string_view text) {
    writeAll(STDERR_FILENO, text);
}

}  // namespace vornconsole
