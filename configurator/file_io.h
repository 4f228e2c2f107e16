// Whole files in and out: the one cap on what the configurator takes in
// whole (a file it reads, a downloaded body, a firmware image), reading a
// chosen file without being blocked by what the name turns out to be, and
// saving a file so that it is either replaced whole or left as it was.
//
// The texts these give are shown as they stand (the system's reason and the
// path); they are not window texts of the catalogue.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace vornconfig {

/// Largest file the configurator reads (key, calibration-data and point
/// files) and largest body it downloads or image it takes from a firmware
/// archive.
inline constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

/// A size for messages: "16 MiB", "1 MiB", "64 KiB", or the bytes ("100
/// bytes") where it is no whole number of either.
QString size_text(qint64 bytes);

/// The bytes of the regular file at `path`, at most kMaxFileBytes of them.
/// The name is opened once, without waiting (a FIFO without a writer, a
/// device), and the open file itself is checked and read, so a name swapped
/// for something else meanwhile cannot block. None, with `error` set, when
/// it is not a regular file ("not a regular file: '<path>'"), is larger than
/// the cap ("the file is larger than 16 MiB: '<path>'") or cannot be opened
/// or read (the system's reason, then ": '<path>'").
std::optional<QByteArray> read_file(const QString& path, QString& error);

enum class FileAccess {
    Usual,      ///< an old file's permissions, a new one the user's default
    OwnerOnly,  ///< read and write for the owner alone, from the first byte
};

/// Replaces the file at `path` (through a symbolic link: its target) by
/// `bytes`, written as text. The old file is replaced only when every write
/// and the flush went through; otherwise it stays as it was and no new file
/// is left behind. A name that exists and is not a regular file (a device, a
/// FIFO, a folder) is refused before anything is written. None on success,
/// else the reason as read_file words it ("not a regular file: '<path>'",
/// "No space left on device: '<path>'").
std::optional<QString> save_file(const QString& path, QByteArrayView bytes,
                                 FileAccess access = FileAccess::Usual);

}  // namespace vornconfig
