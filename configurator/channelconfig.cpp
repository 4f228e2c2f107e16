/*
 * Holds the parts channel editors share: the common fields, conversion between coefficient text
 * and numbers, and two helpers for guarded calls and for filling line edits. init_common stores
 * the widget pointers and prepares the fields, and the accessors then read and write those widgets
 * directly, so the widgets themselves are the only copy of the channel's values. Numbers leave the
 * editor either leniently, with a fallback for unreadable text, or strictly, with a
 * CoefficientTextError. The validators are shared by every editor.
 */
#include "configurator/channelconfig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <cstdio>
#include <exception>

#include "configurator/validator.h"
#include "vornlib/vornlib/value.h"

namespace vornconfig {

// Field "a1" with text "abc" gives: a1 is not a number: 'abc'.
CoefficientTextError::CoefficientTextError(const std::string& field, const QString& text)
    : EditorError(field + " is not a number: '" + text.toStdString() + "'") {}

// An exception from body ends here as a line on stderr, with what as its prefix; the caller gets
// no sign that body stopped halfway.
void run_guarded(const std::string& what, const std::function<void()>& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", what.c_str(), e.what());
    } catch (...) {
        // Without this branch, a thrown value not derived from std::exception would leave a
        // noexcept function and end the program.
        std::fprintf(stderr, "%s: unknown error\n", what.c_str());
    }
}

void show_text(QLineEdit* field, const QString& text) {
    field->setText(text);
    // setText leaves the cursor at the end, which scrolls a text wider than the field to its tail;
    // position 0 shows its start.
    field->setCursorPosition(0);
}

}  // namespace vornconfig

Channelconfig_Base::Channelconfig_Base() : QFrame(nullptr) {}

Channelconfig_Base::~Channelconfig_Base() = default;

// Function-local statics: made before the first editor needs them, never
// parented to an editor, so hiding or dropping editors never takes them away.
DoubleValidator* Channelconfig_Base::double_validator() {
    static DoubleValidator validator;
    return &validator;
}

ByteSizeValidator* Channelconfig_Base::byte_size_validator_6() {
    static ByteSizeValidator validator(6, 4);
    return &validator;
}

ByteSizeValidator* Channelconfig_Base::byte_size_validator_15() {
    static ByteSizeValidator validator(15);
    return &validator;
}

// Must run before any accessor, as they use the pointers in _w unchecked. Run it once per set of
// widgets: a second run would append the three display modes again.
void Channelconfig_Base::init_common(const Widgets& widgets, QLabel* le_channel, int number) {
    _w = widgets;
    _number = number;
    _w.le_shortName->setValidator(byte_size_validator_6());
    _w.le_name->setValidator(byte_size_validator_15());
    _w.le_unit->setValidator(byte_size_validator_15());
    le_channel->setText(QString::number(number));
    // Not translated: the index is the record's display mode.
    _w.cb_disp_mode->addItem(QStringLiteral("-"));
    _w.cb_disp_mode->addItem(QStringLiteral("Fix Point"));
    _w.cb_disp_mode->addItem(QStringLiteral("Scientific"));
    // The spin box cuts a larger value down, so set_disp_digits(9) reads back as 7.
    _w.sp_disp_digits->setMaximum(7);
}

QString Channelconfig_Base::name() const {
    return _w.le_name->text();
}
// No value leaves the field as it is, while an empty string clears it.
void Channelconfig_Base::set_name(const std::optional<QString>& text) {
    if (text) vornconfig::show_text(_w.le_name, *text);
}
QString Channelconfig_Base::name_ph() const {
    return _w.le_name->placeholderText();
}
void Channelconfig_Base::set_name_ph(const std::optional<QString>& text) {
    if (text) _w.le_name->setPlaceholderText(*text);
}
QString Channelconfig_Base::short_name() const {
    return _w.le_shortName->text();
}
void Channelconfig_Base::set_short_name(const std::optional<QString>& text) {
    if (text) vornconfig::show_text(_w.le_shortName, *text);
}
QString Channelconfig_Base::short_name_ph() const {
    return _w.le_shortName->placeholderText();
}
// Unlike the name and unit placeholders, no value here clears the old placeholder instead of
// keeping it.
void Channelconfig_Base::set_short_name_ph(const std::optional<QString>& text) {
    _w.le_shortName->setPlaceholderText(text.value_or(QString()));
}
QString Channelconfig_Base::unit() const {
    return _w.le_unit->text();
}
void Channelconfig_Base::set_unit(const std::optional<QString>& text) {
    if (text) vornconfig::show_text(_w.le_unit, *text);
}
QString Channelconfig_Base::unit_ph() const {
    return _w.le_unit->placeholderText();
}
void Channelconfig_Base::set_unit_ph(const std::optional<QString>& text) {
    if (text) _w.le_unit->setPlaceholderText(*text);
}

bool Channelconfig_Base::active() const {
    return _w.cb_active->isChecked();
}
void Channelconfig_Base::set_active(bool state) {
    _w.cb_active->setChecked(state);
}
int Channelconfig_Base::disp_mode() const {
    return _w.cb_disp_mode->currentIndex();
}
void Channelconfig_Base::set_disp_mode(int mode) {
    _w.cb_disp_mode->setCurrentIndex(mode);
}
int Channelconfig_Base::disp_digits() const {
    return _w.sp_disp_digits->value();
}
void Channelconfig_Base::set_disp_digits(int digits) {
    _w.sp_disp_digits->setValue(digits);
}

bool Channelconfig_Base::clear() const {
    return false;
}
void Channelconfig_Base::set_clear(bool) {}

double Channelconfig_Base::read_coefficient(const QString& text, double fallback) {
    return vornlib::read_double(text.toStdString()).value_or(fallback);
}

// Blank or all-space text counts as not filled in and gives the fallback; other text must read as
// a number or it throws, where read_coefficient would quietly return the fallback.
double Channelconfig_Base::take_coefficient(const QString& text, const std::string& field,
                                            double fallback) {
    if (text.trimmed().isEmpty()) return fallback;
    const std::optional<double> v = vornlib::read_double(text.toStdString());
    if (!v) throw vornconfig::CoefficientTextError(field, text);
    return *v;
}

QString Channelconfig_Base::coefficient_text(double value) {
    return QString::fromStdString(vornlib::format_double(value));
}
