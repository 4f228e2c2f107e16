// Runs a piece of code with a file descriptor turned into a pipe and gives
// what came out of it, for tests of what reaches standard output or error.
#pragma once

#include <unistd.h>

#include <functional>
#include <future>
#include <string>

namespace vorntest {

inline std::string captured(int fd, const std::function<void()>& write) {
    int p[2];
    if (::pipe(p) != 0) return "no pipe";
    const int saved = ::dup(fd);
    ::dup2(p[1], fd);
    ::close(p[1]);
    // Read while writing: the text may be larger than the pipe's buffer.
    auto reader = std::async(std::launch::async, [in = p[0]] {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(in, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        ::close(in);
        return got;
    });
    {
        // The descriptor is put back however `write` ends, a throw included:
        // that closes the pipe's last write end, so the reader ends (and the
        // reader's end is waited for while the exception passes).
        struct Restore {
            int fd, saved;
            ~Restore() {
                ::dup2(saved, fd);
                ::close(saved);
            }
        } restore{fd, saved};
        write();
    }
    return reader.get();
}

}  // namespace vorntest
