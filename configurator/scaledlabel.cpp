#include "configurator/scaledlabel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QRect>
#include <QRegion>
#include <QResizeEvent>
#include <QSize>
#include <QSizePolicy>
#include <QStyle>
#include <QStyleOption>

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
    if (textFormat() == Qt::PlainText && !hasSelectedText() && !hasFocus()) {
        // As QLabel paints a text label without a text document.
        QPainter painter(this);
        // Without a frame the style draws none (a style sheet's border and
        // background are drawn with the widget's background).
        if (frameShape() != QFrame::NoFrame) drawFrame(&painter);
        QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
        const Qt::LayoutDirection direction =
            text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
        const Qt::Alignment align = QStyle::visualAlignment(direction, alignment());
        int m = indent();
        if (m < 0 && frameWidth()) m = fontMetrics().horizontalAdvance(u'x') / 2 - margin();
        if (m > 0) {
            if (align & Qt::AlignLeft) r.setLeft(r.left() + m);
            if (align & Qt::AlignRight) r.setRight(r.right() - m);
            if (align & Qt::AlignTop) r.setTop(r.top() + m);
            if (align & Qt::AlignBottom) r.setBottom(r.bottom() - m);
        }
        QStyleOption opt;
        opt.initFrom(this);
        const int flags = int(align) | (direction == Qt::LeftToRight ? Qt::TextForceLeftToRight
                                                                     : Qt::TextForceRightToLeft);
        style()->drawItemText(&painter, r, flags, opt.palette, isEnabled(), text(),
                              foregroundRole());
        return;
    }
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
