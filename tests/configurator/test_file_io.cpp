// Whole files in and out: the size cap and its text, reading a chosen file
// without waiting on what the name turns out to be, and saving a file whole
// or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "configurator/file_io.h"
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
