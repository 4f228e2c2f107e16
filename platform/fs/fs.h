// Files, where Qt's file classes do not say enough: opening a name for
// reading only when it is a regular file (nothing else behind it is ever
// opened), writing an open file's data through to the disk with its outcome,
// and putting one file in the place of another in one step.
//
// Failures carry the system's error number; std::strerror() words it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vornfs {

struct Opened;

/// A regular file open for reading; closed when it goes.
class ReadFile {
  public:
    ReadFile(ReadFile&& other) noexcept;
    ReadFile& operator=(ReadFile&& other) noexcept;
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    ~ReadFile();

    /// Its size in bytes when it was opened.
    std::int64_t size() const { return size_; }
    /// Reads at most `max` bytes into `data`: how many, 0 at the end of the
    /// file, -1 with `error` set when the read failed.
    std::int64_t read(char* data, std::int64_t max, int& error);

  private:
    friend Opened openRegularFile(const std::string& path);
    ReadFile(int descriptor, std::int64_t size) : descriptor_(descriptor), size_(size) {}
    int descriptor_ = -1;
    std::int64_t size_ = 0;
};

/// What openRegularFile() found.
struct Opened {
    enum Outcome {
        Open,        ///< `file` holds the open file
        NotRegular,  ///< the name is a folder, a FIFO, a device, a socket
        Replaced,    ///< the name was given to another file while it was opened
        Failed,      ///< the system refused (`error`: its error number)
    };
    Outcome outcome = Failed;
    int error = 0;
    std::optional<ReadFile> file;
};

/// Opens the file that `path` names, through symbolic links, for reading.
/// The name is looked up first and opened only when it is a regular file, so
/// nothing else is opened through it: opening a serial adapter's device node
/// raises its lines, which resets many boards, and a FIFO's open waits for a
/// writer. The open does not wait either and never takes a controlling
/// terminal. The open file must then be the very file that was looked up
/// (same device and file number, still regular): a name given to something
/// else in between is refused.
Opened openRegularFile(const std::string& path);

/// Writes the data of the file open on `handle` (a QFileDevice::handle())
/// through to its disk; false, with `error` set, when the system says it
/// could not.
bool syncData(int handle, int& error);

/// Puts the file `from` in the place of `to` in one step: `to` names either
/// its old file or the new one at every moment. Both lie in one folder.
/// False, with `error` set, when the system refused; `from` is then left.
bool replaceFile(const std::string& from, const std::string& to, int& error);

/// For tests: runs `hook` inside openRegularFile() between the look-up of
/// the name and its open (none: nothing runs); returns the one before.
std::function<void()> setBeforeOpen(std::function<void()> hook);

/// For tests: syncData() calls `sync` instead of the system (none: the
/// system again); returns the one before.
using SyncData = std::function<bool(int handle, int& error)>;
SyncData setSyncData(SyncData sync);

}  // namespace vornfs
