/*
 * Keeps what was read from a sensor and runs the bus commands that read, write, reset or trigger
 * it. Discover supplies the serial number and device class, and the capabilities add the channel
 * count; together they form the identity under which each configuration read is remembered. A
 * configuration write compares that identity with the present one and then asks the bus again, and
 * it stops before writing if anything differs. Discover and the capabilities therefore have to be
 * read before configurations, and the password hashes also depend on the serial number from
 * Discover.
 */
#include "configurator/device.h"

#include <fmt/format.h>

#include <stdexcept>
#include <variant>

#include "vornlib/vornlib/formatter.h"
#include "vornlib/vornlib/vorndevice/enums.h"

namespace vornconfig {

namespace {

// A decimal integer as the firmware text carries it (blanks around it and a
// sign allowed); std::invalid_argument otherwise.
long long version_part(const std::string& part) {
    std::size_t begin = part.find_first_not_of(" \t\n\r\f\v");
    std::size_t end = part.find_last_not_of(" \t\n\r\f\v");
    // Covers an empty part too, as between the dots of "1..2".
    if (begin == std::string::npos)
        throw std::invalid_argument("invalid version part: '" + part + "'");
    const std::string s = part.substr(begin, end - begin + 1);
    std::size_t digits = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    // std::stoll would accept "12abc" and stop at the letter, so the whole part is checked first.
    // A sign without digits is refused as well.
    if (digits == s.size() || s.find_first_not_of("0123456789", digits) != std::string::npos)
        throw std::invalid_argument("invalid version part: '" + part + "'");
    try {
        return std::stoll(s);
    } catch (const std::out_of_range&) {
        // A number too large for long long is reported like any other bad part, so callers have
        // one exception type to handle.
        throw std::invalid_argument("invalid version part: '" + part + "'");
    }
}

// Whether an identification command got its record; `failure` says why
// not ("error from '<operation>': " and the answer's wire errors), and is
// emptied when it did.
template <typename Record>
bool answered(const std::optional<Record>& rsp, std::string_view operation,
              const vornlib::VornProtocolRsp& answer, std::string& failure) {
    if (rsp) {
        // Clears the text of an earlier failed command, which would otherwise outlive this
        // success.
        failure.clear();
        return true;
    }
    std::string why = answer.error_str();
    // Without this fallback the message would end after the colon when the answer carries no wire
    // error.
    if (why.empty()) why = "no record in the answer";
    failure = fmt::format("error from '{}': {}", operation, why);
    return false;
}

}  // namespace

// "1.12.3" gives {1, 12, 3}. A trailing dot leaves an empty last part, which version_part()
// refuses.
std::vector<long long> version_numbers(const std::string& firmware) {
    std::vector<long long> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = firmware.find('.', start);
        // Without a further dot the length is npos minus start, which substr() cuts to the end of
        // the text.
        parts.push_back(version_part(firmware.substr(start, dot - start)));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// A null protocol is not refused here; the commands fail on it in bus_adapter().
Device::Device(std::shared_ptr<vornlib::VornProtocol> proto, LogFunction log)
    : protocol(std::move(proto)), _log(std::move(log)) {}

// ---------------------------------------------------------------- getters

bool Device::infos_available() const {
    return _desc.has_value() && _cap_class.has_value();
}

bool Device::is_bootloader() const {
    return vornlib::VornDeviceClass::Bootloader_1 == _device_class;
}

std::string Device::name() const {
    return _cap_class ? _cap_class->sensor_name : std::string();
}

std::uint32_t Device::serial_nb() const {
    return _serial_nb;
}

// Getters that go through here throw until a description was read, whereas version_txt(),
// bl_version_txt() and sw_number() answer with an empty value instead.
const vornlib::Description& Device::need_desc() const {
    if (!_desc) throw DeviceNotReadError("no description read from the sensor");
    return *_desc;
}

const vornlib::DeviceClass2& Device::need_cap_class() const {
    if (!_cap_class) throw DeviceNotReadError("no capabilities read from the sensor");
    return *_cap_class;
}

int Device::print_nb() const {
    return need_desc().print_nb;
}

std::string Device::version_str() const {
    return need_desc().firmware;
}

std::vector<long long> Device::version_nb() const {
    return version_numbers(need_desc().firmware);
}

// Gives the firmware text alone, or with the description in quotes behind it, as in 1.2 'text'.
std::string Device::version_txt() const {
    if (!_desc) return {};
    std::string txt = _desc->firmware;
    if (!_desc->sw_desc.empty()) txt += " '" + _desc->sw_desc + "'";
    return txt;
}

std::string Device::bl_version_txt() const {
    if (!_desc) return {};
    auto it = _desc->dict.find("bootloader");
    if (it == _desc->dict.end()) return {};
    // The entries are variants, so one of another type under this key is treated as absent.
    const auto* bl = std::get_if<vornlib::Bootloader>(&it->second);
    if (!bl) return {};
    std::string txt = bl->version;
    if (!bl->desc.empty()) txt += " '" + bl->desc + "'";
    return txt + " (" + std::to_string(bl->nb) + ")";
}

std::optional<int> Device::sw_number() const {
    if (!_desc) return std::nullopt;
    return _desc->sw_nb;
}

// Answers only for a bootloader. The "application" entry is preferred; "otp-1" is used when that
// one is missing or of another type.
std::optional<int> Device::app_sw_number() const {
    if (!is_bootloader() || !_desc) return std::nullopt;
    if (auto it = _desc->dict.find("application"); it != _desc->dict.end())
        if (const auto* app = std::get_if<vornlib::Application>(&it->second)) return app->nb;
    if (auto it = _desc->dict.find("otp-1"); it != _desc->dict.end())
        if (const auto* otp = std::get_if<vornlib::Otp_1>(&it->second)) return otp->app_sw_nb;
    return std::nullopt;
}

std::optional<int> Device::cap_class_hash() const {
    if (!_cap_class_hash) return std::nullopt;
    return _cap_class_hash->device_class;
}

std::optional<int> Device::cap_class_ext_hash() const {
    if (!_cap_class_hash) return std::nullopt;
    return _cap_class_hash->device_class_extension;
}

std::optional<int> Device::nb_of_channels() const {
    if (!_cap_class) return std::nullopt;
    return _cap_class->nb_of_channels;
}

// Throws without capabilities, but gives null for a channel they do not list. The pointer refers
// into the stored record, so it must not be kept across a new cmd_capabilities().
const vornlib::DeviceClass2_Channels* Device::channel(int nb) const {
    const auto& channels = need_cap_class().channels;
    auto it = channels.find(nb);
    return it == channels.end() ? nullptr : &it->second;
}

std::optional<std::string> Device::channel_name(int nb) const {
    if (const auto* ch = channel(nb)) return ch->name;
    return std::nullopt;
}

std::optional<std::string> Device::channel_short_name(int nb) const {
    if (const auto* ch = channel(nb)) return ch->short_;
    return std::nullopt;
}

std::optional<std::string> Device::channel_unit(int nb) const {
    if (const auto* ch = channel(nb)) return ch->unit;
    return std::nullopt;
}

std::string Device::channel_fmt(int nb, const std::string& default_fmt) const {
    // The default stands in both for an unknown channel and for a channel without a format of its
    // own.
    if (const auto* ch = channel(nb)) return ch->display_accuracy.fmt.value_or(default_fmt);
    return default_fmt;
}

// The channel count is empty until the capabilities are read, so the same sensor has a different
// identity before and after that.
SensorIdentity Device::identity() const {
    return {_serial_nb, _device_class, nb_of_channels()};
}

std::string Device::write_failure() const {
    // The device's own reason goes first: it is set when a write was stopped before the protocol's
    // write was called. Otherwise the protocol has the reason.
    return _write_failure.empty() ? protocol->write_failure() : _write_failure;
}

int Device::conversion_time() const {
    // -1 means that no capabilities were read.
    return _cap_class ? _cap_class->conversion_time : -1;
}

int Device::pause_time() const {
    return _cap_class ? _cap_class->pause_time : -1;
}

// ---------------------------------------------------------------- commands
//
// Every command: the protocol operation (and the password hashing) inside
// the adapter's opened scope, so the adapter is open for that one operation
// only; then, with the adapter closed again, test, log, store, return.

namespace {

std::string describe(const SensorIdentity& id) {
    return fmt::format("serial number {}, device class {}, {} channels", id.serial_nb,
                       id.device_class,
                       id.nb_of_channels ? std::to_string(*id.nb_of_channels) : "no");
}

std::string not_written(const std::string& what) {
    return what + ": nothing was written; read the sensor again";
}

std::string wire_error(const vornlib::VornProtocolRsp& answer) {
    std::string why = answer.error_str();
    return why.empty() ? std::string("no record in the answer") : why;
}

}  // namespace

// Compares two remembered identities without any bus traffic. An empty result means they agree.
std::optional<std::string> Device::read_from_another_sensor(const SensorIdentity& from) const {
    const SensorIdentity held = identity();
    if (from == held) return std::nullopt;
    // A Read identified another sensor since this record was read: the
    // record is not this sensor's.
    return not_written("the record was read from another sensor (" + describe(from) + "; now " +
                       describe(held) + ")");
}

// Asks the sensor on the bus who it is and compares it with `held`. It does not open the adapter
// itself, so the caller has to hold an opened scope.
std::optional<Device::Mismatch> Device::bus_mismatch(const SensorIdentity& held) {
    auto [found, answer] = protocol->discover(false, true);
    if (!found) return Mismatch{"the sensor did not answer Discover (" + wire_error(answer) + ")"};
    const auto differs = [](const std::string& what) {
        // The `true` marks a sensor that answered but differs, as opposed to one that gave no
        // usable answer; cmd_read_calibration_config() picks its exception by it.
        return Mismatch{"the sensor is not the one that was read (" + what + ")", true};
    };
    if (found->serial_nb != held.serial_nb)
        return differs(
            fmt::format("serial number {} instead of {}", found->serial_nb, held.serial_nb));
    if (found->device_class != held.device_class)
        return differs(
            fmt::format("device class {} instead of {}", found->device_class, held.device_class));
    auto [caps, caps_answer] = protocol->capabilities_device_class(2);
    // A missing record and one of another class both end up as null here and are reported as an
    // unknown channel count.
    const auto* cls2 = caps ? std::get_if<vornlib::DeviceClass2>(&*caps) : nullptr;
    if (!cls2)
        return Mismatch{"the sensor did not tell its channels (" + wire_error(caps_answer) + ")"};
    // Compared as optionals, so an identity taken before the capabilities were read, with no
    // count, differs from any sensor.
    if (std::optional<int>(cls2->nb_of_channels) != held.nb_of_channels)
        return differs(fmt::format(
            "{} channels instead of {}", cls2->nb_of_channels,
            held.nb_of_channels ? std::to_string(*held.nb_of_channels) : std::string("none")));
    return std::nullopt;
}

std::optional<std::string> Device::sensor_changed(const SensorIdentity& from) {
    // Cleared at the start of each attempt; an old reason would otherwise hide the protocol's in
    // write_failure().
    _write_failure.clear();
    if (auto why = read_from_another_sensor(from)) return why;
    // The first test has shown that `from` equals the held identity, so comparing the bus with the
    // held one also checks the record's origin.
    if (auto mismatch = bus_mismatch(identity())) return not_written(mismatch->why);
    return std::nullopt;
}

std::shared_ptr<vornlib::AbstractZezuVerAdapter> Device::bus_adapter() const {
    if (!protocol) throw vornlib::VornLibError("Device has no command protocol");
    auto adapter = protocol->adapter();
    if (!adapter) throw vornlib::VornLibError("Device's command protocol has no bus adapter");
    return adapter;
}

void Device::log(const std::string& txt) const {
    if (_log) _log(QString::fromStdString(txt), std::nullopt);
}

bool Device::cmd_discover(bool bootloader) {
    auto adapter = bus_adapter();
    // The scope ends with the lambda, so the adapter is already closed when the answer is tested
    // and logged.
    auto [rsp, answer] = [&] {
        auto scope = adapter->opened();
        return protocol->discover(bootloader, !bootloader);
    }();
    if (!answered(rsp, "discover", answer, _failure)) return false;
    log("Discover");
    log(fmt::format("- Protocol version: {}", rsp->proto_version));
    log(fmt::format("- Serial number: {} (0x{:x})", rsp->serial_nb, rsp->serial_nb));
    // A class this program does not know is still a sensor that answered:
    // name it unknown rather than fail the Read.
    log(fmt::format("- Device class: {} '{}'", rsp->device_class,
                    vornlib::vornDeviceClassName(rsp->device_class).value_or("unknown")));
    // Stored only after an answer, so a failed Discover leaves the former identity in place. A new
    // value here makes configurations read under the old identity unwritable until they are read
    // again.
    _serial_nb = rsp->serial_nb;
    _device_class = rsp->device_class;
    return true;
}

bool Device::cmd_description() {
    auto adapter = bus_adapter();
    auto [rsp, answer] = [&] {
        auto scope = adapter->opened();
        return protocol->description();
    }();
    if (!answered(rsp, "description", answer, _failure)) return false;
    log("Description");
    log(vornlib::pretty(rsp->to_value()));
    // Moved only after logging, because the log line still needs the record.
    _desc = std::move(rsp);
    return true;
}

bool Device::cmd_capabilities_hash() {
    auto adapter = bus_adapter();
    auto [rsp, answer] = [&] {
        auto scope = adapter->opened();
        return protocol->capabilities_hash();
    }();
    if (!answered(rsp, "capabilities_hash", answer, _failure)) return false;
    log("Capabilities Hash");
    log(vornlib::pretty(rsp->to_value()));
    _cap_class_hash = rsp;
    return true;
}

bool Device::cmd_capabilities() {
    auto adapter = bus_adapter();
    auto [rsp, answer] = [&] {
        auto scope = adapter->opened();
        return protocol->capabilities_device_class(2);
    }();
    if (!answered(rsp, "capabilities_device_class", answer, _failure)) return false;
    // Asked for class 2, the decoder always gives its class-2 record.
    auto* cls2 = std::get_if<vornlib::DeviceClass2>(&*rsp);
    if (!cls2) {
        // answered() has just cleared the failure text, so this path has to set its own.
        _failure = "error from 'capabilities_device_class': not a device class 2 record";
        return false;
    }
    log("Capabilities Device Class");
    log(vornlib::pretty(cls2->to_value()));
    _cap_class = std::move(*cls2);
    return true;
}

std::shared_ptr<vornlib::DeviceConfig> Device::cmd_read_user_config(const Password& password) {
    auto adapter = bus_adapter();
    std::optional<vornlib::UserConfigResult> result;
    {
        auto scope = adapter->opened();
        // The hash is built from the serial number held by this object, so Discover must have run
        // for this sensor before.
        const vornlib::Bytes hash = create_password_hash(password, _serial_nb);
        result = protocol->read_user_config(hash);
    }
    if (vornlib::password_refused(*result)) {
        // The configuration read earlier stays in place when the password is refused.
        _message = "wrong password";
        return nullptr;
    }
    auto config = std::get<std::shared_ptr<vornlib::DeviceConfig>>(*result);
    log("User Config");
    log(vornlib::pretty(*config));
    // The caller and this object share one record, so a change made through the returned pointer
    // also shows in the stored one.
    _user_config = config;
    _user_config_from = identity();
    return config;
}

vornlib::WriteResult Device::cmd_write_user_config(const Password& old_password,
                                                   const Password& new_password) {
    auto config = user_config();
    if (!config) throw DeviceNotReadError("no user configuration read from the sensor to write");
    auto adapter = bus_adapter();
    // One scope spans the identity check and the write, so the adapter is not closed and reopened
    // between them.
    auto scope = adapter->opened();
    if (auto why = sensor_changed(_user_config_from)) {
        _write_failure = std::move(*why);
        return vornlib::WriteResult::Failed;
    }
    // Hashed after the check, when the bus has just confirmed that the sensor has this serial
    // number.
    const vornlib::Bytes old_hash = create_password_hash(old_password, _serial_nb);
    const vornlib::Bytes new_hash = create_password_hash(new_password, _serial_nb);
    return protocol->write_user_config(*config, old_hash, new_hash);
}

vornlib::WriteResult Device::cmd_write_user_config(std::shared_ptr<vornlib::DeviceConfig> record,
                                                   const Password& old_password,
                                                   const Password& new_password) {
    if (!record) throw DeviceNotReadError("no user configuration to write");
    auto adapter = bus_adapter();
    vornlib::WriteResult result;
    {
        auto scope = adapter->opened();
        // The given record carries no origin of its own, so it is judged by that of the last user
        // configuration read.
        if (auto why = sensor_changed(_user_config_from)) {
            _write_failure = std::move(*why);
            return vornlib::WriteResult::Failed;
        }
        const vornlib::Bytes old_hash = create_password_hash(old_password, _serial_nb);
        const vornlib::Bytes new_hash = create_password_hash(new_password, _serial_nb);
        result = protocol->write_user_config(*record, old_hash, new_hash);
    }
    // The stored record is replaced only after a confirmed write, so a failed attempt leaves the
    // old one in place.
    if (result == vornlib::WriteResult::Written) _user_config = std::move(record);
    return result;
}

std::shared_ptr<vornlib::DeviceConfig> Device::cmd_read_calibration_config() {
    auto adapter = bus_adapter();
    std::shared_ptr<vornlib::DeviceConfig> config;
    std::optional<Mismatch> mismatch;
    {
        auto scope = adapter->opened();
        // The record is kept as this sensor's: it must come from it.
        mismatch = bus_mismatch(identity());
        if (!mismatch) config = protocol->read_calibration_config();
    }
    // Thrown outside the block, once the adapter is closed. A different sensor and a missing
    // answer get different exception types, so a caller can tell them apart.
    if (mismatch && mismatch->answered) throw SensorChangedError(mismatch->why);
    if (mismatch) throw vornlib::VornProtocolError(mismatch->why);
    log("Calibration Config");
    // The protocol may give no record; that null is stored as well and replaces an earlier
    // configuration.
    if (config) log(vornlib::pretty(*config));
    _calibration_config = config;
    _calibration_config_from = identity();
    return config;
}

vornlib::WriteResult Device::cmd_write_calibration_config(const Password& old_password,
                                                          const Password& new_password) {
    auto config = calibration_config();
    if (!config)
        throw DeviceNotReadError("no calibration configuration read from the sensor to write");
    auto adapter = bus_adapter();
    auto scope = adapter->opened();
    // Checked against the calibration's own origin, which can differ from that of the user
    // configuration, since the two are read separately.
    if (auto why = sensor_changed(_calibration_config_from)) {
        _write_failure = std::move(*why);
        return vornlib::WriteResult::Failed;
    }
    const vornlib::Bytes old_hash = create_password_hash(old_password, _serial_nb);
    const vornlib::Bytes new_hash = create_password_hash(new_password, _serial_nb);
    return protocol->write_calibration_config(*config, old_hash, new_hash);
}

vornlib::FlagResult Device::cmd_reset() {
    auto adapter = bus_adapter();
    auto scope = adapter->opened();
    // Sends the held serial number without checking it against the bus first, unlike the
    // configuration writes.
    return protocol->reset(serial_nb());
}

vornlib::FlagResult Device::trigger() {
    auto adapter = bus_adapter();
    auto scope = adapter->opened();
    return protocol->trigger();
}

std::optional<vornlib::ReadCurrentDataRsp> Device::read_data(bool trigger, double delay) {
    auto adapter = bus_adapter();
    auto scope = adapter->opened();
    // Only the record is passed on. The answer with its wire errors is dropped, so an empty result
    // does not tell why.
    return protocol->read_current_data(trigger, delay).first;
}

}  // namespace vornconfig
