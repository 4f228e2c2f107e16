// Disk faults for the tests of saving files: a file size limit of the test
// process (any user can lower it), under which a write past the limit fails
// as a write to a full disk does, and a small tmpfs mounted on a folder and
// filled up, where the test may mount one (root).
#pragma once

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace filefaults {

/// While it lives, no file of this process grows past `bytes`: a write
/// beyond fails with EFBIG ("File too large"), SIGXFSZ being ignored.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lower = saved_;
        lower.rlim_cur = bytes;
        active_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool active() const { return active_; }

  private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
    bool active_ = false;
};

/// A tmpfs of 64 KiB on the (empty) folder `dir` while it lives. mounted()
/// is false, and why() tells why, where this process may not mount.
class SmallTmpfs {
  public:
    explicit SmallTmpfs(const QString& dir) : dir_(QFile::encodeName(dir)) {
        if (::mount("tmpfs", dir_.constData(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "size=64k,mode=0700") == 0)
            mounted_ = true;
        else
            why_ = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(dir_.constData(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }
    QString why() const { return why_; }

    /// Fills what is left with the file `name`; true once a write found the
    /// disk full.
    bool fill(const QString& name) const {
        QFile filler(QString::fromLocal8Bit(dir_) + "/" + name);
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
        const QByteArray block(4096, 'f');
        for (int i = 0; i < 1024; ++i)
            if (filler.write(block) != block.size()) return true;
        return false;
    }

  private:
    QByteArray dir_;
    bool mounted_ = false;
    QString why_;
};

}  // namespace filefaults
