// Linux and the BSDs: stat(2) before open(2), then fstat(2) on the
// descriptor; fdatasync(2); rename(2).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fs/fs.h"

namespace vornfs {

namespace {

// A function-local static is built on first use, and the reference lets setBeforeOpen() swap the
// hook in place.
std::function<void()>& beforeOpen() {
    static std::function<void()> hook;
    return hook;
}

SyncData& syncOverride() {
    static SyncData sync;
    return sync;
}

}  // namespace

// The source is left with -1, so its destructor closes nothing and one object owns the descriptor.
ReadFile::ReadFile(ReadFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), size_(other.size_) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
    // Without this test a self-assignment would close the descriptor and then keep its dead
    // number.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        size_ = other.size_;
    }
    return *this;
}

ReadFile::~ReadFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::int64_t ReadFile::read(char* data, std::int64_t max, int& error) {
    while (true) {
        const ssize_t n = ::read(descriptor_, data, static_cast<std::size_t>(max));
        if (n >= 0) return n;
        if (errno != EINTR) {
            error = errno;
            return -1;
        }
    }
}

// `outcome` starts as Failed, so a refused system call only has to fill in `error`.
Opened openRegularFile(const std::string& path) {
    Opened out;
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        out.error = errno;
        return out;
    }
    if (!S_ISREG(named.st_mode)) {
        out.outcome = Opened::NotRegular;
        return out;
    }
    if (beforeOpen()) beforeOpen()();
    // Whatever the name holds by now: an open that does not wait (a FIFO
    // without a writer) and makes no terminal the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    // Owned from here on, so each return below closes the descriptor; the size stays 0 until fstat
    // has answered.
    ReadFile file(fd, 0);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        out.error = errno;
        return out;
    }
    // Both numbers are compared because a file number is unique only within its own device.
    if (!S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        // Another regular file under the name gives Replaced; a FIFO or folder put there gives
        // NotRegular.
        out.outcome = S_ISREG(opened.st_mode) ? Opened::Replaced : Opened::NotRegular;
        return out;
    }
    // Taken from the open descriptor, not from the earlier look-up, since the file may have grown
    // in between.
    file.size_ = opened.st_size;
    out.outcome = Opened::Open;
    out.file.emplace(std::move(file));
    return out;
}

bool syncData(int handle, int& error) {
    if (syncOverride()) return syncOverride()(handle, error);
    while (::fdatasync(handle) != 0) {
        if (errno != EINTR) {
            error = errno;
            return false;
        }
    }
    return true;
}

bool replaceFile(const std::string& from, const std::string& to, int& error) {
    // rename(2) does not cross file systems, hence the rule that both names lie in one folder.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    error = errno;
    return false;
}

std::function<void()> setBeforeOpen(std::function<void()> hook) {
    return std::exchange(beforeOpen(), std::move(hook));
}

SyncData setSyncData(SyncData sync) {
    return std::exchange(syncOverride(), std::move(sync));
}

}  // namespace vornfs
