/*
 * Moves a user configuration between a device record and an editor page, in both directions. Setup
 * reads the record and the capabilities' texts through a DeviceView, checks both the channel count
 * and the record's type, and only then fills the line edits and channel editors. Filling in takes
 * the opposite path: the fields and editors go into a local copy of the target record, which
 * replaces the target once every step has succeeded. Both versions share the setup template and
 * the channel loop, and differ in record type, editor type and a few fields. Setup has to run
 * before filling in, because it creates the editors that the channel loop reads.
 */
#include "configurator/userconfig.h"

#include <QLineEdit>
#include <QVBoxLayout>
#include <cstdio>

#include "configurator/channelconfig_1.h"
#include "configurator/channelconfig_2.h"
#include "ui_userconfig_1.h"
#include "vornlib/vornlib/vorndevice/config.h"

using vornconfig::EditorError;

namespace vornconfig {

std::shared_ptr<vornlib::DeviceConfig> ForwardedDevice::user_config() const {
    return _device.user_config();
}
std::optional<int> ForwardedDevice::nb_of_channels() const {
    return _device.nb_of_channels();
}
std::optional<std::string> ForwardedDevice::channel_short_name(int nb) const {
    return _device.channel_short_name(nb);
}
std::optional<std::string> ForwardedDevice::channel_name(int nb) const {
    return _device.channel_name(nb);
}
std::optional<std::string> ForwardedDevice::channel_unit(int nb) const {
    return _device.channel_unit(nb);
}
std::vector<long long> ForwardedDevice::version_nb() const {
    return _device.version_nb();
}
std::uint32_t ForwardedDevice::serial_nb() const {
    return _device.serial_nb();
}

}  // namespace vornconfig

namespace {

int version_of(const vornlib::DeviceConfig& rec) {
    return static_cast<int>(rec.identification());
}

/// The record of the page's version, checked before anything is shown.
template <typename Rec>
std::shared_ptr<const Rec> record_of(const vornconfig::DeviceView& device) {
    const std::shared_ptr<vornlib::DeviceConfig> rec = device.user_config();
    if (!rec) throw EditorError("no user configuration has been read from the sensor");
    // The cast pointer shares ownership with the device's record, so the record stays alive for as
    // long as the caller keeps the result, even if the device takes a new one meanwhile.
    auto typed = std::dynamic_pointer_cast<const Rec>(rec);
    if (!typed)
        throw EditorError("a version-" + std::to_string(static_cast<int>(Rec::kIdentification)) +
                          " page cannot show a version-" + std::to_string(version_of(*rec)) +
                          " record");
    return typed;
}

// The writing counterpart of record_of: returns a reference into the caller's own `target`, not a
// copy, and throws on a record of the other version before any field is touched.
template <typename Rec>
Rec& target_of(vornlib::DeviceConfig& target) {
    auto* rec = dynamic_cast<Rec*>(&target);
    if (!rec)
        throw EditorError("a version-" + std::to_string(static_cast<int>(Rec::kIdentification)) +
                          " page cannot fill a version-" + std::to_string(version_of(target)) +
                          " record");
    return *rec;
}

// An unknown count is an error, while a known count of 0 passes and simply makes the channel loops
// do nothing.
int channels_of(const vornconfig::DeviceView& device) {
    const std::optional<int> n = device.nb_of_channels();
    if (!n)
        throw EditorError("the sensor's number of channels is not known (no capabilities read)");
    return *n;
}

// Keeps "no text" apart from an empty text, so the editors' setters can tell the two cases apart.
std::optional<QString> text_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return QString::fromStdString(*s);
}

/// Stores channels 1 to `channels` from the editors into `channel_data`: a
/// cleared editor removes its channel, any other replaces or adds it.
/// Channels outside that range stay as they are.
template <typename Editor, typename Map>
void store_channels(const std::vector<Channelconfig_Base*>& editors, int channels, Map& data) {
    for (int n = 1; n <= channels; ++n) {
        // More editors than channels is fine, since a page keeps the surplus ones hidden. Fewer is
        // an error: with two editors and three channels, channels 1 and 2 are stored and channel 3
        // throws.
        if (static_cast<std::size_t>(n) > editors.size())
            throw EditorError("channel " + std::to_string(n) + " has no editor on the page");
        // Unchecked cast: it holds because each page's _add_cc makes editors of one type only, so
        // the caller has to name the type that belongs to its page.
        auto* editor = static_cast<Editor*>(editors[static_cast<std::size_t>(n) - 1]);
        if (editor->clear()) {
            data.erase(n);
            continue;
        }
        try {
            data.insert_or_assign(n, editor->get_channel_config());
        } catch (const std::exception& e) {
            // Puts the channel number in front of the editor's message. Earlier channels are
            // already changed in `data` at this point, which is why the callers pass the map of a
            // local copy.
            throw EditorError("channel " + std::to_string(n) + ": " + e.what());
        }
    }
}

}  // namespace

// --- Userconfig_Base ---------------------------------------------------------

Userconfig_Base::Userconfig_Base() : QWidget(nullptr), ui(std::make_unique<Ui_Userconfig_1>()) {
    ui->setupUi(this);
    ui->verticalLayout_2->setAlignment(Qt::AlignTop);
}

// Defined here, where Ui_Userconfig_1 is a complete type; the header only declares it, and
// unique_ptr cannot delete an incomplete type.
Userconfig_Base::~Userconfig_Base() = default;

// The temporary view lives until the call returns, so an override of setup must not keep a
// reference to it.
void Userconfig_Base::setup(vornconfig::Device& device) {
    setup(vornconfig::ForwardedDevice(device));
}

void Userconfig_Base::fill_in(vornconfig::Device& device, vornlib::DeviceConfig& target,
                              const vornconfig::Password& legacy_password) {
    fill_in(vornconfig::ForwardedDevice(device), target, legacy_password);
}

void Userconfig_Base::fill_in(vornconfig::Device& device,
                              const vornconfig::Password& legacy_password) {
    fill_in(vornconfig::ForwardedDevice(device), legacy_password);
}

void Userconfig_Base::fill_in(const vornconfig::DeviceView& device,
                              const vornconfig::Password& legacy_password) {
    const std::shared_ptr<vornlib::DeviceConfig> rec = device.user_config();
    if (!rec) throw EditorError("no user configuration has been read from the sensor");
    // The held pointer keeps the record alive during the call, which writes straight into the
    // device's own record.
    fill_in(device, *rec, legacy_password);
}

QString Userconfig_Base::sensor_name() const {
    return ui->le_sensorName->text();
}
QString Userconfig_Base::user() const {
    return ui->le_user->text();
}
QString Userconfig_Base::description() const {
    return ui->le_description->text();
}

// Growing relies on each _add_cc call appending one editor; an override that appended none would
// loop forever. With four editors and `val` 2, the editors at index 0 and 1 are shown and those at
// 2 and 3 hidden.
void Userconfig_Base::_set_nb_of_channel_configs(int val) {
    if (val > static_cast<int>(_cc.size())) {
        while (static_cast<int>(_cc.size()) < val) _add_cc();
        return;
    }
    for (std::size_t k = 0; k < _cc.size(); ++k) _cc[k]->setVisible(static_cast<int>(k) < val);
}

void Userconfig_Base::append_editor(std::unique_ptr<Channelconfig_Base> editor) {
    ui->verticalLayout_2->addWidget(editor.get());  // the content widget now owns it
    // From here on the pointers in _cc do not own anything: the widget tree deletes the editors.
    _cc.push_back(editor.release());
}

// The member pointer `user` lets one body serve both records, whose user fields have different
// names: adjusting_user in version 1, user in version 2.
template <typename Rec, typename Editor>
void Userconfig_Base::setup_record(const vornconfig::DeviceView& device, std::string Rec::*user) {
    // Both checks come before the first show_text, so a failure in either leaves the page as it
    // was.
    const int channels = channels_of(device);
    const std::shared_ptr<const Rec> hold = record_of<Rec>(device);
    const Rec& rec = *hold;
    vornconfig::show_text(ui->le_user, QString::fromStdString(rec.*user));
    // Afterwards _cc holds at least `channels` editors, which the indexing in both loops below
    // depends on.
    _set_nb_of_channel_configs(channels);
    vornconfig::show_text(ui->le_sensorName, QString::fromStdString(rec.name));
    vornconfig::show_text(ui->le_description, QString::fromStdString(rec.description));
    for (int n = 1; n <= channels; ++n) {
        Channelconfig_Base* editor = _cc[static_cast<std::size_t>(n) - 1];
        const std::optional<QString> short_name = text_of(device.channel_short_name(n));
        editor->set_short_name(short_name);
        editor->set_short_name_ph(short_name);
        const std::optional<QString> name = text_of(device.channel_name(n));
        editor->set_name(name);
        editor->set_name_ph(name);
        const std::optional<QString> unit = text_of(device.channel_unit(n));
        editor->set_unit(unit);
        editor->set_unit_ph(unit);
    }
    // A second pass, after the capabilities' texts are set, so that a channel's stored record is
    // applied last. A channel without a record keeps just those texts.
    for (int n = 1; n <= channels; ++n) {
        const auto it = rec.channel_data.find(n);
        if (it == rec.channel_data.end()) continue;
        // A stored version-1 record whose cubic overflows still shows its
        // fields; the Write of that channel fails until they are mended.
        try {
            static_cast<Editor*>(_cc[static_cast<std::size_t>(n) - 1])
                ->set_channel_config(it->second);
        } catch (const vornconfig::CubicOverflowError& e) {
            std::fprintf(stderr, "channel %d: %s\n", n, e.what());
        }
    }
}

// --- Userconfig_1 ------------------------------------------------------------

Userconfig_1::Userconfig_1() = default;

void Userconfig_1::_add_cc() {
    // The number is taken before the append: with no editors yet the first one gets 1, matching
    // its channel.
    append_editor(std::make_unique<Channelconfig_1>(static_cast<int>(cc().size()) + 1));
}

void Userconfig_1::setup(const vornconfig::DeviceView& device) {
    setup_record<vornlib::DeviceUserConfig_1, Channelconfig_1>(
        device, &vornlib::DeviceUserConfig_1::adjusting_user);
}

void Userconfig_1::fill_in(const vornconfig::DeviceView& device, vornlib::DeviceConfig& target,
                           const vornconfig::Password& /*legacy_password*/) {
    auto& out = target_of<vornlib::DeviceUserConfig_1>(target);
    const int channels = channels_of(device);
    // Starting from a copy carries over whatever the page does not edit, such as the password and
    // channels beyond the sensor's count.
    vornlib::DeviceUserConfig_1 rec = out;
    rec.name = sensor_name().toStdString();
    rec.change_date = vornlib::DateTime::now_utc();
    rec.adjusting_user = user().toStdString();
    rec.description = description().toStdString();
    store_channels<Channelconfig_1>(cc(), channels, rec.channel_data);
    rec.adjusting_date = vornlib::DateTime::now_utc();
    // Comes last because reading an editor may throw; until this line the target is untouched.
    out = std::move(rec);
}

// --- Userconfig_2 ------------------------------------------------------------

Userconfig_2::Userconfig_2() = default;

void Userconfig_2::_add_cc() {
    append_editor(std::make_unique<Channelconfig_2>(static_cast<int>(cc().size()) + 1));
}

void Userconfig_2::setup(const vornconfig::DeviceView& device) {
    setup_record<vornlib::DeviceUserConfig_2, Channelconfig_2>(device,
                                                               &vornlib::DeviceUserConfig_2::user);
}

// The version parts are compared lexicographically: {0, 6, 9} and {0, 7} get the hash, while {0,
// 7, 1} is longer than {0, 7}, counts as later and gets empty bytes. A version part that is no
// integer throws here, before the target is changed.
void Userconfig_2::fill_in(const vornconfig::DeviceView& device, vornlib::DeviceConfig& target,
                           const vornconfig::Password& legacy_password) {
    auto& out = target_of<vornlib::DeviceUserConfig_2>(target);
    const int channels = channels_of(device);
    vornlib::DeviceUserConfig_2 rec = out;
    rec.name = sensor_name().toStdString();
    rec.change_date = vornlib::DateTime::now_utc();
    rec.user = user().toStdString();
    rec.description = description().toStdString();
    // Firmware up to 0.7 keeps the hash in the record; later firmware
    // keeps it apart, and the field stays empty.
    rec.password = device.version_nb() <= std::vector<long long>{0, 7}
                       ? vornconfig::create_password_hash(legacy_password, device.serial_nb())
                       : vornlib::Bytes{};
    store_channels<Channelconfig_2>(cc(), channels, rec.channel_data);
    out = std::move(rec);
}

// --- Factory -----------------------------------------------------------------

std::unique_ptr<Userconfig_Base> new_user_config(int id) {
    // The page has no parent, so the caller owns it until it is placed in a window, and has to
    // check for nullptr first.
    if (id == 1) return std::make_unique<Userconfig_1>();
    if (id == 2) return std::make_unique<Userconfig_2>();
    return nullptr;
}
