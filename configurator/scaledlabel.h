// A label whose font's point size follows the label's size, and texts that
// follow their label's width.
#pragma once

#include <QLabel>
#include <QString>
#include <vector>

class QFont;
class QPaintEvent;
class QRect;
class QResizeEvent;
class QSize;

namespace scaledlabel {
// Width in pixels that the fitted text keeps free inside the contents
// rectangle; the height has no margin.
inline constexpr int W_MARGIN = 15;

/// One piece of a label's text. A rich-text label shows it escaped, and in
/// bold when `bold`; a piece that is `kept` is never cut (the fixed words
/// between a sensor's texts).
struct Span {
    QString text;
    bool bold = false;
    bool kept = false;
};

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
/// pieces joined); the label's text() otherwise.
QString fullText(const QLabel* label);
}  // namespace scaledlabel

// On every resize the label picks the largest whole point size at which its
// text still fits and sets it on its font; family, weight and style stay.
// Setting a new text does not refit: the owner calls scaleFont() when it wants.
class ScaledLabel : public QLabel {
    Q_OBJECT
  public:
    using QLabel::QLabel;

    // With the size policy Ignored in both directions no layout reads the
    // hints, and QLabel lays a selectable text's document out seven times to
    // give them after every new text or font: the label then gives no
    // preferred size, as a plain widget does. Any other policy gets QLabel's.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Bisection over point sizes between 1 and the label's height: each step
    // measures the text at the midpoint's whole size; ceil(log2(height - 1))
    // measurements for a height above 2, none otherwise.
    void scaleFont();

  protected:
    // A selectable label draws its text through a text document that QLabel
    // fills anew, and lays out, at the first paint after every new text. A
    // plain text without a selection and without the focus is drawn here as
    // QLabel draws a text that cannot be selected, without the document; the
    // document is filled when the user starts a selection (QLabel's own mouse
    // and key handling), and a selection or the focus is drawn by QLabel.
    // QLabel lays a new text out in its paint, and that layout asks for the
    // label to be painted once more; after a paint of the whole label that
    // second paint would draw the same pixels, and is dropped.
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    // Bounding rectangle of `text` drawn right-aligned inside `target` with
    // `font`. Tests override it to watch the search.
    virtual QRect measure(const QFont& font, const QRect& target, const QString& text) const;
};
