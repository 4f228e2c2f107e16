// Preloaded (LD_PRELOAD) into a Qt widget program by the cold-start
// benchmark: tells the benchmark when the program's first frame is finished.
// No Qt library of its own and no plugin: it stands in front of QtGui's
// QBackingStore::endPaint(), which the widget repaint manager calls once a
// window's frame is painted into its backing store, right before the flush.
// At the first call it writes the CLOCK_MONOTONIC time (int64 nanoseconds,
// native byte order) to the file descriptor named by VORN_FIRST_FRAME_FD and
// closes it; every call goes on to the real endPaint().
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

class QBackingStore {
  public:
    void endPaint();
};

void QBackingStore::endPaint() {
    using EndPaint = void (*)(QBackingStore*);
    static const auto real =
        reinterpret_cast<EndPaint>(dlsym(RTLD_NEXT, "_ZN13QBackingStore8endPaintEv"));
    if (real) real(this);
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return;
    const char* fd_text = std::getenv("VORN_FIRST_FRAME_FD");
    if (!fd_text) return;
    const int fd = std::atoi(fd_text);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t ns = std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    (void)!write(fd, &ns, sizeof ns);
    close(fd);
}
