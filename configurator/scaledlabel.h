// A label whose font's point size follows the label's size.
#pragma once

#include <QLabel>

class QFont;
class QPaintEvent;
class QRect;
class QResizeEvent;
class QSize;

namespace scaledlabel {
// Width in pixels that the fitted text keeps free inside the contents
// rectangle; the height has no margin.
inline constexpr int W_MARGIN = 15;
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
