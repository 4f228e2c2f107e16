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
// separators rejected: the editors parse coefficients with a decimal point
// only, so a comma that slipped through would silently become the default.
class DoubleValidator : public QDoubleValidator {
    Q_OBJECT
  public:
    explicit DoubleValidator(QObject* parent = nullptr);

    State validate(QString& input, int& pos) const override;
};
