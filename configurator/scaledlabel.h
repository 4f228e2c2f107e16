// A label whose font's point size follows the label's size.
#pragma once

#include "configurator/valuelabel.h"

class QFont;
class QRect;
class QResizeEvent;
class QString;

namespace scaledlabel {
// Width in pixels that the fitted text keeps free inside the contents
// rectangle; the height has no margin.
inline constexpr int W_MARGIN = 15;
}  // namespace scaledlabel

// On every resize the label picks the largest whole point size at which its
// text still fits and sets it on its font; family, weight and style stay.
// Setting a new text does not refit: the owner calls scaleFont() when it wants.
// It shows its value as a ValueLabel does (the value tiles' labels).
class ScaledLabel : public ValueLabel {
    Q_OBJECT
  public:
    using ValueLabel::ValueLabel;

    // Bisection over point sizes between 1 and the label's height: each step
    // measures the text at the midpoint's whole size; ceil(log2(height - 1))
    // measurements for a height above 2, none otherwise.
    void scaleFont();

  protected:
    void resizeEvent(QResizeEvent* event) override;

    // Bounding rectangle of `text` drawn right-aligned inside `target` with
    // `font`. Tests override it to watch the search.
    virtual QRect measure(const QFont& font, const QRect& target, const QString& text) const;
};
