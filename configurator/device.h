// One attached sensor as the configurator's windows see it. Each command runs
// one operation of the command protocol inside the adapter's `opened` scope,
// keeps what it read, and writes a title line and the record to the log pane;
// the getters derive identity, versions, software numbers, channel facts and
// timing from what was kept.
//
// Ownership: hold a Device through std::shared_ptr. It owns its protocol
// (std::shared_ptr, so a reader thread that copied `protocol` keeps protocol
// and adapter alive), and the protocol owns its adapter; a second protocol
// (the firmware update's) may share the same adapter.
//
// Failures: the identification commands return false when the answer is
// missing (failure() then says why); the user-configuration read returns
// nullptr when the password is refused (and leaves message() "wrong
// password"); the writes pass on the protocol's WriteResult, or give Failed
// without sending a record when the sensor on the bus is not the one that
// was read (write_failure() then says why); the calibration read throws
// SensorChangedError, without reading, when another sensor answers. No command
// catches an exception: adapter errors, VornProtocolError, CrcError,
// DataError and ConfigError reach the caller, all derived from
// vornlib::VornLibError.
//
// Used from the GUI thread only; no locks. Reader threads use `protocol`
// (its adapter's opened scope and read_current_data) and nothing else.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configurator/configurations.h"
#include "vornlib/vornlib/vorndevice/config.h"
#include "vornlib/vornlib/vornlib.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

namespace vornconfig {

/// A getter asked for a record that no read has provided yet.
class DeviceNotReadError : public vornlib::VornLibError {
  public:
    using vornlib::VornLibError::VornLibError;
};

/// A read found another sensor on the bus than the one identified: its
/// serial number, device class or channel count differ. Nothing was read.
class SensorChangedError : public vornlib::VornProtocolError {
  public:
    using vornlib::VornProtocolError::VornProtocolError;
};

/// A firmware text split at "." as integers ("0.11" gives {0, 11}; blanks
/// and a sign around a part are allowed); std::invalid_argument "invalid
/// version part: '<part>'" for a part that is no integer.
std::vector<long long> version_numbers(const std::string& firmware);

/// What tells one sensor from another on the same adapter: the serial
/// number and device class of Discover and the channel count of the
/// capabilities (none while no capabilities were read).
struct SensorIdentity {
    std::uint32_t serial_nb = 0;
    int device_class = 0;
    std::optional<int> nb_of_channels;
    bool operator==(const SensorIdentity&) const = default;
};

class Device {
  public:
    /// The main window's log function: a text and an optional colour name.
    /// Device passes the text alone.
    using LogFunction =
        std::function<void(const QString& txt, const std::optional<QString>& color)>;

    /// Stores both; sends nothing. `proto` may be a subclass (the bootloader
    /// protocol of the firmware update).
    Device(std::shared_ptr<vornlib::VornProtocol> proto, LogFunction log);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    /// The command protocol; the measured-value readers and the firmware
    /// update use it directly.
    const std::shared_ptr<vornlib::VornProtocol> protocol;

    // --- Getters (never talk to the sensor, never log, never change state) --

    /// Description and class-2 capabilities both held.
    bool infos_available() const;
    /// The device class of the last Discover is Bootloader_1.
    bool is_bootloader() const;
    /// The device class of the last Discover; 0 before the first.
    int device_class() const { return _device_class; }
    /// Sensor name of the capabilities; empty before.
    std::string name() const;
    /// 0 before the first Discover.
    std::uint32_t serial_nb() const;
    /// Throw DeviceNotReadError without a description.
    int print_nb() const;
    std::string version_str() const;
    /// The firmware text split at "." as integers; also std::invalid_argument
    /// for a part that is no integer. Compare with std::vector's operators:
    /// {0, 11} <= version_nb() enables calibration.
    std::vector<long long> version_nb() const;
    /// "0.11 'beta'", or "0.11" with an empty software description; empty
    /// without a description.
    std::string version_txt() const;
    /// "1.2 'stm' (4711)" or "1.2 (4711)"; empty without a "bootloader" entry.
    std::string bl_version_txt() const;
    std::optional<int> sw_number() const;
    /// In the bootloader: the application's software number ("application"
    /// entry, else "otp-1"); none otherwise.
    std::optional<int> app_sw_number() const;
    std::optional<int> cap_class_hash() const;
    std::optional<int> cap_class_ext_hash() const;
    std::optional<int> nb_of_channels() const;
    /// The held record itself (editors change it in place before a write).
    std::shared_ptr<vornlib::DeviceConfig> user_config() const { return _user_config; }
    std::shared_ptr<vornlib::DeviceConfig> calibration_config() const {
        return _calibration_config;
    }
    /// The calibration window's import puts its record here; it counts as
    /// a record of the sensor identified now.
    void calibration_config(std::shared_ptr<vornlib::DeviceConfig> config) {
        _calibration_config = std::move(config);
        _calibration_config_from = identity();
    }
    /// "wrong password" once a user-configuration read was refused.
    std::optional<std::string> message() const { return _message; }
    /// Why the last identification command gave false, as "error from
    /// '<operation>': <wire error>"; empty after one that gave true.
    const std::string& failure() const { return _failure; }
    /// The sensor as the last Discover and capabilities read knew it.
    SensorIdentity identity() const;
    /// The sensor each held record was read from (for an imported
    /// calibration record: the one identified at the import).
    const SensorIdentity& user_config_from() const { return _user_config_from; }
    const SensorIdentity& calibration_config_from() const { return _calibration_config_from; }
    /// None while `from` is the sensor identified now; else why a record
    /// read from `from` must not be written, as write_failure() says it.
    std::optional<std::string> read_from_another_sensor(const SensorIdentity& from) const;
    /// Why the last configuration write gave Failed: the protocol's
    /// write_failure(), or the text of the sensor check that kept the write
    /// from being sent (see cmd_write_user_config).
    std::string write_failure() const;

    /// Channel facts of the capability record (channels from 1); none for a
    /// channel the record lacks; DeviceNotReadError without capabilities.
    std::optional<std::string> channel_name(int nb) const;
    std::optional<std::string> channel_short_name(int nb) const;
    std::optional<std::string> channel_unit(int nb) const;
    /// The channel's number-format text, `default_fmt` for a missing channel.
    std::string channel_fmt(int nb, const std::string& default_fmt = "") const;
    /// Milliseconds; -1 before the capabilities were read.
    int conversion_time() const;
    int pause_time() const;

    /// The records as read (nullptr / nullopt before).
    const std::optional<vornlib::Description>& description() const { return _desc; }
    const std::optional<vornlib::DeviceClass2>& capabilities() const { return _cap_class; }

    // --- Commands -------------------------------------------------------------

    /// Discover (the configuration-enabling form, or the bootloader form).
    bool cmd_discover(bool bootloader = false);
    bool cmd_description();
    bool cmd_capabilities_hash();
    /// Always the capabilities of device class 2.
    bool cmd_capabilities();
    /// The record (also kept), or nullptr when the sensor refused the
    /// password (message() is then "wrong password").
    std::shared_ptr<vornlib::DeviceConfig> cmd_read_user_config(const Password& password = {});
    /// Writes user_config() with the hashes of both passwords.
    ///
    /// Every configuration write first makes sure that the sensor on the
    /// bus is the one whose record it sends: the identity held when the
    /// record was read (or imported) must still be identity(), and a
    /// Discover and a capabilities read must find that serial number, device
    /// class and channel count on the bus. Otherwise nothing is sent (no
    /// password is hashed with another sensor's serial number), the result
    /// is Failed and write_failure() says why and asks for a new read.
    vornlib::WriteResult cmd_write_user_config(const Password& old_password = {},
                                               const Password& new_password = {});
    /// Writes `record` (an edited copy of user_config(), say) with the hashes
    /// of both passwords; only when the sensor took it does it become
    /// user_config(), so a refused or failed write leaves the record as read.
    vornlib::WriteResult cmd_write_user_config(std::shared_ptr<vornlib::DeviceConfig> record,
                                               const Password& old_password,
                                               const Password& new_password);
    /// The record (also kept); every problem throws. As a write does, it
    /// first makes sure with Discover and a capabilities read that the
    /// sensor on the bus is identity(): SensorChangedError when another one
    /// answers, VornProtocolError when none does; nothing is read then and
    /// the held record stays.
    std::shared_ptr<vornlib::DeviceConfig> cmd_read_calibration_config();
    vornlib::WriteResult cmd_write_calibration_config(const Password& old_password = {},
                                                      const Password& new_password = {});
    /// Reset with serial_nb() and the default code (restart into the bootloader).
    vornlib::FlagResult cmd_reset();
    /// Trigger without a data byte.
    vornlib::FlagResult trigger();
    /// The measured values, without a new conversion and wait by default.
    std::optional<vornlib::ReadCurrentDataRsp> read_data(bool trigger = false, double delay = 0.0);

  private:
    /// The protocol's adapter, held for the length of one command.
    std::shared_ptr<vornlib::AbstractZezuVerAdapter> bus_adapter() const;
    void log(const std::string& txt) const;
    const vornlib::Description& need_desc() const;
    const vornlib::DeviceClass2& need_cap_class() const;
    const vornlib::DeviceClass2_Channels* channel(int nb) const;
    /// Why the sensor on the bus is not `held`: it did not answer Discover or
    /// the capabilities read (`answered` false), or another one did.
    struct Mismatch {
        std::string why;
        bool answered = false;
    };
    /// Inside a command's opened scope: Discover and the capabilities; none
    /// when they find `held`.
    std::optional<Mismatch> bus_mismatch(const SensorIdentity& held);
    /// Inside the write's opened scope: none when the sensor on the bus is
    /// the one `from` names, else the text for write_failure().
    std::optional<std::string> sensor_changed(const SensorIdentity& from);

    std::uint32_t _serial_nb = 0;
    int _device_class = 0;
    LogFunction _log;
    std::optional<vornlib::Description> _desc;
    std::optional<vornlib::CapabilitiesRspHash> _cap_class_hash;
    std::optional<vornlib::DeviceClass2> _cap_class;
    std::shared_ptr<vornlib::DeviceConfig> _user_config;
    std::shared_ptr<vornlib::DeviceConfig> _calibration_config;
    std::optional<std::string> _message;
    std::string _failure;
    // The sensor each configuration record was read from.
    SensorIdentity _user_config_from;
    SensorIdentity _calibration_config_from;
    std::string _write_failure;
};

}  // namespace vornconfig
