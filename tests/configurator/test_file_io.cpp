// Whole files in and out: the size cap and its text, reading a chosen file
// without waiting on what the name turns out to be, and saving a file whole
// or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configurator/file_io.h"
#include "platform/fs/fs.h"
#include "tests/configurator/file_faults.h"

using vornconfig::FileAccess;
using vornconfig::kMaxFileBytes;
using vornconfig::read_file;
using vornconfig::save_file;

namespace {

QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

mode_t mode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

QStringList entries(const QString& dir) {
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// What the kernel saw done to watched names, read once the code under test
// is through: every event is queued by then, so nothing is waited for.
class Watch {
  public:
    Watch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~Watch() {
        if (fd_ >= 0) ::close(fd_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    bool add(const QString& path, std::uint32_t mask) {
        return fd_ >= 0 && ::inotify_add_watch(fd_, QFile::encodeName(path).constData(),
                                               mask | IN_DONT_FOLLOW) >= 0;
    }
    /// The events queued so far, each as its mask and the name in a watched
    /// folder (empty for a watched file itself).
    std::vector<std::pair<std::uint32_t, QString>> events() {
        std::vector<std::pair<std::uint32_t, QString>> out;
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                out.emplace_back(e->mask, e->len ? QString::fromLocal8Bit(e->name) : QString());
                p += sizeof(inotify_event) + e->len;
            }
        }
        return out;
    }
    bool opened() {
        for (const auto& [mask, name] : events())
            if (mask & IN_OPEN) return true;
        return false;
    }

  private:
    int fd_;
};

// Runs `work` on a thread of its own on which the system offers no unnamed
// temporary files (open with O_TMPFILE fails as on NFS or a FUSE mount), so
// that Qt falls back to a named temporary file in the target's folder. The
// filter ends with the thread. False where no filter can be installed.
bool without_unnamed_temporaries(const std::function<void()>& work) {
    bool installed = false;
    std::thread worker([&] {
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
        installed = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                    ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        if (installed) work();
    });
    worker.join();
    return installed;
}

// Puts `sync` in the place of the system's data sync while it lives.
class SyncStandIn {
  public:
    explicit SyncStandIn(vornfs::SyncData sync) : before_(vornfs::setSyncData(std::move(sync))) {}
    ~SyncStandIn() { vornfs::setSyncData(std::move(before_)); }
    SyncStandIn(const SyncStandIn&) = delete;
    SyncStandIn& operator=(const SyncStandIn&) = delete;

  private:
    vornfs::SyncData before_;
};

TEST(FileIo, SizeText) {
    EXPECT_EQ(vornconfig::size_text(kMaxFileBytes), "16 MiB");
    EXPECT_EQ(vornconfig::size_text(1024 * 1024), "1 MiB");
    EXPECT_EQ(vornconfig::size_text(64 * 1024), "64 KiB");
    EXPECT_EQ(vornconfig::size_text(1000), "1000 bytes");
}

// Reading --------------------------------------------------------------------

// A FIFO with no writer (an open that waits would wait for one) and one whose
// writer stays silent (a read that waits would wait for ever): both refused
// at once from the opened descriptor. Should the read wait after all, the
// guard lets it go after a long while, and the test fails instead of hanging.
TEST(FileIo, AFifoIsRefusedWithoutWaitingForIt) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("points.csv");
    const QByteArray name = QFile::encodeName(fifo);
    ASSERT_EQ(::mkfifo(name.constData(), 0600), 0);
    for (const bool with_writer : {false, true}) {
        SCOPED_TRACE(with_writer ? "a silent writer" : "no writer");
        // O_RDWR opens a FIFO at once and keeps a writer on it.
        int writer = with_writer ? ::open(name.constData(), O_RDWR | O_NONBLOCK) : -1;
        ASSERT_EQ(writer >= 0, with_writer);
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool had_to_let_go = false;
        std::thread guard([&] {
            std::unique_lock lock(m);
            if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) return;
            had_to_let_go = true;
            // A waiting open gets its writer, a waiting read its end of file.
            const int w = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            if (writer >= 0) ::close(writer);
            writer = -1;
        });
        QString error;
        const std::optional<QByteArray> bytes = read_file(fifo, error);
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
        guard.join();
        if (writer >= 0) ::close(writer);
        EXPECT_FALSE(had_to_let_go);
        EXPECT_FALSE(bytes);
        EXPECT_EQ(error, "not a regular file: '" + fifo + "'");
    }
}

// A FIFO and a device node are refused from their names, never opened: a
// serial adapter's open raises its lines and resets the board. The kernel's
// record of opens on each node tells; a regular file shows that it records.
// The device node is one of our own in the temporary folder (the null
// device's numbers), where the test may make one (root): a watch on the
// system's /dev/null would see every other program's opens.
TEST(FileIo, NothingButARegularFileIsOpened) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("points.csv");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QStringList nodes{fifo};
    const QString device = dir.filePath("ttyACM0");
    if (::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        nodes << device;
    for (const QString& node : QStringList(nodes)) {
        const QString link = node + ".pem";
        ASSERT_TRUE(QFile::link(node, link));
        nodes << link;
    }
    for (const QString& name : nodes) {
        SCOPED_TRACE(name.toStdString());
        Watch watch;
        ASSERT_TRUE(watch.add(QFileInfo(name).canonicalFilePath(), IN_OPEN));
        QString error;
        EXPECT_FALSE(read_file(name, error));
        EXPECT_EQ(error, "not a regular file: '" + name + "'");
        EXPECT_FALSE(watch.opened());
    }
    const QString regular = dir.filePath("key.pem");
    ASSERT_TRUE(put(regular, "key"));
    Watch watch;
    ASSERT_TRUE(watch.add(regular, IN_OPEN));
    QString error;
    EXPECT_EQ(read_file(regular, error), QByteArray("key"));
    EXPECT_TRUE(watch.opened());
}

// The name given to something else between the check and the open: what
// was opened is not what was checked, so it is refused, never read.
TEST(FileIo, ANameReplacedBeforeTheOpenIsRefused) {
    QTemporaryDir dir;
    const QString path = dir.filePath("points.csv");
    const QByteArray name = QFile::encodeName(path);
    const QString other = dir.filePath("other");
    struct Case {
        const char* what;
        std::function<bool()> swap;
        QString error;
    };
    const std::vector<Case> cases = {
        {"nothing", [] { return true; }, {}},
        {"another regular file",
         [&] {
             return put(other, "other") &&
                    ::rename(QFile::encodeName(other).constData(), name.constData()) == 0;
         },
         "the file was replaced while it was opened: '" + path + "'"},
        {"a FIFO without a writer",
         [&] { return ::unlink(name.constData()) == 0 && ::mkfifo(name.constData(), 0600) == 0; },
         "not a regular file: '" + path + "'"},
        {"nothing at all", [&] { return ::unlink(name.constData()) == 0; },
         "No such file or directory: '" + path + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(name.constData());
        ASSERT_TRUE(put(path, "checked"));
        bool swapped = false;
        const auto before = vornfs::setBeforeOpen([&] { swapped = c.swap(); });
        QString error;
        const std::optional<QByteArray> bytes = read_file(path, error);
        vornfs::setBeforeOpen(before);
        ASSERT_TRUE(swapped);
        if (c.error.isEmpty()) {
            EXPECT_EQ(bytes, QByteArray("checked"));
        } else {
            EXPECT_FALSE(bytes);
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(FileIo, ReadingUpToTheCap) {
    QTemporaryDir dir;
    const QString path = dir.filePath("large.vcal");
    ASSERT_TRUE(put(path, QByteArray(kMaxFileBytes, ' ')));
    QString error;
    const auto whole = read_file(path, error);
    ASSERT_TRUE(whole) << error.toStdString();
    EXPECT_EQ(whole->size(), kMaxFileBytes);
    ASSERT_TRUE(put(path, QByteArray(kMaxFileBytes + 1, ' ')));
    EXPECT_FALSE(read_file(path, error));
    EXPECT_EQ(error, "the file is larger than 16 MiB: '" + path + "'");
    ASSERT_TRUE(put(path, ""));
    const auto empty = read_file(path, error);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_FALSE(read_file(dir.path(), error));
    EXPECT_EQ(error, "not a regular file: '" + dir.path() + "'");
    EXPECT_FALSE(read_file(dir.filePath("missing"), error));
    EXPECT_EQ(error, "No such file or directory: '" + dir.filePath("missing") + "'");
}

// Saving ---------------------------------------------------------------------

TEST(FileIo, SavingReplacesTheWholeFile) {
    QTemporaryDir dir;
    const QString fresh = dir.filePath("fresh.vcal");
    EXPECT_EQ(save_file(fresh, "new"), std::nullopt);
    EXPECT_EQ(contents(fresh), "new");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(fresh) & 0777, 0666 & ~mask);

    // An old file: its content replaced, its permissions kept.
    const QString old = dir.filePath("old.vcal");
    ASSERT_TRUE(put(old, QByteArray(5000, 'o')));
    ASSERT_EQ(::chmod(QFile::encodeName(old).constData(), 0640), 0);
    EXPECT_EQ(save_file(old, "replaced"), std::nullopt);
    EXPECT_EQ(contents(old), "replaced");
    EXPECT_EQ(mode_of(old) & 0777, 0640u);

    // Owner-only, new and over a file others could read.
    const QString key = dir.filePath("key.pem");
    EXPECT_EQ(save_file(key, "secret", FileAccess::OwnerOnly), std::nullopt);
    EXPECT_EQ(mode_of(key) & 0777, 0600u);
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0644), 0);
    EXPECT_EQ(save_file(key, "secret 2", FileAccess::OwnerOnly), std::nullopt);
    EXPECT_EQ(mode_of(key) & 0777, 0600u);
    EXPECT_EQ(contents(key), "secret 2");

    // Through a symbolic link: the link stays, its target is replaced.
    const QString link = dir.filePath("link.vcal");
    ASSERT_TRUE(QFile::link(old, link));
    EXPECT_EQ(save_file(link, "through the link"), std::nullopt);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(contents(old), "through the link");
    EXPECT_EQ(entries(dir.path()), QStringList({"fresh.vcal", "key.pem", "link.vcal", "old.vcal"}));
}

// A name that is a FIFO, a folder or a device, also behind a symbolic link,
// is refused and left as it is: the save used to put a regular file in the
// place of the device node and call it a success.
TEST(FileIo, SavingRefusesATargetThatIsNoRegularFile) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath("pipe.vcal");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = dir.filePath("folder.vcal");
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString to_fifo = dir.filePath("to-pipe.vcal");
    ASSERT_TRUE(QFile::link(fifo, to_fifo));
    QStringList targets{fifo, folder, to_fifo};
    // A device node of our own in the temporary folder (never a real one
    // such as /dev/null, which a faulty save would replace), where the test
    // may make one (root).
    const QString device = dir.filePath("device.vcal");
    const bool have_device =
        ::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (have_device) {
        const QString to_device = dir.filePath("to-device.vcal");
        ASSERT_TRUE(QFile::link(device, to_device));
        targets << device << to_device;
    }
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        EXPECT_EQ(save_file(target, "data"), "not a regular file: '" + target + "'");
    }
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
    EXPECT_TRUE(S_ISDIR(mode_of(folder)));
    if (have_device) {
        EXPECT_TRUE(S_ISCHR(mode_of(device)));
    }
}

// A write that fails, injected through the process's file size limit, which
// any user may lower: the old file stays as it was, no new one is left, and
// the reason is given. The small document fails only at the flush of the
// buffer (where Qt 6.4's commit() looks away), the large one at the write.
TEST(FileIo, AFailedWriteLeavesTheOldFile) {
    QTemporaryDir dir;
    const QString old = dir.filePath("old.vcal");
    ASSERT_TRUE(put(old, "the old calibration"));
    for (const qsizetype size : {qsizetype(1000), qsizetype(200000)}) {
        SCOPED_TRACE(size);
        std::optional<QString> error;
        {
            const filefaults::FileSizeLimit limit(100);
            ASSERT_TRUE(limit.active());
            error = save_file(old, QByteArray(size, 'n'));
        }
        EXPECT_EQ(error, "File too large: '" + old + "'");
        EXPECT_EQ(contents(old), "the old calibration");
        EXPECT_EQ(entries(dir.path()), QStringList({"old.vcal"}));
        // And so for a key file that did not exist before: none is left.
        const QString key = dir.filePath("key.pem");
        {
            const filefaults::FileSizeLimit limit(10);
            error = save_file(key, QByteArray(size, 'k'), FileAccess::OwnerOnly);
        }
        EXPECT_EQ(error, "File too large: '" + key + "'");
        EXPECT_EQ(entries(dir.path()), QStringList({"old.vcal"}));
    }
}

// The data is synced to the disk before the new file takes the old one's
// place, and a sync that fails (a failing disk, a full NFS server: made here
// by a stand-in, since no real disk fails on demand) keeps the old file,
// leaves no new one and gives the system's reason. The sync is asked of the
// new file, whole by then, not of the old one.
TEST(FileIo, AFailedSyncLeavesTheOldFile) {
    QTemporaryDir dir;
    const QString old = dir.filePath("old.vcal");
    ASSERT_TRUE(put(old, "the old calibration"));
    const ino_t old_inode = [&] {
        struct stat st {};
        ::stat(QFile::encodeName(old).constData(), &st);
        return st.st_ino;
    }();
    for (const FileAccess access : {FileAccess::Usual, FileAccess::OwnerOnly}) {
        for (const QString& target : {old, dir.filePath("new.pem")}) {
            SCOPED_TRACE(target.toStdString() +
                         (access == FileAccess::OwnerOnly ? " owner-only" : ""));
            std::vector<struct stat> synced;
            std::optional<QString> error;
            {
                const SyncStandIn failing([&](int handle, int& e) {
                    struct stat st {};
                    ::fstat(handle, &st);
                    synced.push_back(st);
                    e = EIO;
                    return false;
                });
                error = save_file(target, "the new calibration", access);
            }
            ASSERT_EQ(synced.size(), 1u);
            EXPECT_TRUE(S_ISREG(synced[0].st_mode));
            EXPECT_NE(synced[0].st_ino, old_inode);
            EXPECT_EQ(synced[0].st_size, qsizetype(sizeof "the new calibration" - 1));
            EXPECT_EQ(error, "Input/output error: '" + target + "'");
            EXPECT_EQ(contents(old), "the old calibration");
            EXPECT_EQ(entries(dir.path()), QStringList({"old.vcal"}));
        }
    }
    // And a sync that succeeds lets the save through.
    int syncs = 0;
    {
        const SyncStandIn counting([&](int, int&) { return ++syncs, true; });
        EXPECT_EQ(save_file(old, "synced"), std::nullopt);
    }
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(contents(old), "synced");
}

// Where the filesystem has no unnamed temporary files (NFS, many FUSE
// mounts), the new file has a name in the folder from its creation on. A key
// file's must be owner-only from that very moment: a file that others could
// open at first, however briefly, stays readable through what they opened.
// So it is never created wider and then narrowed: the folder sees no change
// of mode of any file while the key is saved, new or over an old file that
// others may read, and whatever the creation mask lets through.
TEST(FileIo, AKeyFileIsOwnerOnlyFromItsCreationOnEveryFilesystem) {
    if (!without_unnamed_temporaries([] {}))
        GTEST_SKIP() << "no system call filter can be installed here";
    QTemporaryDir dir;
    const QString old = dir.filePath("old.pem");
    ASSERT_TRUE(put(old, "old"));
    ASSERT_EQ(::chmod(QFile::encodeName(old).constData(), 0666), 0);
    // No creation mask to hide a file made for others too.
    struct NoMask {
        mode_t saved = ::umask(0);
        ~NoMask() { ::umask(saved); }
    } no_mask;
    for (const QString& key : {dir.filePath("new.pem"), old}) {
        SCOPED_TRACE(key.toStdString());
        Watch watch;
        ASSERT_TRUE(watch.add(dir.path(), IN_ATTRIB | IN_CREATE));
        std::vector<struct stat> synced;
        std::optional<QString> error;
        const SyncStandIn looking([&](int handle, int&) {
            struct stat st {};
            ::fstat(handle, &st);
            synced.push_back(st);
            return true;
        });
        ASSERT_TRUE(without_unnamed_temporaries(
            [&] { error = save_file(key, "secret", FileAccess::OwnerOnly); }));
        EXPECT_EQ(error, std::nullopt);
        ASSERT_EQ(synced.size(), 1u);
        EXPECT_EQ(synced[0].st_nlink, 1u) << "the temporary file had no name";
        EXPECT_EQ(synced[0].st_mode & 0777, 0600u);
        const auto events = watch.events();
        EXPECT_FALSE(events.empty());
        for (const auto& [what, name] : events) {
            SCOPED_TRACE(name.toStdString());
            EXPECT_FALSE(what & IN_ATTRIB) << "a mode set after the creation";
        }
        EXPECT_EQ(mode_of(key) & 0777, 0600u);
        EXPECT_EQ(contents(key), "secret");
    }
    EXPECT_EQ(entries(dir.path()), QStringList({"new.pem", "old.pem"}));
}

// The same on a real full disk: a small tmpfs, where the test may mount one.
TEST(FileIo, AFullDiskLeavesTheOldFile) {
    QTemporaryDir dir;
    const QString mount = dir.filePath("full");
    ASSERT_TRUE(QDir().mkdir(mount));
    const filefaults::SmallTmpfs disk(mount);
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.why().toStdString()
                     << "); FileIo.AFailedWriteLeavesTheOldFile covers the failed write";
    const QString old = mount + "/old.vcal";
    ASSERT_TRUE(put(old, "the old calibration"));
    ASSERT_TRUE(disk.fill("filler"));
    EXPECT_EQ(save_file(old, QByteArray(1000, 'n')), "No space left on device: '" + old + "'");
    EXPECT_EQ(contents(old), "the old calibration");
    EXPECT_EQ(entries(mount), QStringList({"filler", "old.vcal"}));
}

}  // namespace
