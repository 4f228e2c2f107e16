#include "configurator/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>

namespace vornconfig {

namespace {

QString with_path(const QString& reason, const QString& path) {
    return QStringLiteral("%1: '%2'").arg(reason, path);
}

QString not_regular(const QString& path) {
    return with_path(QStringLiteral("not a regular file"), path);
}

QString system_reason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Closes the descriptor when the read is done, whichever way it ends.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

QString size_text(qint64 bytes) {
    constexpr qint64 kib = 1024;
    constexpr qint64 mib = kib * kib;
    if (bytes > 0 && bytes % mib == 0) return QStringLiteral("%1 MiB").arg(bytes / mib);
    if (bytes > 0 && bytes % kib == 0) return QStringLiteral("%1 KiB").arg(bytes / kib);
    return QStringLiteral("%1 bytes").arg(bytes);
}

std::optional<QByteArray> read_file(const QString& path, QString& error) {
    const auto failed = [&](const QString& reason) -> std::optional<QByteArray> {
        error = with_path(reason, path);
        return std::nullopt;
    };
    const auto too_large = [&] {
        return failed(QStringLiteral("the file is larger than %1").arg(size_text(kMaxFileBytes)));
    };
    // Without O_NONBLOCK, opening a FIFO waits for a writer; the descriptor,
    // not the name, then tells what was opened.
    Descriptor file;
    file.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) return failed(system_reason(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return failed(system_reason(errno));
    if (!S_ISREG(st.st_mode)) {
        error = not_regular(path);
        return std::nullopt;
    }
    if (st.st_size > kMaxFileBytes) return too_large();
    // No further than one byte past the cap, whatever the size said: the
    // file may grow while it is read.
    QByteArray bytes(static_cast<qsizetype>(st.st_size) + 1, Qt::Uninitialized);
    qsizetype got = 0;
    while (true) {
        if (got == bytes.size()) {
            if (bytes.size() > kMaxFileBytes) return too_large();
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, kMaxFileBytes + 1));
        }
        const ssize_t n =
            ::read(file.fd, bytes.data() + got, static_cast<std::size_t>(bytes.size() - got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(system_reason(errno));
        }
        if (n == 0) break;
        got += n;
    }
    if (got > kMaxFileBytes) return too_large();
    bytes.truncate(got);
    return bytes;
}

std::optional<QString> save_file(const QString& path, QByteArrayView bytes, FileAccess access) {
    // Only a regular file is replaced: the rename at the end would put a
    // regular file in the place of a device node or a FIFO.
    const QFileInfo target(path);
    if (target.exists() && !target.isFile()) return not_regular(path);

    QSaveFile file(path);
    // The reason of a failed step: the system's, as the step left it in
    // errno (Qt has none to give for a write cut short, as at a size limit
    // or on a disk that fills up midway), else Qt's.
    const auto failed = [&](int error) -> std::optional<QString> {
        QString reason;
        if (error != 0)
            reason = system_reason(error);
        else if (file.error() != QFileDevice::NoError)
            reason = file.errorString();
        if (reason.isEmpty()) reason = QStringLiteral("the file could not be written");
        file.cancelWriting();
        return with_path(reason, path);
    };
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return failed(errno);
    // The new file is not yet in place (it has no name, or a temporary one
    // in the same folder), so it is owner-only before its first byte.
    errno = 0;
    if (access == FileAccess::OwnerOnly &&
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return failed(errno);
    // Each write may be taken only into the buffer, and commit() does not
    // look at the flush of that buffer (Qt 6.4): a full disk would leave an
    // empty file in the old one's place. So every write and the flush are
    // checked here, and commit() runs only when all went through.
    errno = 0;
    if (file.write(bytes.data(), bytes.size()) != bytes.size()) return failed(errno);
    errno = 0;
    if (!file.flush()) return failed(errno);
    errno = 0;
    if (!file.commit()) return failed(errno);
    return std::nullopt;
}

}  // namespace vornconfig
