#include "configurator/valuelabel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QSize>
#include <QSizePolicy>
#include <QStyle>
#include <QStyleOption>

#include "configurator/textfit.h"

namespace {
bool hints_ignored(const QSizePolicy& p) {
    return p.horizontalPolicy() == QSizePolicy::Ignored &&
           p.verticalPolicy() == QSizePolicy::Ignored;
}
}  // namespace

QSize ValueLabel::sizeHint() const {
    return hints_ignored(sizePolicy()) ? QWidget::sizeHint() : QLabel::sizeHint();
}

QSize ValueLabel::minimumSizeHint() const {
    return hints_ignored(sizePolicy()) ? QWidget::minimumSizeHint() : QLabel::minimumSizeHint();
}

void ValueLabel::paintEvent(QPaintEvent* event) {
    if (textFormat() == Qt::PlainText && !hasSelectedText() && !hasFocus()) {
        // As QLabel paints a text label without a text document.
        QPainter painter(this);
        // Without a frame the style draws none (a style sheet's border and
        // background are drawn with the widget's background).
        if (frameShape() != QFrame::NoFrame) drawFrame(&painter);
        const Qt::LayoutDirection direction =
            text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
        QStyleOption opt;
        opt.initFrom(this);
        const int flags =
            int(QStyle::visualAlignment(direction, alignment())) |
            (direction == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
        style()->drawItemText(&painter, textfit::textRect(*this, direction), flags, opt.palette,
                              isEnabled(), text(), foregroundRole());
        return;
    }
    QLabel::paintEvent(event);
    // Updates asked for during a paint come back as UpdateLater events.
    if (QRegion(rect()).subtracted(event->region()).isEmpty())
        QCoreApplication::removePostedEvents(this, QEvent::UpdateLater);
}
