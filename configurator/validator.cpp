#include "configurator/validator.h"

#include <QLocale>

ByteSizeValidator::ByteSizeValidator(int byte_size, std::optional<int> char_size, QObject* parent)
    : QValidator(parent), _byte_size(byte_size), _char_size(char_size) {}

QValidator::State ByteSizeValidator::validate(QString& input, int& /*pos*/) const {
    if (input.toUtf8().size() > _byte_size) return Invalid;
    if (!_char_size) return Acceptable;
    // Code points, not UTF-16 units: a character outside the BMP is one
    // character (and four bytes) although the line edit holds two units.
    qsizetype chars = 0;
    for (qsizetype i = 0; i < input.size(); ++i) {
        if (input[i].isHighSurrogate() && i + 1 < input.size() && input[i + 1].isLowSurrogate())
            ++i;
        ++chars;
    }
    if (chars > *_char_size) return Invalid;
    return Acceptable;
}

DoubleValidator::DoubleValidator(QObject* parent) : QDoubleValidator(parent) {
    QLocale c = QLocale::c();
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    setLocale(c);
}

QValidator::State DoubleValidator::validate(QString& input, int& pos) const {
    if (input.isEmpty()) return Acceptable;
    const State state = QDoubleValidator::validate(input, pos);
    return state == Invalid ? Intermediate : state;
}

void DoubleValidator::fixup(QString& /*input*/) const {}
