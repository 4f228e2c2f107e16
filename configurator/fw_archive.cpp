#include "configurator/fw_archive.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>

namespace vornconfig {

namespace {

/// One member of the archive, whole, by its exact name at the root. Its size
/// is checked against `cap` in the central directory and while inflating,
/// and its CRC when it has been read.
QByteArray read_member(QuaZip& zip, const QString& name, qint64 cap) {
    if (!zip.setCurrentFile(name, QuaZip::csSensitive))
        throw ArchiveError(
            QStringLiteral("'%1' is missing in the firmware archive").arg(name).toStdString());
    const auto too_large = [&] {
        return ArchiveError(QStringLiteral("'%1' in the firmware archive is larger than %2")
                                .arg(name, size_text(cap))
                                .toStdString());
    };
    const auto damaged = [&] {
        return ArchiveError(
            QStringLiteral("'%1' in the firmware archive is damaged").arg(name).toStdString());
    };
    QuaZipFileInfo64 info;
    if (!zip.getCurrentFileInfo(&info)) throw damaged();
    if (info.uncompressedSize > static_cast<quint64>(cap)) throw too_large();
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::ReadOnly)) throw damaged();
    QByteArray data;
    char buf[64 * 1024];
    // Read no further than one byte past the cap: a member that inflates
    // beyond what it declares is stopped there.
    while (data.size() <= cap) {
        const qint64 n = file.read(buf, std::min<qint64>(sizeof buf, cap + 1 - data.size()));
        if (n < 0) throw damaged();
        if (n == 0) break;
        data.append(buf, static_cast<qsizetype>(n));
    }
    if (data.size() > cap) throw too_large();
    if (static_cast<quint64>(data.size()) != info.uncompressedSize) throw damaged();
    file.close();
    if (file.getZipError() != UNZ_OK) throw damaged();  // CRC mismatch
    return data;
}

}  // namespace

Archive read_archive(const std::shared_ptr<QBuffer>& stream) {
    if (!stream) throw ArchiveError("no firmware archive");
    // A view of the downloaded bytes: the stream itself stays as it is for
    // a later run.
    QBuffer view;
    view.setData(stream->data());
    QuaZip zip(&view);
    if (!zip.open(QuaZip::mdUnzip)) throw ArchiveError("the firmware archive is no ZIP archive");
    Archive a;
    a.desc = read_member(zip, QStringLiteral("application.dsc"), kMaxArchiveMetaBytes);
    a.image = read_member(zip, QStringLiteral("application.dat"), kMaxArchiveImageBytes);
    a.meta = read_member(zip, QStringLiteral("application.json"), kMaxArchiveMetaBytes);
    zip.close();
    return a;
}

QJsonValue metadata_sw_number(const QByteArray& meta) {
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(meta, &err);
    if (err.error != QJsonParseError::NoError)
        throw ArchiveError("'application.json' in the firmware archive is no JSON text: " +
                           err.errorString().toStdString());
    const QJsonValue app = doc.object().value("desc").toObject().value("application");
    const QJsonValue nb = app.toObject().value("sw_number");
    if (!doc.isObject() || !app.isObject() || nb.isUndefined())
        throw ArchiveError(
            "'application.json' in the firmware archive lacks desc.application.sw_number");
    return nb;
}

}  // namespace vornconfig
