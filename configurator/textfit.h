// Texts that follow their label's width: a label's text made of pieces, the
// ones from outside (a sensor, the sensor list) cut to the room there is and
// kept apart from each other in their writing direction; and where QLabel
// lays a label's text out.
#pragma once

#include <QLabel>
#include <QRect>
#include <QString>
#include <vector>

namespace textfit {

/// One piece of a label's text. A rich-text label shows it escaped, and in
/// bold when `bold`. A piece that is `kept` is one of the fixed words between
/// texts from outside: never cut, and shown as it stands. Every other piece is
/// a text from outside: it may be cut, and it is shown between U+2068 (first
/// strong isolate) and U+2069 (pop directional isolate), so that whatever
/// direction marks it holds (an unclosed right-to-left override, say) end
/// with it and the rest of the label reads as it is.
struct Span {
    QString text;
    bool bold = false;
    bool kept = false;
};

/// `text` between U+2068 and U+2069: on its own in its writing direction,
/// whatever text stands beside it.
QString isolated(const QString& text);

/// Shows `spans` on `label` within the label's width, now and at every later
/// size. A whole that is wider than the label has its pieces that are not
/// kept cut at their end with "…": pieces that fit an even share of the room
/// stay whole, the longer ones share the rest. While anything is cut, the
/// label's tool tip holds the whole text. The label no longer asks its layout
/// for the width of its text (its minimum width becomes 1), so no text, however
/// long, widens its window. A label that is not shown keeps the whole text.
/// A plain-text label shows the pieces joined; a rich-text label each piece
/// through `escape` (QString::toHtmlEscaped when none is given).
void setFittedText(QLabel* label, std::vector<Span> spans,
                   QString (*escape)(const QString&) = nullptr);

/// The fitted text of `label` ends at most `width` pixels right of where it
/// starts (room kept for a widget inside the label); -1: the label's whole
/// width. No effect on a label without setFittedText().
void setFittedWidth(QLabel* label, int width);

/// The whole text of a label fitted by setFittedText(), as plain text (the
/// pieces joined, without the isolation marks); the label's text() otherwise.
QString fullText(const QLabel* label);

/// The rectangle in which QLabel (Qt 6) lays out and aligns the text of a
/// text label: its contents rectangle less its margin on every side and less
/// its indent on the sides its alignment names, read in `direction` (a
/// leading alignment is the right side in a right-to-left text). A negative
/// indent counts as none, except on a label with a frame, where it is half
/// the width of an "x" less the margin. Widgets that lay a label's text out
/// themselves take this rectangle, so that their text stands where QLabel's
/// own would.
QRect textRect(const QLabel& label, Qt::LayoutDirection direction);

}  // namespace textfit
