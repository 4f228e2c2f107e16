// The editor of one channel of a version-1 user configuration: texts, active
// flag, display format, the eight coefficients of the three conversion stages
// and the resulting cubic they multiply out to, with a Clear box that marks
// the channel for removal.
//
//   base        u = a0 + a1·x
//   adjusting   v = b0 + b1·u + b2·u² + b3·u³
//   display     w = c0 + c1·v
//   resulting   w = k0 + k1·x + k2·x² + k3·x³, each k narrowed to a 32-bit float
#pragma once

#include <array>
#include <memory>

#include "configurator/channelconfig.h"
#include "vornlib/vornlib/vorndevice/config.h"

namespace ui_channelconfig_1 {
class Ui_Channelconfig;
}

class Channelconfig_1 : public Channelconfig_Base {
    Q_OBJECT
  public:
    /// The eight coefficients in the order of their fields and of the record.
    enum Coefficient { A0, A1, B0, B1, B2, B3, C0, C1 };

    /// The editor of channel `number` (from 1); it shows the cubic of the
    /// empty fields.
    explicit Channelconfig_1(int number);
    ~Channelconfig_1() override;

    /// Reading: the field's text by the reading rule, its placeholder's value
    /// (1.0 for a1, b1, c1, else 0.0) when the text is no number. Writing sets
    /// the text by the writing rule, then recomputes the cubic (which may
    /// throw CubicOverflowError after the text was set).
    double coefficient(Coefficient k) const;
    void set_coefficient(Coefficient k, double val);
    double a0() const { return coefficient(A0); }
    void set_a0(double v) { set_coefficient(A0, v); }
    double a1() const { return coefficient(A1); }
    void set_a1(double v) { set_coefficient(A1, v); }
    double b0() const { return coefficient(B0); }
    void set_b0(double v) { set_coefficient(B0, v); }
    double b1() const { return coefficient(B1); }
    void set_b1(double v) { set_coefficient(B1, v); }
    double b2() const { return coefficient(B2); }
    void set_b2(double v) { set_coefficient(B2, v); }
    double b3() const { return coefficient(B3); }
    void set_b3(double v) { set_coefficient(B3, v); }
    double c0() const { return coefficient(C0); }
    void set_c0(double v) { set_coefficient(C0, v); }
    double c1() const { return coefficient(C1); }
    void set_c1(double v) { set_coefficient(C1, v); }

    /// k0 .. k3 of the current fields in double precision, not narrowed.
    /// CubicOverflowError when a square or cube of a finite a0 or a1 is
    /// beyond the double range.
    double _coef0() const;
    double _coef1() const;
    double _coef2() const;
    double _coef3() const;
    /// Recomputes the cubic into coefs() and the label. A coefficient from
    /// 2^128 - 2^103 on throws CubicOverflowError: coefs() then holds the
    /// ones before it and zeros, and the label keeps the previous cubic.
    void _calc_coefs();
    /// The cubic of the last recomputation, k0 first, each a 32-bit float.
    const std::array<double, 4>& coefs() const { return _coefs; }

    /// True while the Clear box is ticked.
    bool clear() const override;
    /// False unticks the box (no signal when it is unticked already); true
    /// also resets active, mode and digits first.
    void set_clear(bool state) override;

    /// Shows `conf`: empty texts and absent coefficients leave their fields
    /// as they are. The cubic is recomputed once, after every coefficient is
    /// shown; an overflow of that cubic leaves from here (CubicOverflowError)
    /// with all fields shown.
    void set_channel_config(const vornlib::DeviceUserConfig_1::ChannelConfig& conf);
    /// A new record from the inputs with all eight coefficients and the
    /// recomputed cubic in res_conv_factors. CoefficientTextError for a
    /// coefficient text that is neither blank nor a number,
    /// CubicOverflowError when the cubic cannot be stored.
    vornlib::DeviceUserConfig_1::ChannelConfig get_channel_config();

    std::unique_ptr<ui_channelconfig_1::Ui_Channelconfig> ui;

  private slots:
    /// Enables the channel's inputs while the Clear box is unticked.
    void _clear_cb(int state);

  private:
    QLineEdit* field(Coefficient k) const;
    double power(Coefficient k, int exponent) const;

    std::array<double, 4> _coefs{};
};
