// Firmware archives: random bytes as the archive, random metadata texts, and
// archives written here (members, names and compression from the input)
// with byte edits. The reader gives the three members or an ArchiveError,
// never another exception, and never holds more than the members' caps; an
// archive without edits gives back exactly what was written.
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#include <zlib.h>

#include <QBuffer>
#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "configurator/fw_archive.h"
#include "tests/fuzz/edits.h"

namespace {

QByteArray bytes_of(std::span<const std::uint8_t> in) {
    return QByteArray(reinterpret_cast<const char*>(in.data()), static_cast<qsizetype>(in.size()));
}

std::shared_ptr<QBuffer> stream_of(const QByteArray& archive) {
    auto s = std::make_shared<QBuffer>();
    s->setData(archive);
    s->open(QIODevice::ReadOnly);
    return s;
}

void metadata(const QByteArray& meta) {
    try {
        (void)vornconfig::metadata_sw_number(meta);
    } catch (const vornconfig::ArchiveError&) {
    }
}

std::optional<vornconfig::Archive> read(const QByteArray& archive) {
    try {
        vornconfig::Archive a = vornconfig::read_archive(stream_of(archive));
        if (a.desc.size() > vornconfig::kMaxArchiveMetaBytes ||
            a.meta.size() > vornconfig::kMaxArchiveMetaBytes ||
            a.image.size() > vornconfig::kMaxArchiveImageBytes)
            __builtin_trap();
        metadata(a.meta);
        return a;
    } catch (const vornconfig::ArchiveError&) {
        return std::nullopt;
    }
}

// An archive of the input's making: the first byte chooses the members
// (bits 0-2), their compression (bit 3), a member under a folder (bit 4)
// and an extra member (bit 5); the next three give the lengths of the
// description and the image; the rest is cut into the members.
struct Built {
    QByteArray archive;
    QByteArray desc, image, meta;
    bool complete = false;
};

Built build(std::span<const std::uint8_t> in) {
    Built b;
    if (in.size() < 4) return b;
    const std::uint8_t flags = in[0];
    const std::size_t dsc_len = std::min<std::size_t>(in[1], in.size() - 4);
    const std::size_t img_len =
        std::min<std::size_t>(in[2] | (in[3] << 8), in.size() - 4 - dsc_len);
    const auto body = in.subspan(4);
    b.desc = bytes_of(body.first(dsc_len));
    b.image = bytes_of(body.subspan(dsc_len, img_len));
    b.meta = bytes_of(body.subspan(dsc_len + img_len));
    const bool deflate = flags & 8;
    QBuffer buf(&b.archive);
    QuaZip zip(&buf);
    if (!zip.open(QuaZip::mdCreate)) return b;
    auto add = [&](const QString& name, const QByteArray& data) {
        QuaZipFile out(&zip);
        if (!out.open(QIODevice::WriteOnly, QuaZipNewInfo(name), nullptr, 0,
                      deflate ? Z_DEFLATED : 0, deflate ? Z_DEFAULT_COMPRESSION : 0))
            return;
        out.write(data);
        out.close();
    };
    if (flags & 32) add(QStringLiteral("readme.txt"), b.meta);
    const QString folder = flags & 16 ? QStringLiteral("fw/") : QString();
    if (flags & 1) add(folder + QStringLiteral("application.dsc"), b.desc);
    if (flags & 2) add(QStringLiteral("application.dat"), b.image);
    if (flags & 4) add(QStringLiteral("application.json"), b.meta);
    zip.close();
    b.complete = (flags & 7) == 7 && !(flags & 16);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            (void)read(bytes_of(in));
            break;
        case 1:
            metadata(bytes_of(in));
            break;
        default: {
            const fuzzedit::Split parts = fuzzedit::split(in);
            const Built b = build(parts.build);
            if (b.archive.isEmpty()) break;
            if (parts.edits.empty()) {
                const auto a = read(b.archive);
                if (a.has_value() != b.complete) __builtin_trap();
                if (a && (a->desc != b.desc || a->image != b.image || a->meta != b.meta))
                    __builtin_trap();
                break;
            }
            std::string edited = b.archive.toStdString();
            fuzzedit::apply(edited, parts.edits);
            (void)read(QByteArray::fromStdString(edited));
            break;
        }
    }
    return 0;
}
