// A label for one value that changes often: it draws a plain text itself, as
// QLabel draws it, without the text document that QLabel keeps for a text
// that can be selected.
#pragma once

#include <QLabel>

class QPaintEvent;
class QSize;

// Everything but the paint and the size hints is QLabel's own. The paint
// lays the text out as QLabel (Qt 6) does: in textfit::textRect(), the
// contents rectangle less margin and indent, with the alignment read in the
// text's own direction (a text that starts with a right-to-left letter flips
// a leading alignment), drawn by the style as QLabel has it draw a text that
// cannot be selected. A change in how QLabel places its text must be made
// here too; the value label's tests compare the two drawings.
class ValueLabel : public QLabel {
    Q_OBJECT
  public:
    using QLabel::QLabel;

    // With the size policy Ignored in both directions no layout reads the
    // hints, and QLabel lays a selectable text's document out seven times to
    // give them after every new text or font: the label then gives no
    // preferred size, as a plain widget does. Any other policy gets QLabel's.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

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
};
