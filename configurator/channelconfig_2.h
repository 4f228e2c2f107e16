// The editor of one channel of a version-2 user configuration: texts, active
// flag, display format and the linear conversion a0 + x·a1, with a reset
// button that empties it.
#pragma once

#include <memory>

#include "configurator/channelconfig.h"
#include "vornlib/vornlib/vorndevice/config.h"

namespace ui_channelconfig_2 {
class Ui_Channelconfig;
}

class Channelconfig_2 : public Channelconfig_Base {
    Q_OBJECT
  public:
    /// The editor of channel `number` (from 1), in its cleared state.
    explicit Channelconfig_2(int number);
    ~Channelconfig_2() override;

    /// The coefficient texts by the reading rule; a text that is no number
    /// reads as the placeholder's value (0.0, 1.0).
    double a0() const;
    void set_a0(double val);
    double a1() const;
    void set_a1(double val);

    /// True when nothing is left to store: Active unticked, the three texts
    /// empty, mode and digits 0, a0 empty or 0 and a1 empty or 1 (a text that
    /// is no number is something left, so the page reports it).
    bool clear() const override;
    /// True empties the editor as the reset button does; false does nothing.
    void set_clear(bool state) override;

    /// Shows `conf`; empty texts of the record leave their fields as they are.
    void set_channel_config(const vornlib::DeviceUserConfig_2::ChannelConfig& conf);
    /// A new record from the inputs; CoefficientTextError for a coefficient
    /// text that is neither blank nor a number.
    vornlib::DeviceUserConfig_2::ChannelConfig get_channel_config() const;

    std::unique_ptr<ui_channelconfig_2::Ui_Channelconfig> ui;

  public slots:
    /// The cleared state: Active off, texts and their placeholders empty,
    /// mode "-", digits 0, coefficient fields empty.
    void _clear();
};
