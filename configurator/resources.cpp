#include "configurator/resources.h"

#include <QtCore/qglobal.h>

#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <future>
#include <mutex>

// Q_INIT_RESOURCE declares the registration functions at namespace scope, so
// these helpers must stay outside any namespace.
static void init_icon_resources() {
    Q_INIT_RESOURCE(resources);
}

static void init_translation_resources() {
    Q_INIT_RESOURCE(translations);
}

void init_resources() {
    static const bool done = [] {
        init_icon_resources();
        init_translation_resources();
        return true;
    }();
    (void)done;
}

namespace {

const QString kIconPath = QStringLiteral(":/icon.png");

QImage decode_icon() {
    QImage image = QImageReader(kIconPath).read();
    // The form a pixmap keeps, so the GUI thread takes it without a copy.
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

std::mutex prefetch_mutex;
std::future<QImage> prefetched;  // valid from the prefetch until app_icon() takes it
bool prefetch_started = false;

}  // namespace

void prefetch_app_icon() {
    std::lock_guard lock(prefetch_mutex);
    if (prefetch_started) return;
    prefetch_started = true;
    prefetched = std::async(std::launch::async, decode_icon);
}

const QIcon& app_icon() {
    // Never destroyed: at exit its pixmaps would go after the application
    // object they were made under.
    static const QIcon* const icon = [] {
        std::future<QImage> image;
        {
            std::lock_guard lock(prefetch_mutex);
            prefetch_started = true;  // too late for a prefetch now
            image = std::move(prefetched);
        }
        return new QIcon(QPixmap::fromImage(image.valid() ? image.get() : decode_icon()));
    }();
    return *icon;
}
