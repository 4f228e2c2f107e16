// The firmware archive as the update run reads it: a ZIP archive held whole
// in memory whose members "application.dsc" (the bootloader description),
// "application.dat" (the image) and "application.json" (the metadata) are
// taken by their exact names at the root, each within its cap, and the
// metadata's desc -> application -> sw_number. Pure functions without state.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QJsonValue>
#include <QtGlobal>
#include <memory>
#include <stdexcept>

#include "configurator/file_io.h"

namespace vornconfig {

/// Largest archive members read: the description and the metadata, and
/// the image.
inline constexpr qint64 kMaxArchiveMetaBytes = 1024 * 1024;
inline constexpr qint64 kMaxArchiveImageBytes = kMaxFileBytes;

/// A failure to read the firmware archive; what() is the text the status
/// line shows.
class ArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Archive {
    QByteArray desc;
    QByteArray image;
    QByteArray meta;
};

/// The three members of the archive in `stream` (a downloaded archive; its
/// position and data stay as they are). ArchiveError when there is no
/// stream, it holds no ZIP archive, or a member is missing, larger than its
/// cap or damaged (its CRC included).
Archive read_archive(const std::shared_ptr<QBuffer>& stream);

/// desc -> application -> sw_number of the metadata, by value. ArchiveError
/// when `meta` is no JSON text or lacks the path.
QJsonValue metadata_sw_number(const QByteArray& meta);

}  // namespace vornconfig
