#include "configurator/file_io.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryFile>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/fs/fs.h"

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

std::string native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The reason of a failed step: the system's, as the step left it in errno
// (Qt has none to give for a write cut short, as at a size limit or on a
// disk that fills up midway), else Qt's.
QString reason_of(const QFileDevice& file, int error) {
    QString reason;
    if (error != 0)
        reason = system_reason(error);
    else if (file.error() != QFileDevice::NoError)
        reason = file.errorString();
    if (reason.isEmpty()) reason = QStringLiteral("the file could not be written");
    return reason;
}

// Writes `bytes` into the new file, not yet in its place, and through to its
// disk. Each write may be taken only into the buffer, and neither
// QSaveFile::commit() nor QFileDevice::close() looks at the flush of that
// buffer, nor commit() at its sync (Qt 6.4): a full disk or a failing one
// would put an empty or short file in the old one's place. So every step is
// checked here, and the file goes in place only when all went through.
std::optional<QString> write_through(QFileDevice& file, QByteArrayView bytes) {
    errno = 0;
    if (file.write(bytes.data(), bytes.size()) != bytes.size()) return reason_of(file, errno);
    errno = 0;
    if (!file.flush()) return reason_of(file, errno);
    int error = 0;
    if (!vornfs::syncData(file.handle(), error)) return system_reason(error);
    return std::nullopt;
}

std::optional<QString> save_usual(const QString& path, QByteArrayView bytes) {
    QSaveFile file(path);
    const auto failed = [&](const QString& reason) -> std::optional<QString> {
        file.cancelWriting();
        return with_path(reason, path);
    };
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return failed(reason_of(file, errno));
    if (const std::optional<QString> reason = write_through(file, bytes)) return failed(*reason);
    errno = 0;
    if (!file.commit()) return failed(reason_of(file, errno));
    return std::nullopt;
}

// The file a save replaces: at a symbolic link (or a chain of them) its
// target, as QSaveFile finds it.
QFileInfo final_file(const QString& path) {
    QFileInfo info(path);
    for (int depth = 0; depth < 128 && info.isSymLink(); ++depth)
        info.setFile(info.symLinkTarget());
    return info.isSymLink() ? QFileInfo(path) : info;
}

// Not through QSaveFile: it makes its new file with the user's default mode,
// or the old file's, and only then could it be made owner-only. Where its
// temporary file has a name (NFS, many FUSE mounts: no unnamed temporary
// files there), others could open it in between and read the key once it is
// written. QTemporaryFile makes its file owner-only (0600) in the one step
// that creates it, on every filesystem, with or without a name; a folder's
// default ACL cannot widen that either. It is made beside the old file and
// takes its place in one rename.
std::optional<QString> save_owner_only(const QString& path, QByteArrayView bytes) {
    const QFileInfo target = final_file(path);
    // As QSaveFile: an old file that may not be written is not replaced.
    if (target.exists() && !target.isWritable()) return with_path(system_reason(EACCES), path);
    QTemporaryFile file(target.filePath() + QStringLiteral(".XXXXXX"));
    errno = 0;
    if (!file.open()) return with_path(reason_of(file, errno), path);
    file.setTextModeEnabled(true);
    if (const std::optional<QString> reason = write_through(file, bytes))
        return with_path(*reason, path);
    // Gives an unnamed temporary file its name in the folder.
    const QString temporary = file.fileName();
    errno = 0;
    file.close();
    if (file.error() != QFileDevice::NoError) return with_path(reason_of(file, errno), path);
    int error = 0;
    if (!vornfs::replaceFile(native(temporary), native(target.filePath()), error))
        return with_path(system_reason(error), path);
    file.setAutoRemove(false);
    return std::nullopt;
}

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
    vornfs::Opened opened = vornfs::openRegularFile(native(path));
    switch (opened.outcome) {
        case vornfs::Opened::Open:
            break;
        case vornfs::Opened::NotRegular:
            error = not_regular(path);
            return std::nullopt;
        case vornfs::Opened::Replaced:
            return failed(QStringLiteral("the file was replaced while it was opened"));
        case vornfs::Opened::Failed:
            return failed(system_reason(opened.error));
    }
    vornfs::ReadFile& file = *opened.file;
    if (file.size() > kMaxFileBytes) return too_large();
    // No further than one byte past the cap, whatever the size said: the
    // file may grow while it is read.
    QByteArray bytes(static_cast<qsizetype>(file.size()) + 1, Qt::Uninitialized);
    qsizetype got = 0;
    while (true) {
        if (got == bytes.size()) {
            if (bytes.size() > kMaxFileBytes) return too_large();
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, kMaxFileBytes + 1));
        }
        int read_error = 0;
        const std::int64_t n = file.read(bytes.data() + got, bytes.size() - got, read_error);
        if (n < 0) return failed(system_reason(read_error));
        if (n == 0) break;
        got += static_cast<qsizetype>(n);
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
    return access == FileAccess::OwnerOnly ? save_owner_only(path, bytes) : save_usual(path, bytes);
}

}  // namespace vornconfig
