// Whole files in and out: the one cap on what the configurator takes in
// whole (a file it reads, a downloaded body, a firmware image), reading a
// chosen file without opening, or waiting on, anything but a regular file,
// and saving a file so that it is either replaced whole or left as it was.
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
/// Nothing but a regular file is opened through the name (a device node's
/// open may act on the device), the open does not wait, and the open file
/// must be the one the name was found to be. None, with `error` set, when it
/// is not a regular file ("not a regular file: '<path>'"), was replaced while
/// it was opened ("the file was replaced while it was opened: '<path>'"), is
/// larger than the cap ("the file is larger than 16 MiB: '<path>'") or
/// cannot be opened or read (the system's reason, then ": '<path>'").
std::optional<QByteArray> read_file(const QString& path, QString& error);

enum class FileAccess {
    Usual,      ///< an old file's permissions, a new one the user's default
    OwnerOnly,  ///< read and write for the owner alone, from the new file's creation on
};

/// Replaces the file at `path` (through a symbolic link: its target) by
/// `bytes`, written as text. The old file is replaced only when every write,
/// the flush and the sync to the disk went through; otherwise it stays as it
/// was and no new file is left behind. A name that exists and is not a regular file (a device, a
/// FIFO, a folder) is refused before anything is written. None on success,
/// else the reason as read_file words it ("not a regular file: '<path>'",
/// "No space left on device: '<path>'").
std::optional<QString> save_file(const QString& path, QByteArrayView bytes,
                                 FileAccess access = FileAccess::Usual);

}  // namespace vornconfig
