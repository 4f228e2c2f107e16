// The channel editors of the user-configuration pages: what the version-1 and
// version-2 editors share (the name, short-name and unit texts with their
// placeholders, the active flag and the display format), the three validators
// every editor sets on its line edits, the coefficient-text rules and the
// errors of editors and pages.
//
// The two editor forms are distinct classes (both uic's Ui_Channelconfig, in
// namespaces of their own), so the base holds no form: each concrete editor
// builds its form and hands the six common widgets to the base.
#pragma once

#include <QFrame>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "vornlib/vornlib/vorndevice/config.h"
#include "vornlib/vornlib/vornlib.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class ByteSizeValidator;
class DoubleValidator;

namespace vornconfig {

/// A page or editor cannot do what it was asked: the record does not fit the
/// page, a coefficient text is no number, the resulting cubic overflows.
class EditorError : public vornlib::VornLibError {
  public:
    using vornlib::VornLibError::VornLibError;
};

/// A non-empty coefficient text that the reading rule does not take. Building
/// a channel record refuses it rather than sending the default in its place.
class CoefficientTextError : public EditorError {
  public:
    /// "{field} is not a number: '{text}'".
    CoefficientTextError(const std::string& field, const QString& text);
};

/// The resulting cubic of a version-1 channel cannot be computed or stored: a
/// square or cube of a finite coefficient beyond the double range, or a
/// coefficient beyond the 32-bit float range.
class CubicOverflowError : public EditorError {
  public:
    using EditorError::EditorError;
};

/// Runs `body`, the work of a slot; an exception ends it and is written as one
/// line to standard error ("{what}: {message}"), so none crosses Qt's event
/// dispatch.
void run_guarded(const std::string& what, const std::function<void()>& body) noexcept;

/// Puts `text` into a field the program fills and shows it from its start:
/// setText leaves the cursor at the end, so a text wider than the field
/// would show its last digits, which read as another number.
void show_text(QLineEdit* field, const QString& text);

}  // namespace vornconfig

// The part of a channel editor that does not depend on its version. The
// properties read and write their widgets at the moment of the call.
class Channelconfig_Base : public QFrame {
    Q_OBJECT
  public:
    ~Channelconfig_Base() override;

    // The validators shared by every channel editor of both versions: made on
    // first use, owned by no editor, alive until the program ends.
    /// Empty text or a floating-point number (C locale).
    static DoubleValidator* double_validator();
    /// At most 6 UTF-8 bytes and 4 characters (`le_shortName`).
    static ByteSizeValidator* byte_size_validator_6();
    /// At most 15 UTF-8 bytes (`le_name`, `le_unit`).
    static ByteSizeValidator* byte_size_validator_15();

    // Texts as shown, not trimmed. Writing none leaves the text or
    // placeholder as it is, except for short_name_ph, which it empties.
    QString name() const;
    void set_name(const std::optional<QString>& text);
    QString name_ph() const;
    void set_name_ph(const std::optional<QString>& text);
    QString short_name() const;
    void set_short_name(const std::optional<QString>& text);
    QString short_name_ph() const;
    void set_short_name_ph(const std::optional<QString>& text);
    QString unit() const;
    void set_unit(const std::optional<QString>& text);
    QString unit_ph() const;
    void set_unit_ph(const std::optional<QString>& text);

    bool active() const;
    void set_active(bool state);
    /// Index of the current display-mode item (the record's mode); -1 when
    /// none is current, as after writing mode 3, which has no item.
    int disp_mode() const;
    void set_disp_mode(int mode);
    /// Held within the spin box's range (0 to 7).
    int disp_digits() const;
    void set_disp_digits(int digits);

    /// True when the page is to leave this channel out of the record. The
    /// base reads false and ignores writes; each editor has its own.
    virtual bool clear() const;
    virtual void set_clear(bool state);

    // The coefficient-text rules, whatever the locale.
    /// The text's number by the reading rule, `fallback` for any text that is
    /// no number (the empty text included).
    static double read_coefficient(const QString& text, double fallback);
    /// As read_coefficient, but a text that is no number and not blank throws
    /// CoefficientTextError naming `field`; a blank text gives `fallback`.
    static double take_coefficient(const QString& text, const std::string& field, double fallback);
    /// The shortest text that reads back as `value`.
    static QString coefficient_text(double value);

  protected:
    /// The six widgets of the form that the properties use.
    struct Widgets {
        QLineEdit* le_name = nullptr;
        QLineEdit* le_shortName = nullptr;
        QLineEdit* le_unit = nullptr;
        QCheckBox* cb_active = nullptr;
        QComboBox* cb_disp_mode = nullptr;
        QSpinBox* sp_disp_digits = nullptr;
    };

    /// A frame with no parent: the page that adds the editor gives it one.
    Channelconfig_Base();
    /// What both editors do after their form is built, in this order: keep
    /// the six `widgets` for the properties, the text validators, `number`
    /// into `le_channel`, the display-mode items "-", "Fix Point",
    /// "Scientific" and the digits maximum 7.
    void init_common(const Widgets& widgets, QLabel* le_channel, int number);
    /// Shows what every channel record has (active flag, texts, display
    /// format); an empty text of the record leaves its field as it is.
    template <typename Conf>
    void show_common_fields(const Conf& conf) {
        set_active(conf.active);
        if (!conf.short_.empty()) set_short_name(QString::fromStdString(conf.short_));
        if (!conf.name.empty()) set_name(QString::fromStdString(conf.name));
        if (!conf.unit.empty()) set_unit(QString::fromStdString(conf.unit));
        set_disp_mode(static_cast<int>(conf.display_accuracy.mode));
        set_disp_digits(static_cast<int>(conf.display_accuracy.digits));
    }
    /// The same fields from the inputs: texts as shown, a new display format.
    template <typename Conf>
    void take_common_fields(Conf& conf) const {
        conf.active = active();
        conf.short_ = short_name().toStdString();
        conf.name = name().toStdString();
        conf.unit = unit().toStdString();
        conf.display_accuracy = vornlib::DisplayAccuracy(disp_digits(), disp_mode());
    }
    /// The channel number the editor shows, for its messages.
    int number() const { return _number; }

  private:
    Widgets _w;
    int _number = 0;
};
