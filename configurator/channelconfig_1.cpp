#include "configurator/channelconfig_1.h"

// Everything the form's header includes comes first, so that inside the
// namespace below it adds the form class alone: the version-2 form is a class
// of the same name, and the two must not meet in one program.
#include <QtCore/QVariant>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QWidget>

namespace ui_channelconfig_1 {
#include "ui_channelconfig_1.h"
}

#include <cmath>

#include "configurator/validator.h"
#include "vornlib/vornlib/value.h"

namespace {

constexpr const char* kNames[] = {"a0", "a1", "b0", "b1", "b2", "b3", "c0", "c1"};

constexpr double default_of(Channelconfig_1::Coefficient k) {
    return k == Channelconfig_1::A1 || k == Channelconfig_1::B1 || k == Channelconfig_1::C1 ? 1.0
                                                                                            : 0.0;
}

constexpr Channelconfig_1::Coefficient kAll[] = {
    Channelconfig_1::A0, Channelconfig_1::A1, Channelconfig_1::B0, Channelconfig_1::B1,
    Channelconfig_1::B2, Channelconfig_1::B3, Channelconfig_1::C0, Channelconfig_1::C1};

}  // namespace

Channelconfig_1::Channelconfig_1(int number)
    : ui(std::make_unique<ui_channelconfig_1::Ui_Channelconfig>()) {
    ui->setupUi(this);
    for (Coefficient k : kAll) {
        field(k)->setValidator(double_validator());
        connect(field(k), &QLineEdit::editingFinished, this, [this] {
            vornconfig::run_guarded("channel " + std::to_string(this->number()) + ": " +
                                        "recomputing the resulting cubic",
                                    [this] { _calc_coefs(); });
        });
    }
    init_common({ui->le_name, ui->le_shortName, ui->le_unit, ui->cb_active, ui->cb_disp_mode,
                 ui->sp_disp_digits},
                ui->le_channel, number);
    connect(ui->cb_clear, &QCheckBox::stateChanged, this, [this](int state) {
        vornconfig::run_guarded("channel " + std::to_string(this->number()) + ": Clear box",
                                [this, state] { _clear_cb(state); });
    });
    // Every field is empty here, so this cubic cannot overflow.
    _calc_coefs();
}

Channelconfig_1::~Channelconfig_1() = default;

QLineEdit* Channelconfig_1::field(Coefficient k) const {
    switch (k) {
        case A0:
            return ui->le_a0;
        case A1:
            return ui->le_a1;
        case B0:
            return ui->le_b0;
        case B1:
            return ui->le_b1;
        case B2:
            return ui->le_b2;
        case B3:
            return ui->le_b3;
        case C0:
            return ui->le_c0;
        case C1:
            return ui->le_c1;
    }
    return nullptr;
}

double Channelconfig_1::coefficient(Coefficient k) const {
    return read_coefficient(field(k)->text(), default_of(k));
}

void Channelconfig_1::set_coefficient(Coefficient k, double val) {
    vornconfig::show_text(field(k), coefficient_text(val));
    _calc_coefs();
}

// std::pow gives an infinity where the cubic of a finite coefficient no
// longer exists; that is an overflow, not a value to store.
double Channelconfig_1::power(Coefficient k, int exponent) const {
    const double base = coefficient(k);
    const double r = std::pow(base, exponent);
    if (std::isfinite(base) && !std::isfinite(r))
        throw vornconfig::CubicOverflowError(
            std::string("resulting cubic overflows: ") + kNames[k] + (exponent == 2 ? "²" : "³") +
            " of " + vornlib::format_double(base) + " is beyond the double range");
    return r;
}

// The terms in this order, factors from the left, sums from the left; the
// source is built without contracting a product and a sum into one rounding,
// so every platform gets the same cubic.
double Channelconfig_1::_coef0() const {
    return power(A0, 3) * b3() * c1() + power(A0, 2) * b2() * c1() + a0() * b1() * c1() +
           b0() * c1() + c0();
}

double Channelconfig_1::_coef1() const {
    return 3 * power(A0, 2) * a1() * b3() * c1() + 2 * a0() * a1() * b2() * c1() +
           a1() * b1() * c1();
}

double Channelconfig_1::_coef2() const {
    return 3 * a0() * power(A1, 2) * b3() * c1() + power(A1, 2) * b2() * c1();
}

double Channelconfig_1::_coef3() const {
    return power(A1, 3) * b3() * c1();
}

void Channelconfig_1::_calc_coefs() {
    _coefs = {0.0, 0.0, 0.0, 0.0};
    using Term = double (Channelconfig_1::*)() const;
    static constexpr Term kTerms[] = {&Channelconfig_1::_coef0, &Channelconfig_1::_coef1,
                                      &Channelconfig_1::_coef2, &Channelconfig_1::_coef3};
    for (std::size_t k = 0; k < 4; ++k) {
        const double c = (this->*kTerms[k])();
        try {
            _coefs[k] = vornlib::to_f32(c);
        } catch (const vornlib::PackError&) {
            throw vornconfig::CubicOverflowError(
                "resulting cubic overflows: k" + std::to_string(k) + " = " +
                vornlib::format_double(c) + " is beyond the range of a 32-bit float");
        }
    }
    const auto t = [this](std::size_t k) { return coefficient_text(_coefs[k]); };
    ui->coefs->setText(QStringLiteral("<b>%1</b> + <b>%2</b>⋅x + <b>%3</b>⋅x² + <b>%4</b>⋅x³")
                           .arg(t(0), t(1), t(2), t(3)));
}

bool Channelconfig_1::clear() const {
    return ui->cb_clear->isChecked();
}

void Channelconfig_1::set_clear(bool state) {
    if (state) set_channel_config(vornlib::DeviceUserConfig_1::ChannelConfig{});
    if (ui->cb_clear->isChecked()) ui->cb_clear->setChecked(false);
}

void Channelconfig_1::_clear_cb(int state) {
    const bool ui_state = state == Qt::Unchecked;
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui->le_shortName, ui->le_name, ui->le_unit, ui->le_channel, ui->le_a0, ui->le_a1,
             ui->le_b0, ui->le_b1, ui->le_b2, ui->le_b3, ui->le_c0, ui->le_c1, ui->cb_disp_mode,
             ui->sp_disp_digits, ui->cb_active})
        w->setEnabled(ui_state);
}

void Channelconfig_1::set_channel_config(const vornlib::DeviceUserConfig_1::ChannelConfig& conf) {
    show_common_fields(conf);

    // The texts first and the cubic once: a valid record may pass through
    // intermediate cubics that overflow (a1 = 1e20 with b2 = 1 before
    // c1 = 1e-30 comes).
    const auto& cf = conf.conversion_factors;
    const struct {
        Coefficient k;
        const std::map<std::int64_t, double>& stage;
        std::int64_t key;
    } sources[] = {{A0, cf.base, 0},      {A1, cf.base, 1},      {B0, cf.adjusting, 0},
                   {B1, cf.adjusting, 1}, {B2, cf.adjusting, 2}, {B3, cf.adjusting, 3},
                   {C0, cf.display, 0},   {C1, cf.display, 1}};
    bool any = false;
    for (const auto& s : sources) {
        const auto it = s.stage.find(s.key);
        if (it == s.stage.end()) continue;
        vornconfig::show_text(field(s.k), coefficient_text(it->second));
        any = true;
    }
    if (any) _calc_coefs();
}

vornlib::DeviceUserConfig_1::ChannelConfig Channelconfig_1::get_channel_config() {
    std::array<double, 8> v{};
    for (Coefficient k : kAll) v[k] = take_coefficient(field(k)->text(), kNames[k], default_of(k));

    vornlib::DeviceUserConfig_1::ChannelConfig conf;
    take_common_fields(conf);
    conf.conversion_factors = vornlib::ConversionFactors(
        {{0, v[A0]}, {1, v[A1]}}, {{0, v[B0]}, {1, v[B1]}, {2, v[B2]}, {3, v[B3]}},
        {{0, v[C0]}, {1, v[C1]}});
    // Also takes what was typed without finishing the edit.
    _calc_coefs();
    conf.res_conv_factors = {{0, _coefs[0]}, {1, _coefs[1]}, {2, _coefs[2]}, {3, _coefs[3]}};
    return conf;
}
