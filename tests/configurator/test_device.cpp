// Device against the simulated sensor, through the real HID adapter and the
// simulated HID backend: the Read and Write roads, calibration, the
// bootloader, a sensor that stops answering.
#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "configurator/configurations.h"
#include "configurator/device.h"
#include "tests/sim/sim_adapter.h"
#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_profile.h"
#include "vornlib/vornlib/formatter.h"
#include "vornlib/vornlib/value.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vornprotocol/crc.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

using vornconfig::create_password_hash;
using vornconfig::Device;
using vornlib::Bytes;
using vornlib::WriteResult;

namespace {

// Command numbers as the simulated sensor records them in its requests. Further down 1 stands for
// Discover, 17 for the user configuration and 18 for the calibration.
constexpr int kCapabilities = 5;
constexpr int kReadCurrentData = 9;
constexpr int kTrigger = 12;
// Must equal the serial number of the default sensor profile: the password hashes below are salted
// with it, and with another value the simulated sensor would refuse the right password.
constexpr std::uint32_t kSerial = 123456;

// A packed record with channel 1 only. Tests compare the bytes stored in the sensor with a fresh
// call, so equal arguments must give equal bytes. The password here is a field of the record; the
// hash the sensor checks on access is set separately, in the profile.
Bytes user_config_bytes(const std::string& name, const Bytes& password = {}) {
    vornlib::DeviceUserConfig_2 rec;
    rec.name = name;
    rec.password = password;
    rec.user = "tester";
    vornlib::DeviceUserConfig_2::ChannelConfig ch;
    ch.active = true;
    ch.name = "Temperature";
    rec.channel_data[1] = ch;
    return rec.pack();
}

Bytes calibration_bytes(const std::string& calibrator) {
    vornlib::DeviceCalibrationConfig_1 rec;
    rec.name = "cal";
    rec.calibrator = calibrator;
    vornlib::DeviceCalibrationConfig_1::ChannelConfig ch;
    ch.name = "Temperature";
    ch.calibration_range["start"] = -20.0;
    ch.calibration_range["end"] = 60.0;
    rec.channel_data[1] = ch;
    return rec.pack();
}

// The simulated sensor behind a closed HID adapter, as the main window makes
// it, and a Device over a new protocol with a log that records each line.
constexpr std::uint8_t kReadStart = 4;

// Data of every user-configuration Read_Start the sensor saw.
std::vector<Bytes> read_starts(const vornsim::SimSensor& sensor) {
    // Command 17 is used for more than the start of a read, so the first data byte tells the
    // requests apart. The test for empty data has to come before that byte is looked at.
    std::vector<Bytes> v;
    for (const auto& r : sensor.requests())
        if (r.cmd == 17 && !r.data.empty() && r.data[0] == kReadStart) v.push_back(r.data);
    return v;
}

// Owns the whole chain from the simulated backend up to the Device, so a test can change the
// sensor behind the Device's back. The log callback keeps a pointer to this object, so a Rig must
// stay where it was built: the Device of a copied or moved one would still write to the log of the
// first.
struct Rig {
    std::shared_ptr<vornsim::SimBackend> backend = std::make_shared<vornsim::SimBackend>();
    std::shared_ptr<vornsim::SimSensor> sensor = std::make_shared<vornsim::SimSensor>();
    std::shared_ptr<vornsim::SimCommands> commands;
    std::shared_ptr<vornlib::ZezuVerAdapterHid> adapter;
    std::string path;
    std::vector<std::string> log;
    std::shared_ptr<Device> device;

    // The order matters: attaching the sensor yields the path, and the adapter is made from that
    // path. The adapter starts closed, so each command has to open it by itself.
    explicit Rig(vornsim::SensorProfile p = vornsim::default_sensor_profile()) {
        commands = std::make_shared<vornsim::SimCommands>(std::move(p));
        sensor->setCommandHandler(commands);
        path = backend->attach(sensor);
        backend->setMaxReadWait(std::chrono::milliseconds(20));
        adapter = vornsim::closedHidAdapter(backend, path);
        auto proto = std::make_shared<vornlib::VornProtocol>(adapter);
        // Delays asked for by the protocol return at once, so no test waits for them; a test that
        // cares about a delay puts in its own function.
        proto->set_sleep_function([](double) {});
        // Any coloured log line fails the test that caused it, so every test with a Rig also
        // checks that the Device logs without a colour.
        device = std::make_shared<Device>(proto, [this](const QString& txt, const auto& color) {
            EXPECT_FALSE(color.has_value());
            log.push_back(txt.toStdString());
        });
    }

    // Commands of the requests the sensor saw, in order.
    std::vector<int> cmds() const {
        // The list starts at the last clearRequests(), so tests clear it right before the command
        // whose traffic they check.
        std::vector<int> v;
        for (const auto& r : sensor->requests()) v.push_back(r.cmd);
        return v;
    }
    // Performs the identification that the main tests build on; Discover comes first because it
    // supplies the serial number that salts the password hashes. An ASSERT in a helper leaves just
    // the helper: the test is marked as failed but runs on.
    void read_identity() {
        ASSERT_TRUE(device->cmd_discover());
        ASSERT_TRUE(device->cmd_description());
        ASSERT_TRUE(device->cmd_capabilities_hash());
        ASSERT_TRUE(device->cmd_capabilities());
    }
    // A handler that returns nothing makes the sensor stay attached but give no answer. The state
    // of the sensor remains in commands, so setting that handler again brings the same sensor
    // back.
    void go_silent() {
        sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
            [](const vornsim::Request&) { return std::nullopt; }));
    }
};

// Getters fall into two groups before anything is read: some give a neutral value such as "", -1
// or no value, others throw. version_txt() gives "" while version_str() and version_nb() throw, so
// code that compares versions must know that the description was read. The counters at the end
// show that no getter opens the adapter.
TEST(DeviceState, NewDeviceGivesItsInitialAnswersWithoutBusTraffic) {
    Rig rig;
    const Device& d = *rig.device;
    EXPECT_EQ(d.serial_nb(), 0u);
    EXPECT_FALSE(d.is_bootloader());
    EXPECT_FALSE(d.infos_available());
    EXPECT_EQ(d.name(), "");
    EXPECT_EQ(d.version_txt(), "");
    EXPECT_EQ(d.bl_version_txt(), "");
    EXPECT_EQ(d.sw_number(), std::nullopt);
    EXPECT_EQ(d.app_sw_number(), std::nullopt);
    EXPECT_EQ(d.cap_class_hash(), std::nullopt);
    EXPECT_EQ(d.cap_class_ext_hash(), std::nullopt);
    EXPECT_EQ(d.nb_of_channels(), std::nullopt);
    EXPECT_EQ(d.user_config(), nullptr);
    EXPECT_EQ(d.calibration_config(), nullptr);
    EXPECT_EQ(d.message(), std::nullopt);
    EXPECT_EQ(d.conversion_time(), -1);
    EXPECT_EQ(d.pause_time(), -1);
    EXPECT_THROW(d.print_nb(), vornconfig::DeviceNotReadError);
    EXPECT_THROW(d.version_str(), vornconfig::DeviceNotReadError);
    EXPECT_THROW(d.version_nb(), vornconfig::DeviceNotReadError);
    EXPECT_THROW(d.channel_name(1), vornconfig::DeviceNotReadError);
    EXPECT_THROW(d.channel_fmt(1), vornlib::VornLibError);
    EXPECT_EQ(rig.sensor->requestCount(), 0u);
    EXPECT_EQ(rig.backend->totalOpens(), 0);
    EXPECT_TRUE(rig.log.empty());
}

// Walks through the four identification commands and checks after each what has become known and
// what has not, so a value that appears too early fails as well as one that is missing.
TEST(DeviceRead, IdentificationRoad) {
    Rig rig;
    Device& d = *rig.device;

    ASSERT_TRUE(d.cmd_discover());
    EXPECT_EQ(rig.sensor->requests().back().data, Bytes{3});  // the configuration-enabling form
    EXPECT_EQ(rig.log, (std::vector<std::string>{"Discover", "- Protocol version: 2",
                                                 "- Serial number: 123456 (0x1e240)",
                                                 "- Device class: 2 'Sensor_1'"}));
    EXPECT_EQ(d.serial_nb(), kSerial);
    EXPECT_FALSE(d.is_bootloader());

    rig.log.clear();
    ASSERT_TRUE(d.cmd_description());
    ASSERT_EQ(rig.log.size(), 2u);
    EXPECT_EQ(rig.log[0], "Description");
    EXPECT_EQ(rig.log[1], vornlib::pretty(d.description()->to_value()));
    EXPECT_NE(rig.log[1].find("0.11"), std::string::npos) << rig.log[1];
    EXPECT_EQ(d.version_str(), "0.11");
    // The version is compared as a list of numbers, part by part. As text "0.7" would sort after
    // "0.11"; as {0, 7} and {0, 11} it sorts before.
    EXPECT_EQ(d.version_nb(), (std::vector<long long>{0, 11}));
    EXPECT_GE(d.version_nb(), (std::vector<long long>{0, 11}));  // calibration from 0.11
    EXPECT_EQ(d.version_txt(), "0.11 'Tw4 sensor'");
    EXPECT_EQ(d.bl_version_txt(), "1.2 'bl' (5)");
    EXPECT_EQ(d.print_nb(), 42);
    EXPECT_EQ(d.sw_number(), 263);
    EXPECT_EQ(d.app_sw_number(), std::nullopt);  // not in the bootloader
    EXPECT_FALSE(d.infos_available());           // no capabilities yet

    rig.log.clear();
    ASSERT_TRUE(d.cmd_capabilities_hash());
    EXPECT_EQ(rig.log.at(0), "Capabilities Hash");
    EXPECT_EQ(d.cap_class_hash(), 0x1234);
    EXPECT_EQ(d.cap_class_ext_hash(), 0x5678);

    rig.log.clear();
    ASSERT_TRUE(d.cmd_capabilities());
    EXPECT_EQ(rig.sensor->requests().back().cmd, kCapabilities);
    EXPECT_EQ(rig.sensor->requests().back().data.at(0), 2);
    EXPECT_EQ(rig.log.at(0), "Capabilities Device Class");
    EXPECT_NE(rig.log.at(1).find("Temperature"), std::string::npos);
    EXPECT_TRUE(d.infos_available());
    EXPECT_EQ(d.name(), "Tw4");
    EXPECT_EQ(d.nb_of_channels(), 2);
    EXPECT_EQ(d.channel_name(1), "Temperature");
    EXPECT_EQ(d.channel_short_name(2), "RH");
    EXPECT_EQ(d.channel_unit(1), "\u00b0C");
    EXPECT_EQ(d.channel_fmt(1), "0.2f");  // display byte 0x0A: fixed, 2 digits
    EXPECT_EQ(d.channel_fmt(2), "0.1f");
    // Channels count from 1, so with two channels 0 and 3 are the nearest numbers outside. After
    // the capabilities are read such a number gives no value, or the caller's default format,
    // instead of the exception thrown before the read.
    for (int nb : {0, 3}) {
        EXPECT_EQ(d.channel_name(nb), std::nullopt);
        EXPECT_EQ(d.channel_short_name(nb), std::nullopt);
        EXPECT_EQ(d.channel_unit(nb), std::nullopt);
        EXPECT_EQ(d.channel_fmt(nb), "");
        EXPECT_EQ(d.channel_fmt(nb, "g"), "g");
    }
    EXPECT_EQ(d.conversion_time(), 20);
    EXPECT_EQ(d.pause_time(), 100);

    // One open and close of the adapter per command; closed in between.
    EXPECT_EQ(rig.backend->totalOpens(), 4);
    EXPECT_EQ(rig.backend->openHandles(rig.path), 0);
    EXPECT_FALSE(rig.adapter->is_open());
}

// A command closes the adapter only if it opened it itself. A caller that opened it first can run
// several commands on one connection; the single open in the count shows that the command did not
// open it a second time.
TEST(DeviceRead, AnAdapterOpenAlreadyStaysOpen) {
    Rig rig;
    rig.adapter->open();
    ASSERT_TRUE(rig.device->cmd_discover());
    EXPECT_TRUE(rig.adapter->is_open());
    EXPECT_EQ(rig.backend->totalOpens(), 1);
}

// The returned record is also the one the Device holds, so an editor that changes it changes what
// a later write sends.
TEST(DeviceRead, UserConfigWithoutPassword) {
    vornsim::SensorProfile p;
    p.user_config = user_config_bytes("sensor A");
    Rig rig(p);
    rig.read_identity();
    rig.log.clear();

    auto rec = rig.device->cmd_read_user_config();
    ASSERT_NE(rec, nullptr);
    auto* v2 = dynamic_cast<vornlib::DeviceUserConfig_2*>(rec.get());
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(v2->name, "sensor A");
    EXPECT_EQ(rig.device->user_config(), rec);  // the same object, for the editors
    ASSERT_EQ(rig.log.size(), 2u);
    EXPECT_EQ(rig.log[0], "User Config");
    EXPECT_EQ(rig.log[1], vornlib::pretty(*rec));
    EXPECT_EQ(rig.device->message(), std::nullopt);
    // No password: the Read_Start carries no password bytes.
    EXPECT_EQ(read_starts(*rig.sensor), std::vector<Bytes>{Bytes{kReadStart}});
}

TEST(DeviceRead, RefusedPasswordThenTheRightOne) {
    // The same function that the Device uses makes the hash the sensor expects, salted with the
    // serial number of the default profile. This works because read_identity() runs before the
    // first read; until Discover the Device's serial number is 0.
    const Bytes hash = create_password_hash(QString("geheim"), kSerial);
    vornsim::SensorProfile p;
    p.password_hash = hash;
    p.user_config = user_config_bytes("locked", hash);
    Rig rig(p);
    rig.read_identity();
    rig.log.clear();

    // No password, an empty one and one that differs only in the case of a letter are all refused
    // in the same way: a null result, the message set, nothing stored and nothing logged.
    for (const vornconfig::Password& wrong :
         {vornconfig::Password(), vornconfig::Password(QString("")),
          vornconfig::Password(QString("Geheim"))}) {
        EXPECT_EQ(rig.device->cmd_read_user_config(wrong), nullptr);
        EXPECT_EQ(rig.device->message(), "wrong password");
        EXPECT_EQ(rig.device->user_config(), nullptr);
        EXPECT_TRUE(rig.log.empty());
    }
    EXPECT_FALSE(rig.adapter->is_open());

    // Drops the requests of the refused tries, so that just the start of the successful read is
    // left to compare.
    rig.sensor->clearRequests();
    auto rec = rig.device->cmd_read_user_config(QString("geheim"));
    ASSERT_NE(rec, nullptr);
    Bytes start{kReadStart};
    start.insert(start.end(), hash.begin(), hash.end());  // the hash, never the password
    EXPECT_EQ(read_starts(*rig.sensor), std::vector<Bytes>{start});
    EXPECT_EQ(rig.device->user_config(), rec);
    // Since the message outlives a later success, a caller must judge a read by the returned
    // pointer and may look at message() only when that is null.
    EXPECT_EQ(rig.device->message(), "wrong password");  // kept through later successes
    ASSERT_EQ(rig.log.size(), 2u);
    // The record's password hash shows only as the mask.
    EXPECT_NE(rig.log[1].find(std::string(vornlib::kPasswordMask)), std::string::npos)
        << rig.log[1];

    // A later refusal keeps the record of the earlier read.
    EXPECT_EQ(rig.device->cmd_read_user_config(QString("nope")), nullptr);
    EXPECT_EQ(rig.device->user_config(), rec);
}

// The first argument proves access to the sensor, the second becomes its protection after the
// write. The steps go from "alt" to "neu" and then to none, and each one starts from the state the
// step before left in the sensor.
TEST(DeviceWrite, OldAndNewPasswordHashes) {
    const Bytes old_hash = create_password_hash(QString("alt"), kSerial);
    vornsim::SensorProfile p;
    p.password_hash = old_hash;
    p.user_config = user_config_bytes("before");
    Rig rig(p);
    rig.read_identity();
    auto rec = rig.device->cmd_read_user_config(QString("alt"));
    ASSERT_NE(rec, nullptr);
    // Changes the record the Device holds, through the shared pointer. The writes below name no
    // record, so this edited one is what they send.
    dynamic_cast<vornlib::DeviceUserConfig_2&>(*rec).name = "after";
    rig.log.clear();

    // Wrong old password: the sensor refuses the start, nothing changes.
    EXPECT_EQ(rig.device->cmd_write_user_config(QString("falsch"), QString("neu")),
              WriteResult::WrongPassword);
    EXPECT_EQ(rig.commands->password_hash(), old_hash);
    // The stored bytes are compared as a whole, so a refused start that had already changed part
    // of the record would show.
    EXPECT_EQ(rig.commands->user_config(), user_config_bytes("before"));

    // The right one: written, protected by the new password from now on.
    EXPECT_EQ(rig.device->cmd_write_user_config(QString("alt"), QString("neu")),
              WriteResult::Written);
    EXPECT_EQ(rig.commands->password_hash(), create_password_hash(QString("neu"), kSerial));
    auto stored = vornlib::DeviceConfig::unpack(rig.commands->user_config());
    EXPECT_EQ(dynamic_cast<vornlib::DeviceUserConfig_2&>(*stored).name, "after");
    EXPECT_TRUE(rig.log.empty());  // writes log nothing
    EXPECT_FALSE(rig.adapter->is_open());

    // Without a new password the protection is switched off.
    EXPECT_EQ(rig.device->cmd_write_user_config(QString("neu"), std::nullopt),
              WriteResult::Written);
    EXPECT_TRUE(rig.commands->password_hash().empty());
    // With the protection gone a write without any password is accepted again.
    EXPECT_EQ(rig.device->cmd_write_user_config(), WriteResult::Written);
}

// Writing a given record: the held one stays as read until the sensor took
// the new one.
TEST(DeviceWrite, GivenRecordBecomesTheHeldOneOnlyWhenWritten) {
    // Unlike the test before, the edit is made on a separate record, so a failed write must leave
    // no trace in what the Device holds.
    const Bytes old_hash = create_password_hash(QString("alt"), kSerial);
    vornsim::SensorProfile p;
    p.password_hash = old_hash;
    p.user_config = user_config_bytes("before");
    Rig rig(p);
    rig.read_identity();
    auto rec = rig.device->cmd_read_user_config(QString("alt"));
    ASSERT_NE(rec, nullptr);
    // Packing and unpacking gives an independent record. Copying the shared pointer would not do:
    // the change of the name would then reach the held record before the sensor took it.
    std::shared_ptr<vornlib::DeviceConfig> copy = vornlib::DeviceConfig::unpack(rec->pack());
    dynamic_cast<vornlib::DeviceUserConfig_2&>(*copy).name = "after";

    EXPECT_EQ(rig.device->cmd_write_user_config(copy, QString("falsch"), QString("alt")),
              WriteResult::WrongPassword);
    EXPECT_EQ(rig.device->user_config(), rec);
    EXPECT_EQ(rig.commands->user_config(), user_config_bytes("before"));

    EXPECT_EQ(rig.device->cmd_write_user_config(copy, QString("alt"), QString("alt")),
              WriteResult::Written);
    // The Device takes over the very object it was given, not a copy, so changes made to it after
    // the write are changes to the held record.
    EXPECT_EQ(rig.device->user_config(), copy);
    auto stored = vornlib::DeviceConfig::unpack(rig.commands->user_config());
    EXPECT_EQ(dynamic_cast<vornlib::DeviceUserConfig_2&>(*stored).name, "after");
    EXPECT_FALSE(rig.adapter->is_open());
    // A null record is refused with the same exception as a write with nothing read.
    EXPECT_THROW(rig.device->cmd_write_user_config(nullptr, {}, {}),
                 vornconfig::DeviceNotReadError);
}

// The request count is taken after Discover and must not move: the exception comes before even the
// check of the sensor on the bus.
TEST(DeviceWrite, NothingReadNothingSent) {
    Rig rig;
    ASSERT_TRUE(rig.device->cmd_discover());
    const auto before = rig.sensor->requestCount();
    EXPECT_THROW(rig.device->cmd_write_user_config(), vornconfig::DeviceNotReadError);
    EXPECT_THROW(rig.device->cmd_write_calibration_config(), vornconfig::DeviceNotReadError);
    EXPECT_EQ(rig.sensor->requestCount(), before);
}

// The ways the sensor on the bus can differ from the one that was read, and
// what the check before a write or a calibration read then says.
struct ChangedRow {
    const char* what;
    // Runs after the Device has read the sensor, so the Device still remembers the old state when
    // the next command starts.
    std::function<void(Rig&)> change;
    std::string why;
    /// Another sensor answered (not: none did).
    bool answered;
};

// Each row changes one thing, so each message names one difference. The texts are kept without an
// ending because the write test adds its own, while the calibration read reports them as they are.
std::vector<ChangedRow> changed_sensor_rows() {
    // Wraps a profile edit into a change of the rig: take the current profile, edit it, set it
    // again, so the stored records and the password survive. The inner function copies edit,
    // because it is called long after this one has returned.
    const auto with = [](std::function<void(vornsim::SensorProfile&)> edit) {
        return [edit](Rig& rig) {
            auto p = rig.commands->profile();
            edit(p);
            rig.commands->set_profile(p);
        };
    };
    return {
        {"another sensor at the same port", with([](auto& p) { p.serial = 654321; }),
         "the sensor is not the one that was read (serial number 654321 instead of 123456)", true},
        {"its channels changed", with([](auto& p) { p.channels.pop_back(); }),
         "the sensor is not the one that was read (1 channels instead of 2)", true},
        {"it answers as its bootloader", with([](auto& p) { p.device_class = 1; }),
         "the sensor is not the one that was read (device class 1 instead of 2)", true},
        {"it does not answer", [](Rig& rig) { rig.go_silent(); },
         "the sensor did not answer Discover (rx: no answer)", false},
    };
}

// Before a configuration write, Discover and the capabilities must find the
// sensor whose record is written: the same serial number, device class and
// channel count. Otherwise nothing is sent after them (no password hashed
// with another sensor's serial) and write_failure() says why.
TEST(DeviceWrite, TheSensorOnTheBusMustBeTheOneThatWasRead) {
    // Leaves out whether another sensor answered: a write reports both situations the same way, as
    // Failed with a text in write_failure().
    struct Row {
        const char* what;
        std::function<void(Rig&)> change;
        std::string why;
    };
    const std::string again = ": nothing was written; read the sensor again";
    std::vector<Row> rows;
    for (const ChangedRow& r : changed_sensor_rows())
        rows.push_back({r.what, r.change, r.why + again});
    // Here the Device's identity and the sensor on the bus agree again, because a new Read was
    // done; only the record is from the earlier sensor. The case fails if the check compares the
    // bus with the current identity alone instead of also with the identity kept with the record.
    rows.push_back({"a Read found another sensor since the record was read",
                    [](Rig& rig) {
                        auto p = rig.commands->profile();
                        p.serial = 654321;
                        rig.commands->set_profile(p);
                        rig.read_identity();
                    },
                    "the record was read from another sensor (serial number 123456, device class "
                    "2, 2 channels; now serial number 654321, device class 2, 2 channels)" +
                        again});
    const std::vector<std::pair<const char*, int>> kinds{{"user configuration", 17},
                                                         {"calibration", 18}};
    // Each combination gets a rig of its own, since a change to the sensor cannot be taken back
    // within one.
    for (const auto& [kind, cmd] : kinds) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(kind) + ": " + r.what);
            vornsim::SensorProfile p;
            p.user_config = user_config_bytes("before");
            p.calibration_config = calibration_bytes("Anna");
            Rig rig(p);
            rig.read_identity();
            // Both records are read while the sensor is still the first one, so each of the two
            // writes has something to send and fails for the change alone.
            ASSERT_NE(rig.device->cmd_read_user_config(), nullptr);
            ASSERT_NE(rig.device->cmd_read_calibration_config(), nullptr);
            r.change(rig);
            rig.sensor->clearRequests();
            rig.log.clear();
            const WriteResult result =
                cmd == 17
                    ? rig.device->cmd_write_user_config(QString("neu"), QString("neu"))
                    : rig.device->cmd_write_calibration_config(QString("neu"), QString("neu"));
            EXPECT_EQ(result, WriteResult::Failed);
            EXPECT_EQ(rig.device->write_failure(), r.why);
            // Discover and the capabilities are the check itself. Any command 17 or 18 would mean
            // that the transfer was begun, and with it a hash salted for another sensor could have
            // gone out.
            for (int c : rig.cmds()) EXPECT_TRUE(c == 1 || c == kCapabilities) << c;
            // Both stored records are checked whichever write was tried, so a write that hit the
            // wrong record would be noticed too.
            EXPECT_EQ(rig.commands->user_config(), user_config_bytes("before"));
            EXPECT_EQ(rig.commands->calibration_config(), calibration_bytes("Anna"));
            EXPECT_TRUE(rig.log.empty());
            EXPECT_FALSE(rig.adapter->is_open());
        }
    }
    // The same sensor: Discover, the capabilities, then the transfer.
    vornsim::SensorProfile p;
    p.calibration_config = calibration_bytes("Anna");
    Rig rig(p);
    rig.read_identity();
    ASSERT_NE(rig.device->cmd_read_calibration_config(), nullptr);
    rig.sensor->clearRequests();
    EXPECT_EQ(rig.device->cmd_write_calibration_config(), WriteResult::Written);
    const std::vector<int> cmds = rig.cmds();
    // Three requests are the least a good write can need: Discover, the capabilities and one of
    // the transfer. The first and the last are then checked, which leaves the number of transfer
    // steps open.
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds.front(), 1);
    EXPECT_EQ(cmds.back(), 18);
    // The reason is empty after a success, so a text there belongs to a write that failed.
    EXPECT_EQ(rig.device->write_failure(), "");
}

// A calibration read asks first, as a write does, whether the sensor on the
// bus is the one identified: the record it keeps counts as that sensor's.
// Otherwise it reads nothing and keeps the record it held.
TEST(DeviceCalibration, ReadFindsTheSensorThatWasIdentifiedFirst) {
    // Uses the same rows as the write test, so both checks are held to the same wording.
    for (const ChangedRow& r : changed_sensor_rows()) {
        SCOPED_TRACE(r.what);
        vornsim::SensorProfile p;
        p.calibration_config = calibration_bytes("Anna");
        Rig rig(p);
        rig.read_identity();
        const auto held = rig.device->cmd_read_calibration_config();
        ASSERT_NE(held, nullptr);
        // The identity is copied before the change, because afterwards it must be compared with
        // what the Device still says about the record it kept.
        const vornconfig::SensorIdentity from = rig.device->calibration_config_from();
        EXPECT_EQ(from, rig.device->identity());
        r.change(rig);
        rig.sensor->clearRequests();
        rig.log.clear();
        // The type of the exception separates the two situations: SensorChangedError when a
        // different sensor answered, the protocol's own error when none did. A caller can so tell
        // a wrong sensor from a silent one without reading the text.
        try {
            rig.device->cmd_read_calibration_config();
            ADD_FAILURE() << "read";
        } catch (const vornconfig::SensorChangedError& e) {
            EXPECT_TRUE(r.answered);
            EXPECT_EQ(e.what(), r.why);
        } catch (const vornlib::VornProtocolError& e) {
            EXPECT_FALSE(r.answered);
            EXPECT_EQ(e.what(), r.why);
        }
        for (int c : rig.cmds()) EXPECT_TRUE(c == 1 || c == kCapabilities) << c;
        // The held record and the identity it came from have to stay together. If one were
        // replaced without the other, a later write would be checked against the wrong sensor.
        EXPECT_EQ(rig.device->calibration_config(), held);
        EXPECT_EQ(rig.device->calibration_config_from(), from);
        EXPECT_TRUE(rig.log.empty());
        EXPECT_FALSE(rig.adapter->is_open());
    }
}

// Follows one calibration through reading, editing in place and writing, and then through the
// replacement of the whole record. What counts at each step is the record unpacked from the
// sensor's memory, not what the Device says.
TEST(DeviceCalibration, ReadChangeWrite) {
    vornsim::SensorProfile p;
    p.calibration_config = calibration_bytes("Anna");
    Rig rig(p);
    rig.read_identity();
    rig.log.clear();

    auto rec = rig.device->cmd_read_calibration_config();
    ASSERT_NE(rec, nullptr);
    auto& cal = dynamic_cast<vornlib::DeviceCalibrationConfig_1&>(*rec);
    EXPECT_EQ(cal.calibrator, "Anna");
    EXPECT_EQ(rig.device->calibration_config(), rec);
    ASSERT_EQ(rig.log.size(), 2u);
    EXPECT_EQ(rig.log[0], "Calibration Config");
    EXPECT_EQ(rig.log[1], vornlib::pretty(*rec));

    // The reference leads into the record the Device holds, so this edit is what the next write
    // sends.
    cal.calibrator = "Bert";
    rig.log.clear();
    EXPECT_EQ(rig.device->cmd_write_calibration_config(), WriteResult::Written);
    auto stored = vornlib::DeviceConfig::unpack(rig.commands->calibration_config());
    EXPECT_EQ(dynamic_cast<vornlib::DeviceCalibrationConfig_1&>(*stored).calibrator, "Bert");
    EXPECT_TRUE(rig.log.empty());

    // The import's record replaces the held one and is what gets written.
    auto imported = std::make_shared<vornlib::DeviceCalibrationConfig_1>();
    imported->calibrator = "Import";
    // Still valid after the next line replaces the held record: rec keeps the first record alive,
    // and cal refers into it.
    imported->channel_data[1] = cal.channel_data.at(1);
    rig.device->calibration_config(imported);
    EXPECT_EQ(rig.device->calibration_config(), imported);
    EXPECT_EQ(rig.device->cmd_write_calibration_config(), WriteResult::Written);
    stored = vornlib::DeviceConfig::unpack(rig.commands->calibration_config());
    EXPECT_EQ(dynamic_cast<vornlib::DeviceCalibrationConfig_1&>(*stored).calibrator, "Import");
}

// Reading a calibration needs no password, writing one does. Giving the same password as old and
// new keeps the protection as it is; the hash the sensor checks is the one that also guards the
// user configuration.
TEST(DeviceCalibration, WriteUnderPassword) {
    vornsim::SensorProfile p;
    p.password_hash = create_password_hash(QString("pw"), kSerial);
    p.calibration_config = calibration_bytes("Anna");
    Rig rig(p);
    rig.read_identity();
    ASSERT_NE(rig.device->cmd_read_calibration_config(), nullptr);  // never refused
    EXPECT_EQ(rig.device->cmd_write_calibration_config(), WriteResult::WrongPassword);
    EXPECT_EQ(rig.device->cmd_write_calibration_config(QString("pw"), QString("pw")),
              WriteResult::Written);
}

// In the bootloader the Device knows the application only from the description. app_sw_number()
// therefore has a value here, while the same call on a running sensor gives none.
TEST(DeviceBootloader, DiscoverDescriptionAndNothingElse) {
    Rig rig(vornsim::bootloader_profile(777));
    Device& d = *rig.device;
    ASSERT_TRUE(d.cmd_discover(true));
    EXPECT_EQ(rig.sensor->requests().back().data, Bytes{1});  // the bootloader form
    EXPECT_EQ(rig.log.at(2), "- Serial number: 777 (0x309)");
    EXPECT_EQ(rig.log.at(3), "- Device class: 1 'Bootloader_1'");
    EXPECT_TRUE(d.is_bootloader());
    ASSERT_TRUE(d.cmd_description());
    EXPECT_EQ(d.app_sw_number(), 263);
    EXPECT_EQ(d.version_txt(), "0.11 'bootloader'");
    // A bootloader answers nothing else (Cmd_Error without data, which the
    // protocol cannot decode): the error reaches the caller, nothing is kept.
    rig.log.clear();
    EXPECT_THROW(d.cmd_capabilities_hash(), vornlib::LayoutError);
    EXPECT_THROW(d.cmd_capabilities(), vornlib::VornLibError);
    EXPECT_TRUE(rig.log.empty());
    EXPECT_EQ(d.cap_class_hash(), std::nullopt);
    EXPECT_FALSE(d.infos_available());
    EXPECT_EQ(d.name(), "");
    EXPECT_EQ(d.nb_of_channels(), std::nullopt);
    // The value must still be the initial one: the failed capability commands left nothing half
    // filled behind.
    EXPECT_EQ(d.conversion_time(), -1);
}

TEST(DeviceBootloader, ApplicationNumberFromTheOtpEntry) {
    // With no application present the number comes from the OTP entry, here 301. If that is
    // missing as well there is no number at all, which is an ordinary answer and not an error.
    vornsim::SensorProfile p = vornsim::bootloader_profile(5);
    p.application.present = false;
    p.otp = {true, 5, 4, 301, 17, 1};
    Rig rig(p);
    ASSERT_TRUE(rig.device->cmd_discover(true));
    ASSERT_TRUE(rig.device->cmd_description());
    EXPECT_EQ(rig.device->app_sw_number(), 301);

    p.otp.present = false;
    // A second rig is needed because the first one got its own copy of the profile; later changes
    // to p do not reach it.
    Rig none(p);
    ASSERT_TRUE(none.device->cmd_discover(true));
    ASSERT_TRUE(none.device->cmd_description());
    EXPECT_EQ(none.device->app_sw_number(), std::nullopt);
}

// An unknown class is no failure: Discover returns true and the log calls the class 'unknown'. The
// serial number 0 is logged like any other, so it cannot serve as a sign that Discover failed.
TEST(DeviceDiscover, UnknownClassIsLoggedAndStored) {
    vornsim::SensorProfile p;
    p.device_class = 7;
    p.serial = 0;
    Rig rig(p);
    ASSERT_TRUE(rig.device->cmd_discover());
    EXPECT_EQ(rig.log, (std::vector<std::string>{"Discover", "- Protocol version: 2",
                                                 "- Serial number: 0 (0x0)",
                                                 "- Device class: 7 'unknown'"}));
    EXPECT_FALSE(rig.device->is_bootloader());
}

TEST(DeviceSilent, StopsAnsweringMidWay) {
    vornsim::SensorProfile p;
    p.user_config = user_config_bytes("kept");
    Rig rig(p);
    rig.read_identity();
    ASSERT_NE(rig.device->cmd_read_user_config(), nullptr);
    // Kept to check later that the Device still holds the same object, not just a record with
    // equal content.
    const auto user_config = rig.device->user_config();
    rig.go_silent();
    rig.log.clear();

    // Identification commands: false, nothing logged, earlier values kept.
    EXPECT_FALSE(rig.device->cmd_discover());
    EXPECT_FALSE(rig.device->cmd_description());
    EXPECT_FALSE(rig.device->cmd_capabilities_hash());
    EXPECT_FALSE(rig.device->cmd_capabilities());
    EXPECT_TRUE(rig.log.empty());
    EXPECT_EQ(rig.device->serial_nb(), kSerial);
    EXPECT_EQ(rig.device->version_txt(), "0.11 'Tw4 sensor'");
    EXPECT_EQ(rig.device->name(), "Tw4");
    EXPECT_EQ(rig.device->conversion_time(), 20);
    EXPECT_FALSE(rig.adapter->is_open());

    // The configuration read raises (never the password prompt's false).
    try {
        rig.device->cmd_read_user_config();
        FAIL() << "no error";
    } catch (const vornlib::VornProtocolError& e) {
        // Searching backwards from position 0 can match just at the start, so this tests whether
        // the text begins with the given words.
        EXPECT_EQ(std::string(e.what()).rfind("error from '", 0), 0u) << e.what();
    }
    // Silence is not a refusal. If the message said "wrong password" here, a caller would ask for
    // a password although none was rejected.
    EXPECT_EQ(rig.device->message(), std::nullopt);
    EXPECT_EQ(rig.device->user_config(), user_config);
    EXPECT_THROW(rig.device->cmd_read_calibration_config(), vornlib::VornProtocolError);
    // The same silence reaches the caller in different forms: writes return Failed, reset and
    // trigger give false in the first part of the pair, and reading data gives no value. None of
    // them throws.
    EXPECT_EQ(rig.device->cmd_write_user_config(), WriteResult::Failed);
    EXPECT_FALSE(rig.device->cmd_reset().first);
    EXPECT_FALSE(rig.device->trigger().first);
    EXPECT_EQ(rig.device->read_data(), std::nullopt);
    EXPECT_TRUE(rig.log.empty());

    // Answering again: the next command works whatever the scope left behind.
    rig.sensor->setCommandHandler(rig.commands);
    EXPECT_TRUE(rig.device->cmd_discover());
}

// A sensor that is gone differs from one that is silent. The adapter is closed between commands,
// so each command has to open it anew, and here that fails with an exception where a silent sensor
// makes the same commands return false.
TEST(DeviceSilent, UnpluggedSensorRaisesBeforeSending) {
    Rig rig;
    rig.read_identity();
    rig.backend->remove(rig.path);
    rig.log.clear();
    EXPECT_THROW(rig.device->cmd_discover(), vornlib::VornLibError);
    EXPECT_THROW(rig.device->cmd_description(), vornlib::VornLibError);
    EXPECT_TRUE(rig.log.empty());
    EXPECT_EQ(rig.device->serial_nb(), kSerial);
}

TEST(DeviceErrors, DamagedRecordRaisesAndChangesNothing) {
    vornsim::SensorProfile p;
    p.user_config = user_config_bytes("first");
    Rig rig(p);
    rig.read_identity();
    auto first = rig.device->cmd_read_user_config();
    ASSERT_NE(first, nullptr);

    auto profile = rig.commands->profile();
    // Flipping all bits of the last byte is sure to change the trailer, whatever its value, while
    // the record's content stays intact. The failure can so come from the checksum alone.
    profile.user_config.back() ^= 0xFF;  // CRC trailer broken
    rig.commands->set_profile(profile);
    rig.log.clear();
    EXPECT_THROW(rig.device->cmd_read_user_config(), vornlib::CrcError);
    EXPECT_TRUE(rig.log.empty());
    // The new record must be decoded completely before it replaces the old one; otherwise the
    // damaged read would have cost the Device its good record.
    EXPECT_EQ(rig.device->user_config(), first);
}

// Checks which commands go out and in what order, since the returned values alone would not show
// an extra conversion being started.
TEST(DeviceCommands, ResetTriggerAndReadData) {
    Rig rig;
    // Before Discover the serial is 0, which this sensor does not take.
    EXPECT_FALSE(rig.device->cmd_reset().first);
    ASSERT_TRUE(rig.device->cmd_discover());
    EXPECT_TRUE(rig.device->cmd_reset().first);
    EXPECT_EQ(rig.commands->reset_count(), 1);
    EXPECT_EQ(rig.commands->last_reset_code(), 10);

    rig.sensor->clearRequests();
    auto values = rig.device->read_data();
    ASSERT_TRUE(values);
    EXPECT_EQ(values->values.size(), 2u);
    // Without arguments the present values are fetched as they are; starting a conversion is left
    // to the caller.
    EXPECT_EQ(rig.cmds(), std::vector<int>{kReadCurrentData});  // no Trigger, no new conversion
    EXPECT_EQ(rig.sensor->requests().back().data, Bytes{1});

    rig.sensor->clearRequests();
    EXPECT_TRUE(rig.device->trigger().first);
    EXPECT_EQ(rig.cmds(), std::vector<int>{kTrigger});
    EXPECT_TRUE(rig.sensor->requests().back().data.empty());

    rig.sensor->clearRequests();
    // The trigger has to come before the read, with the delay between them. The rig's empty sleep
    // function swallows the quarter of a second.
    ASSERT_TRUE(rig.device->read_data(true, 0.25));
    EXPECT_EQ(rig.cmds(), (std::vector<int>{kTrigger, kReadCurrentData}));
    EXPECT_FALSE(rig.adapter->is_open());
}

TEST(DeviceOwnership, AReaderKeepsProtocolAndAdapterAlive) {
    Rig rig;
    ASSERT_TRUE(rig.device->cmd_discover());
    // This copy of the pointer is what keeps the protocol alive, and through it the adapter, once
    // the rig has given up its own pointers.
    std::shared_ptr<vornlib::VornProtocol> proto = rig.device->protocol;
    rig.adapter.reset();
    rig.device.reset();  // the main window drops the Device while a reader runs
    std::optional<vornlib::ReadCurrentDataRsp> got;
    // The thread owns a share of the protocol by value. The result is taken by reference, which is
    // sound because the thread is joined before the variable is read.
    std::thread reader([proto, &got] {
        // The protocol does not go through the Device here, so the thread has to open the adapter
        // itself and hold it open until the read is done.
        auto scope = proto->adapter()->opened();
        got = proto->read_current_data(true, 0.0).first;
    });
    reader.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->values.size(), 2u);
}

TEST(DeviceOwnership, TwoProtocolsShareOneAdapter) {
    Rig rig;
    auto second = std::make_shared<vornlib::VornProtocol>(rig.device->protocol->adapter());
    // This Device has no log function. Discover would write log lines, so the test also shows that
    // an empty function is not called.
    Device other(second, {});
    EXPECT_TRUE(other.cmd_discover(true));
    EXPECT_TRUE(rig.device->cmd_discover());
    EXPECT_EQ(rig.device->protocol->adapter(), other.protocol->adapter());
}

}  // namespace

namespace {

TEST(DeviceState, BootloaderOnlyForClassOne) {
    // The classes next to 1 on both sides are included, so a test for "less than 2" or "not 0"
    // would be found out.
    for (auto [cls, boot] : {std::pair{0, false}, {1, true}, {2, false}, {3, false}}) {
        vornsim::SensorProfile p;
        p.device_class = static_cast<std::uint8_t>(cls);
        Rig rig(p);
        ASSERT_TRUE(rig.device->cmd_discover()) << cls;
        EXPECT_EQ(rig.device->is_bootloader(), boot) << cls;
    }
}

// Reads the capabilities before the description, the reverse of the usual order, to show that
// either one alone is not enough and that the order plays no part.
TEST(DeviceState, InfosNeedDescriptionAndCapabilities) {
    Rig rig;
    ASSERT_TRUE(rig.device->cmd_discover());
    ASSERT_TRUE(rig.device->cmd_capabilities());
    EXPECT_FALSE(rig.device->infos_available());  // capabilities alone
    EXPECT_EQ(rig.device->cap_class_hash(), std::nullopt);
    ASSERT_TRUE(rig.device->cmd_description());
    EXPECT_TRUE(rig.device->infos_available());  // no capability hash needed
}

// An empty description must vanish together with its quotes: "0.7" and not "0.7 ''", "1.2 (5)" and
// not "1.2 '' (5)".
TEST(DeviceState, VersionTextsWithEmptyDescriptions) {
    vornsim::SensorProfile p;
    p.fw_minor = 7;
    p.sw_desc = "";
    p.bootloader.desc = "";
    Rig rig(p);
    ASSERT_TRUE(rig.device->cmd_discover());
    ASSERT_TRUE(rig.device->cmd_description());
    EXPECT_EQ(rig.device->version_txt(), "0.7");
    EXPECT_EQ(rig.device->bl_version_txt(), "1.2 (5)");
    EXPECT_LE(rig.device->version_nb(), (std::vector<long long>{0, 7}));  // legacy hash in v2 pages
    // The seven is below the eleven as a number; a comparison of the texts would put it above and
    // offer calibration to a sensor that is too old for it.
    EXPECT_LT(rig.device->version_nb(), (std::vector<long long>{0, 11}));

    // A description without a bootloader entry gives an empty text, the same as before any read.
    p.bootloader.present = false;
    Rig without(p);
    ASSERT_TRUE(without.device->cmd_discover());
    ASSERT_TRUE(without.device->cmd_description());
    EXPECT_EQ(without.device->bl_version_txt(), "");
}

TEST(DeviceCommands, ResetCarriesTheSerialAndCodeTen) {
    Rig rig;
    rig.device->cmd_reset();
    EXPECT_EQ(rig.sensor->requests().back().data,
              (Bytes{0, 0, 0, 0, 10}));  // serial 0 before Discover
    ASSERT_TRUE(rig.device->cmd_discover());
    rig.device->cmd_reset();
    // The serial number goes first, as four little-endian bytes: 123456 is 0x0001E240, so 40 E2 01
    // 00, followed by the code 10.
    EXPECT_EQ(rig.sensor->requests().back().data, (Bytes{0x40, 0xE2, 0x01, 0x00, 10}));
}

TEST(DeviceCommands, ReadDataPassesTriggerAndDelayThrough) {
    Rig rig;
    std::vector<double> sleeps;
    // Replaces the rig's empty sleep function by one that records, so the test sees the delay the
    // protocol asks for without waiting for it.
    rig.device->protocol->set_sleep_function([&](double s) { sleeps.push_back(s); });
    ASSERT_TRUE(rig.device->read_data());
    EXPECT_TRUE(sleeps.empty());  // no trigger: no wait
    ASSERT_TRUE(rig.device->read_data(true, 0.25));
    EXPECT_EQ(sleeps, std::vector<double>{0.25});
}

}  // namespace

namespace {

// Getters that need no bus still answer without a protocol; commands must throw a library error
// that callers already handle, not follow the null pointer.
TEST(DeviceState, WithoutProtocolCommandsRaiseInsteadOfCrashing) {
    Device d(nullptr, {});
    EXPECT_EQ(d.serial_nb(), 0u);
    EXPECT_THROW(d.cmd_discover(), vornlib::VornLibError);
    EXPECT_THROW(d.read_data(), vornlib::VornLibError);
}

}  // namespace

namespace {

// The sensor answers the first `answered` requests of one command and then
// stops answering, at every point of that command in turn. Whatever the
// point: the command fails (false, none, Failed or a device-library error)
// or fully succeeds, never reports success for what did not happen, keeps
// what earlier reads stored, logs nothing on failure, and the next command
// works once the sensor answers again.
enum class Outcome { Ok, Failed, Threw };

// One command for the test below, given as functions of a rig because each point of silence gets a
// fresh one. Which of the two checks runs depends on the outcome of the command, not on the number
// of answered requests.
struct MidWayCase {
    const char* name;
    // Runs the command; Ok only for a complete result.
    std::function<Outcome(Rig&)> run;
    // After Ok: the result is what the sensor holds.
    std::function<void(Rig&)> check_ok;
    // After a failure: the state of the earlier read is still there.
    std::function<void(Rig&)> check_kept;
};

// The names stored here differ from the ones earlier_read() puts into the held records, so each
// check can tell a fresh read from a kept record.
vornsim::SensorProfile midway_profile() {
    vornsim::SensorProfile p;
    p.user_config = user_config_bytes("on the sensor");
    p.calibration_config = calibration_bytes("Anna");
    return p;
}

// The earlier Read whose records must survive a failed command.
void earlier_read(Rig& rig) {
    rig.read_identity();
    ASSERT_NE(rig.device->cmd_read_user_config(), nullptr);
    ASSERT_NE(rig.device->cmd_read_calibration_config(), nullptr);
    // Distinguishable from what the sensor answers next time.
    dynamic_cast<vornlib::DeviceUserConfig_2&>(*rig.device->user_config()).name = "edited";
    dynamic_cast<vornlib::DeviceCalibrationConfig_1&>(*rig.device->calibration_config())
        .calibrator = "Bert";
}

// Takes a record that is not null. A record of another type makes the cast throw std::bad_cast,
// which is no library error and so fails the test.
std::string user_name(const std::shared_ptr<vornlib::DeviceConfig>& c) {
    return dynamic_cast<vornlib::DeviceUserConfig_2&>(*c).name;
}
std::string calibrator(const std::shared_ptr<vornlib::DeviceConfig>& c) {
    return dynamic_cast<vornlib::DeviceCalibrationConfig_1&>(*c).calibrator;
}

Outcome flag(bool ok) {
    return ok ? Outcome::Ok : Outcome::Failed;
}
// A refused password counts as failed too; no password is set in these cases, so it would be wrong
// here as well.
Outcome written(WriteResult r) {
    return r == WriteResult::Written ? Outcome::Ok : Outcome::Failed;
}

// For the identification commands both checks look for the same values, as the sensor would send
// again what is already stored. For the record reads they differ: "on the sensor" or "Anna" after
// a success, "edited" or "Bert" after a failure. For the writes a success means that the edited
// name has arrived in the sensor.
const MidWayCase kMidWay[] = {
    {"discover", [](Rig& r) { return flag(r.device->cmd_discover()); },
     [](Rig& r) { EXPECT_EQ(r.device->serial_nb(), kSerial); },
     [](Rig& r) { EXPECT_EQ(r.device->serial_nb(), kSerial); }},
    {"description", [](Rig& r) { return flag(r.device->cmd_description()); },
     [](Rig& r) { EXPECT_EQ(r.device->version_txt(), "0.11 'Tw4 sensor'"); },
     [](Rig& r) { EXPECT_EQ(r.device->version_txt(), "0.11 'Tw4 sensor'"); }},
    {"capabilities_hash", [](Rig& r) { return flag(r.device->cmd_capabilities_hash()); },
     [](Rig& r) { EXPECT_EQ(r.device->cap_class_hash(), 0x1234); },
     [](Rig& r) { EXPECT_EQ(r.device->cap_class_hash(), 0x1234); }},
    {"capabilities", [](Rig& r) { return flag(r.device->cmd_capabilities()); },
     [](Rig& r) { EXPECT_EQ(r.device->channel_name(1), "Temperature"); },
     [](Rig& r) {
         EXPECT_EQ(r.device->name(), "Tw4");
         EXPECT_EQ(r.device->nb_of_channels(), 2);
     }},
    {"read_user_config",
     [](Rig& r) { return r.device->cmd_read_user_config() ? Outcome::Ok : Outcome::Failed; },
     [](Rig& r) { EXPECT_EQ(user_name(r.device->user_config()), "on the sensor"); },
     [](Rig& r) { EXPECT_EQ(user_name(r.device->user_config()), "edited"); }},
    {"write_user_config", [](Rig& r) { return written(r.device->cmd_write_user_config()); },
     [](Rig& r) {
         EXPECT_EQ(user_name(vornlib::DeviceConfig::unpack(r.commands->user_config())), "edited");
     },
     [](Rig& r) { EXPECT_EQ(user_name(r.device->user_config()), "edited"); }},
    {"read_calibration_config",
     [](Rig& r) { return r.device->cmd_read_calibration_config() ? Outcome::Ok : Outcome::Failed; },
     [](Rig& r) { EXPECT_EQ(calibrator(r.device->calibration_config()), "Anna"); },
     [](Rig& r) { EXPECT_EQ(calibrator(r.device->calibration_config()), "Bert"); }},
    {"write_calibration_config",
     [](Rig& r) { return written(r.device->cmd_write_calibration_config()); },
     [](Rig& r) {
         EXPECT_EQ(calibrator(vornlib::DeviceConfig::unpack(r.commands->calibration_config())),
                   "Bert");
     },
     [](Rig& r) { EXPECT_EQ(calibrator(r.device->calibration_config()), "Bert"); }},
};

class DeviceMidWay : public ::testing::TestWithParam<MidWayCase> {};

// A first run with a willing sensor counts the requests the command needs. The loop then repeats
// it with 0, 1, 2 and so on of them answered: a command of three requests is cut off after 0, 1
// and 2. The number is measured, so a change in the protocol's steps needs no change here.
TEST_P(DeviceMidWay, SilentAfterEveryRequest) {
    const MidWayCase& c = GetParam();
    std::size_t total = 0;
    {
        Rig rig(midway_profile());
        earlier_read(rig);
        rig.sensor->clearRequests();
        // If the command cannot succeed even undisturbed, the count is worthless, so the test
        // stops here.
        ASSERT_EQ(c.run(rig), Outcome::Ok);
        total = rig.sensor->requestCount();
        ASSERT_GT(total, 0u);
    }
    for (std::size_t answered = 0; answered < total; ++answered) {
        SCOPED_TRACE(std::string(c.name) + ": silent after " + std::to_string(answered) + " of " +
                     std::to_string(total) + " requests");
        Rig rig(midway_profile());
        earlier_read(rig);
        rig.log.clear();
        // The counter lives outside the handler because the handler's function cannot change its
        // own captures; through the pointer it can still count down.
        auto left = std::make_shared<std::size_t>(answered);
        rig.sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
            [commands = rig.commands,
             left](const vornsim::Request& req) -> std::optional<vornsim::Answer> {
                // A request that gets no answer is not passed on either, so it has no effect on
                // the sensor. A write that was cut off can then not have changed the stored record
                // by that request.
                if (*left == 0) return std::nullopt;
                --*left;
                return commands->handle(req);
            }));
        Outcome outcome;
        try {
            outcome = c.run(rig);
        } catch (const vornlib::VornLibError&) {
            outcome = Outcome::Threw;
        }
        // An error may leave the adapter open (the scope catches nothing);
        // every other way out closes it.
        if (outcome != Outcome::Threw) {
            EXPECT_FALSE(rig.adapter->is_open());
        }
        // A success with fewer answers than in the counted run is allowed, but then the result
        // must really be there. This is the place where a write that claims too much would be
        // caught.
        if (outcome == Outcome::Ok) {
            c.check_ok(rig);
        } else {
            EXPECT_TRUE(rig.log.empty());
            c.check_kept(rig);
        }
        // The sensor answers again: the next command works.
        rig.sensor->setCommandHandler(rig.commands);
        // Also covers the case of an adapter left open by an error: the next command has to cope
        // with both states.
        EXPECT_TRUE(rig.device->cmd_discover());
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, DeviceMidWay, ::testing::ValuesIn(kMidWay),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Records the sensor sends that do not decode: the records' own error, with
// its text, reaches the caller of the user- and calibration-configuration
// reads; nothing is logged or kept.
struct BadRecordCase {
    const char* name;
    Bytes record;
    const char* what;
};

// The checksum is taken over the bytes before it is appended. The record then passes the checksum
// test, and the decoder gets as far as the identification, which is what the case is about.
Bytes with_crc(Bytes b) {
    const Bytes crc = vornlib::Crc16::calcb(b);
    b.insert(b.end(), crc.begin(), crc.end());
    return b;
}

// Works on its own copy of a record that must not be empty.
Bytes broken_crc(Bytes b) {
    b.back() ^= 0xFF;
    return b;
}

class DeviceBadRecord : public ::testing::TestWithParam<BadRecordCase> {};

TEST_P(DeviceBadRecord, ReachesTheCallerWithItsText) {
    const BadRecordCase& c = GetParam();
    vornsim::SensorProfile p;
    p.user_config = user_config_bytes("first");
    p.calibration_config = calibration_bytes("Anna");
    Rig rig(p);
    rig.read_identity();
    const auto user = rig.device->cmd_read_user_config();
    const auto cal = rig.device->cmd_read_calibration_config();
    ASSERT_NE(user, nullptr);
    ASSERT_NE(cal, nullptr);

    // The good records were read before this point, so there is something that the failing reads
    // could wrongly replace.
    auto profile = rig.commands->profile();
    profile.user_config = c.record;
    profile.calibration_config = c.record;
    rig.commands->set_profile(profile);
    rig.log.clear();
    // Both reads get the same bytes and must report the same text, because these faults are found
    // before it matters which kind of record was expected.
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0)
                rig.device->cmd_read_user_config();
            else
                rig.device->cmd_read_calibration_config();
            ADD_FAILURE() << "no error, read " << which;
        } catch (const vornlib::VornLibError& e) {
            // Compares the characters. With EXPECT_EQ two plain C strings would be compared by
            // address.
            EXPECT_STREQ(e.what(), c.what) << "read " << which;
        }
    }
    EXPECT_TRUE(rig.log.empty());
    EXPECT_EQ(rig.device->user_config(), user);
    EXPECT_EQ(rig.device->calibration_config(), cal);
}

INSTANTIATE_TEST_SUITE_P(
    Records, DeviceBadRecord,
    ::testing::Values(BadRecordCase{"crc", broken_crc(user_config_bytes("x")), "Crc Error"},
                      BadRecordCase{"unknown_identification", with_crc({7, 0, 1, 2}),
                                    "Unknown identification"},
                      // One zero byte checks with CRC-16/ARC but holds no identification.
                      BadRecordCase{"no_identification", {0x00}, "could not parse identification"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
