// Input validators of the editors' line edits.
#pragma once

#include <QDoubleValidator>
#include <QValidator>
#include <optional>

// Limits a text by the size of its UTF-8 encoding and, where given, by its
// number of characters (code points). Both limits are inclusive; a text over
// either is Invalid, never Intermediate, so the line edit refuses the keystroke
// or paste and keeps its previous text. The text and cursor stay untouched.
class ByteSizeValidator : public QValidator {
    Q_OBJECT
  public:
    explicit ByteSizeValidator(int byte_size, std::optional<int> char_size = std::nullopt,
                               QObject* parent = nullptr);

    State validate(QString& input, int& pos) const override;

    int byte_size() const { return _byte_size; }
    std::optional<int> char_size() const { return _char_size; }

  private:
    const int _byte_size;
    const std::optional<int> _char_size;
};

// QDoubleValidator with default range, notation and decimals, for which the
// empty text is complete input. It reads numbers in the C locale with group
// separators rejected, as the editors read their coefficients: a decimal
// point only. It refuses no keystroke, though: a text that is no number
// there ("1,5" typed on a German desktop) is kept as typed and rated
// Intermediate, never Acceptable, and whoever takes the field's number
// refuses it with a message. Dropping the comma instead would turn "1,5"
// into 15 without a word, and so would QDoubleValidator's fixup, which the
// line edit runs on Return and when it loses focus: it leaves the text alone.
class DoubleValidator : public QDoubleValidator {
    Q_OBJECT
  public:
    explicit DoubleValidator(QObject* parent = nullptr);

    State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
};
