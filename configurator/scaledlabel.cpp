/*
 * Fits the font to the label by bisection, measuring the text at each trial size and starting
 * again on every resize.
 */
#include "configurator/scaledlabel.h"

#include <QFont>
#include <QFontMetrics>
#include <QRect>
#include <QResizeEvent>
#include <QString>

void ScaledLabel::scaleFont() {
    const QRect target = contentsRect();
    const QString txt = text();
    double upper = height();
    double lower = 1;
    QFont f = font();
    const int max_width = target.width() - scaledlabel::W_MARGIN;
    // With height 9, if size 5 fits but 7 and 6 do not, the bounds go 1..9, 5..9, 5..7, 5..6 and
    // size 5 is set.
    while (upper - lower > 1) {
        const double mid = (lower + upper) / 2;
        f.setPointSize(static_cast<int>(mid));
        const QRect r = measure(f, target, txt);
        if (r.width() > max_width || r.height() > target.height())
            upper = mid;
        else
            lower = mid;
    }
    // Truncated as in the loop, so this size was measured as fitting, or is the untested minimum
    // 1.
    f.setPointSize(static_cast<int>(lower));
    setFont(f);
}

void ScaledLabel::resizeEvent(QResizeEvent* /*event*/) {
    // The base handler is left out on purpose: the fit is all a resize does.
    scaleFont();
}

QRect ScaledLabel::measure(const QFont& font, const QRect& target, const QString& text) const {
    return QFontMetrics(font).boundingRect(target, Qt::AlignRight, text);
}
