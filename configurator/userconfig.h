// The user-configuration editor pages and their factory. After a Read the
// main window asks new_user_config for the page of the record's
// identification, places it and calls setup; before a Write it calls fill_in
// on a copy of the record and sends that copy.
//
// A page shows the record's sensor name, user and description and one
// channel editor per channel of the sensor (version-1 editors on the
// version-1 page, version-2 editors on the version-2 page). It never talks to
// the sensor: it reads what the Device holds, through a DeviceView.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configurator/configurations.h"
#include "configurator/device.h"

class Channelconfig_Base;
class Ui_Userconfig_1;

namespace vornconfig {

/// What the pages read of the sensor: the held record and what the last
/// Read gave. Device is seen through ForwardedDevice; tests give a fake (a
/// firmware version such as 0.7.1 that the simulated sensor cannot report).
class DeviceView {
  public:
    virtual ~DeviceView() = default;
    /// The record the last user-configuration read produced, or nullptr.
    virtual std::shared_ptr<vornlib::DeviceConfig> user_config() const = 0;
    /// None while the capabilities have not been read.
    virtual std::optional<int> nb_of_channels() const = 0;
    /// The capabilities' texts of channel `nb` (from 1); none for a channel
    /// they do not describe.
    virtual std::optional<std::string> channel_short_name(int nb) const = 0;
    virtual std::optional<std::string> channel_name(int nb) const = 0;
    virtual std::optional<std::string> channel_unit(int nb) const = 0;
    /// The firmware version's parts; throws for a part that is no integer.
    virtual std::vector<long long> version_nb() const = 0;
    virtual std::uint32_t serial_nb() const = 0;
};

/// A Device seen as a DeviceView: every call forwarded.
class ForwardedDevice final : public DeviceView {
  public:
    explicit ForwardedDevice(const Device& device) : _device(device) {}
    std::shared_ptr<vornlib::DeviceConfig> user_config() const override;
    std::optional<int> nb_of_channels() const override;
    std::optional<std::string> channel_short_name(int nb) const override;
    std::optional<std::string> channel_name(int nb) const override;
    std::optional<std::string> channel_unit(int nb) const override;
    std::vector<long long> version_nb() const override;
    std::uint32_t serial_nb() const override;

  private:
    const Device& _device;
};

}  // namespace vornconfig

// An editor page. Channel n (from 1) is editor cc()[n - 1], key n of the
// record's channel_data and channel n of the capabilities.
class Userconfig_Base : public QWidget {
    Q_OBJECT
  public:
    ~Userconfig_Base() override;

    /// Fills the page from the device's user configuration and channel names,
    /// once per page. Throws EditorError, before anything is shown, when the
    /// number of channels or the record is missing or the record is of the
    /// other version.
    void setup(vornconfig::Device& device);
    virtual void setup(const vornconfig::DeviceView& device) = 0;

    /// Copies the page into `target` (a copy of device.user_config() the
    /// main window then sends); all or nothing: on a failure `target` is left
    /// as it was and the exception reaches the caller.
    void fill_in(vornconfig::Device& device, vornlib::DeviceConfig& target,
                 const vornconfig::Password& legacy_password);
    virtual void fill_in(const vornconfig::DeviceView& device, vornlib::DeviceConfig& target,
                         const vornconfig::Password& legacy_password) = 0;
    /// The same into the device's own user_config() record.
    void fill_in(vornconfig::Device& device, const vornconfig::Password& legacy_password = {});
    void fill_in(const vornconfig::DeviceView& device,
                 const vornconfig::Password& legacy_password = {});

    /// The three fields as shown, not trimmed.
    QString sensor_name() const;
    QString user() const;
    QString description() const;

    /// The channel editors, channel 1 first; they are never removed.
    const std::vector<Channelconfig_Base*>& cc() const { return _cc; }
    /// Makes editors up to `val` channels; with enough editors, shows the
    /// first `val` and hides the rest.
    void _set_nb_of_channel_configs(int val);

    std::unique_ptr<Ui_Userconfig_1> ui;

  protected:
    Userconfig_Base();
    /// Appends one editor of the page's version, numbered size() + 1.
    virtual void _add_cc() = 0;
    /// Puts `editor` (new, without parent) below the others.
    void append_editor(std::unique_ptr<Channelconfig_Base> editor);
    /// The setup of both pages: the record of type `Rec` (checked first),
    /// its field `user` into le_user, editors of type `Editor` for the
    /// channels, the sensor name and description, the capabilities' texts,
    /// then each channel's record.
    template <typename Rec, typename Editor>
    void setup_record(const vornconfig::DeviceView& device, std::string Rec::*user);

  private:
    std::vector<Channelconfig_Base*> _cc;
};

// The page of version-1 records (DeviceUserConfig_1).
class Userconfig_1 : public Userconfig_Base {
    Q_OBJECT
  public:
    Userconfig_1();
    using Userconfig_Base::fill_in;
    using Userconfig_Base::setup;
    void setup(const vornconfig::DeviceView& device) override;
    /// The record's password stays as read: the page has no password of its
    /// own and never stores `legacy_password` in clear.
    void fill_in(const vornconfig::DeviceView& device, vornlib::DeviceConfig& target,
                 const vornconfig::Password& legacy_password) override;

  protected:
    void _add_cc() override;
};

// The page of version-2 records (DeviceUserConfig_2).
class Userconfig_2 : public Userconfig_Base {
    Q_OBJECT
  public:
    Userconfig_2();
    using Userconfig_Base::fill_in;
    using Userconfig_Base::setup;
    void setup(const vornconfig::DeviceView& device) override;
    /// Stores the hash of `legacy_password` with the serial number for
    /// firmware up to 0.7, empty bytes for later firmware.
    void fill_in(const vornconfig::DeviceView& device, vornlib::DeviceConfig& target,
                 const vornconfig::Password& legacy_password) override;

  protected:
    void _add_cc() override;
};

/// A new empty page for the record identification `id` (1 or 2), nullptr for
/// any other.
std::unique_ptr<Userconfig_Base> new_user_config(int id);
