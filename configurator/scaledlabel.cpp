#include "configurator/scaledlabel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QRect>
#include <QRegion>
#include <QResizeEvent>
#include <QSize>
#include <QSizePolicy>

void ScaledLabel::scaleFont() {
    const QRect target = contentsRect();
    const QString txt = text();
    double upper = height();
    double lower = 1;
    QFont f = font();
    const int max_width = target.width() - scaledlabel::W_MARGIN;
    while (upper - lower > 1) {
        const double mid = (lower + upper) / 2;
        f.setPointSize(static_cast<int>(mid));
        const QRect r = measure(f, target, txt);
        if (r.width() > max_width || r.height() > target.height())
            upper = mid;
        else
            lower = mid;
    }
    f.setPointSize(static_cast<int>(lower));
    setFont(f);
}

namespace {
bool hints_ignored(const QSizePolicy& p) {
    return p.horizontalPolicy() == QSizePolicy::Ignored &&
           p.verticalPolicy() == QSizePolicy::Ignored;
}
}  // namespace

QSize ScaledLabel::sizeHint() const {
    return hints_ignored(sizePolicy()) ? QWidget::sizeHint() : QLabel::sizeHint();
}

QSize ScaledLabel::minimumSizeHint() const {
    return hints_ignored(sizePolicy()) ? QWidget::minimumSizeHint() : QLabel::minimumSizeHint();
}

void ScaledLabel::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    // Updates asked for during a paint come back as UpdateLater events.
    if (QRegion(rect()).subtracted(event->region()).isEmpty())
        QCoreApplication::removePostedEvents(this, QEvent::UpdateLater);
}

void ScaledLabel::resizeEvent(QResizeEvent* /*event*/) {
    // The base handler is left out on purpose: the fit is all a resize does.
    scaleFont();
}

QRect ScaledLabel::measure(const QFont& font, const QRect& target, const QString& text) const {
    return QFontMetrics(font).boundingRect(target, Qt::AlignRight, text);
}
