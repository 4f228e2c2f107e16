// Another sensor takes the place of the one that was read: the same HID path
// and USB serial string, or the same FT4222 bridge, so no hot-plug report
// comes. No window, file or page may then pair one sensor's record with the
// other's serial number, name or channels. Every case runs on both ways to
// the sensor.
#include <QCheckBox>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>

#include "configurator/calibration_data.h"
#include "configurator/modal.h"
#include "rig.h"
#include "tests/sim/sim_core.h"
#include "ui_calibration.h"
#include "vornlib/vornlib/json.h"

namespace mwtest {
namespace {

using vornconfig::create_password_hash;

constexpr int kCalibrationConfig = 18;

// A packed calibration record with a channel record for each of
// 1..`channels`, set apart by `calibrator`.
Bytes calibration_record(int channels, const std::string& calibrator) {
    vornlib::DeviceCalibrationConfig_1 rec;
    rec.change_date = vornlib::DateTime::from_parts(2024, 2, 2, 10, 0, 0);
    rec.validity = vornlib::DateTime::from_parts(2026, 6, 30);
    rec.calibrator = calibrator;
    for (int n = 1; n <= channels; ++n) {
        vornlib::DeviceCalibrationConfig_1::ChannelConfig ch;
        ch.name = calibrator + std::to_string(n);
        ch.conversion_factors["a1"] = 1.0;
        ch.calibration_range["start"] = 0.0;
        ch.calibration_range["end"] = 100.0;
        rec.channel_data[n] = ch;
    }
    return rec.pack();
}

// Sensor A: serial 1001, two channels. Sensor B: serial 2002, three.
vornsim::SensorProfile sensor_a() {
    auto p = profile(1001);
    p.sensor_name = "Alpha";
    p.calibration_config = calibration_record(2, "Anna");
    return p;
}

vornsim::SensorProfile sensor_b() {
    auto p = profile(2002);
    p.sensor_name = "Beta";
    p.channels.push_back({"P", "Pressure", "hPa", 0x09, 1013.0f, 0.0f});
    p.user_config = user_config_2({false, false, false});
    p.calibration_config = calibration_record(3, "Bert");
    return p;
}

enum class Transport { Hid, Bridge };

class Swap : public MainWindowTest, public ::testing::WithParamInterface<Transport> {
  public:
    /// The window over sensor `p`, on the transport of the case; nothing
    /// read yet.
    void start(vornsim::SensorProfile p) {
        sensor = std::make_shared<vornsim::SimSensor>();
        sensor->setCommandHandler(std::make_shared<vornsim::SimCommands>(std::move(p)));
        if (GetParam() == Transport::Hid) {
            backend->attach(sensor, vornsim::SimBackend::sensorInfo({}, "1001", "Tw4"));
            make_window();
            ASSERT_TRUE(wait_entries(1));
            EXPECT_EQ(entries(), QStringList{"Tw4 - 1001"});
        } else {
            library = std::make_shared<vornsim::SimFt4222Library>();
            bridge = library->addFt4222h(0x21);
            bridge->attach(sensor);
            vornft4222::setCurrentLibrary(library);
            make_window();
        }
        ASSERT_NE(w->device(), nullptr);
    }

    /// Another sensor in the place of the first, without a hot-plug report.
    void swap(vornsim::SensorProfile p) {
        commands = std::make_shared<vornsim::SimCommands>(std::move(p));
        if (GetParam() == Transport::Hid) {
            sensor->setCommandHandler(commands);
        } else {
            sensor = std::make_shared<vornsim::SimSensor>();
            sensor->setCommandHandler(commands);
            bridge->detachAll();
            bridge->attach(sensor);
        }
        sensor->clearRequests();
        ASSERT_EQ(w->ui->cb_adapter->count(), 1);
    }

    int count(int cmd) const {
        int n = 0;
        for (const auto& r : sensor->requests()) n += r.cmd == cmd;
        return n;
    }
    /// The password hashes of the user-configuration reads sent.
    std::vector<Bytes> read_hashes() const {
        std::vector<Bytes> v;
        for (const auto& r : sensor->requests())
            if (r.cmd == kUserConfig && !r.data.empty() && r.data[0] == kReadStart)
                v.emplace_back(r.data.begin() + 1, r.data.end());
        return v;
    }

    /// A read sensor with its calibration window open after its first read.
    Calibration* calibrating(vornsim::SensorProfile p) {
        start(std::move(p));
        read();
        click(w->ui->but_calib);
        if (!w->_calibUi) return nullptr;
        QTest::qWait(50);  // its first read
        return w->_calibUi.get();
    }

    /// Exports the window's contents to `name` in the test's folder; the
    /// file's text.
    std::string exported(Calibration& c, const QString& name) {
        const QString path = dir.filePath(name);
        vornconfig::modal::Hooks hooks;
        hooks.file = [path](QFileDialog&) { return std::optional<QString>(path); };
        const vornconfig::modal::Hooks previous = vornconfig::modal::setHooks(hooks);
        c._export();
        vornconfig::modal::setHooks(previous);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << c._statusbar->currentMessage().toStdString();
        return f.readAll().toStdString();
    }

    std::shared_ptr<vornsim::SimSensor> sensor;
    std::shared_ptr<vornsim::SimCommands> commands;
    std::shared_ptr<vornsim::SimFt4222Library> library;
    std::shared_ptr<vornsim::SimBridge> bridge;
    QTemporaryDir dir;
};

std::int64_t serial_of(const std::string& document) {
    const vornlib::Value doc = vornlib::json_loads(document);
    return doc.as_map()
        .at(vornlib::ValueKey(std::string("sensor")))
        .as_map()
        .at(vornlib::ValueKey(std::string("serial_number")))
        .as_int();
}

QStringList tab_titles(const Calibration& c) {
    QStringList out;
    for (int i = 0; i < c.ui->tabWidget->count(); ++i) out << c.ui->tabWidget->tabText(i);
    return out;
}

// The calibration window's Read after the swap reads nothing and says what
// to do; Export and Sign still pair A's record with A's serial number and
// channels. Doing as told (closing the window, so that the main window
// reads) brings B's labels, page and, in a new window, B's record and tabs.
TEST_P(Swap, TheCalibrationWindowKeepsItsSensorUntilTheMainWindowReadsTheNewOne) {
    Calibration* c = calibrating(sensor_a());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->ui->le_calibrator->text(), "Anna");
    c->_signing_key = vornconfig::ed25519::PrivateKey::generate();
    c->_verification_key = c->_signing_key->public_key();
    c->_updateSignStatus();

    swap(sensor_b());
    c->_statusbar->clearMessage();
    c->_read();
    EXPECT_EQ(c->_statusbar->currentMessage(),
              "Error reading calibration config: the sensor is not the one that was read (serial "
              "number 2002 instead of 1001); close this window to read the new sensor");
    EXPECT_EQ(count(kCalibrationConfig), 0);
    EXPECT_EQ(c->ui->le_calibrator->text(), "Anna");
    EXPECT_EQ(c->_cc.at(2)->name(), "Anna2");
    EXPECT_EQ(tab_titles(*c), (QStringList{"Ch 1 - Temperature", "Ch 2 - Humidity"}));

    // Signed over A's serial number, with A's two channels.
    c->ui->cb_sign->setChecked(true);
    const std::string text = exported(*c, "a.vcal");
    EXPECT_EQ(serial_of(text), 1001);
    const auto file = vornconfig::calibration_data::parse(text, 263);
    EXPECT_EQ(file.record->calibrator, "Anna");
    EXPECT_EQ(file.record->channel_data.size(), 2u);
    const auto [signature, signed_bytes] = file.record->signature_verification();
    // 1001 as unsigned 32-bit little-endian, then the signed bytes.
    Bytes message(4 + signed_bytes.size(), 0);
    message[0] = 0xE9;
    message[1] = 0x03;
    std::copy(signed_bytes.begin(), signed_bytes.end(), message.begin() + 4);
    EXPECT_TRUE(c->_verification_key->verify(signature.value, message));

    // Written nowhere: the Write finds B too.
    c->_write();
    EXPECT_TRUE(c->_statusbar->currentMessage().startsWith(
        "Writing configuration failed: the sensor is not the one that was read (serial number "
        "2002 instead of 1001)"));
    EXPECT_EQ(count(kCalibrationConfig), 0);

    // As told: the window closed, the main window reads B.
    c->close();
    EXPECT_TRUE(w->isEnabled());
    EXPECT_EQ(w->ui->lab_serial->text(), "2002");
    EXPECT_TRUE(w->ui->lab_name->text().contains("Beta"));
    ASSERT_NE(w->config_ui, nullptr);
    EXPECT_EQ(w->device()->user_config_from(), w->device()->identity());
    EXPECT_EQ(buttons(), (std::vector<bool>(5, true)));
    click(w->ui->but_calib);
    ASSERT_NE(w->_calibUi, nullptr);
    Calibration* fresh = w->_calibUi.get();
    QTest::qWait(50);
    EXPECT_EQ(tab_titles(*fresh),
              (QStringList{"Ch 1 - Temperature", "Ch 2 - Humidity", "Ch 3 - Pressure"}));
    EXPECT_EQ(fresh->ui->le_calibrator->text(), "Bert");
    EXPECT_EQ(fresh->_cc.at(3)->name(), "Bert3");
    fresh->ui->cb_sign->setChecked(false);
    const std::string b_text = exported(*fresh, "b.vcal");
    EXPECT_EQ(serial_of(b_text), 2002);
    EXPECT_EQ(vornconfig::calibration_data::parse(b_text, 263).record->channel_data.size(), 3u);
    fresh->_write();
    EXPECT_EQ(fresh->_statusbar->currentMessage(), "Writing configuration succeeded");
}

// The password prompt stays open while A is swapped for B. Its answer runs
// the whole Read: B is identified, and the password is hashed with B's
// serial number, so A's password is refused and B's own opens B's record.
TEST_P(Swap, APromptAnsweredAfterTheSwapReadsTheSensorNowThere) {
    auto a = sensor_a();
    a.password_hash = create_password_hash(QString("alpha"), 1001);
    start(a);
    read();
    ASSERT_TRUE(dialog().isVisible());
    auto b = sensor_b();
    b.password_hash = create_password_hash(QString("beta"), 2002);
    swap(b);

    answer("alpha");
    EXPECT_EQ(count(kDiscover), 1);
    EXPECT_EQ(w->ui->lab_serial->text(), "2002");
    EXPECT_EQ(status(), "Error getting user config: wrong password");
    EXPECT_EQ(w->config_ui, nullptr);
    EXPECT_EQ(read_hashes(), std::vector<Bytes>{create_password_hash(QString("alpha"), 2002)});

    sensor->clearRequests();
    answer("beta");
    EXPECT_EQ(status(), "Reading configuration succeeded");
    EXPECT_EQ(read_hashes(), std::vector<Bytes>{create_password_hash(QString("beta"), 2002)});
    ASSERT_NE(w->config_ui, nullptr);
    EXPECT_EQ(w->device()->identity().nb_of_channels, 3);
    EXPECT_EQ(w->device()->user_config_from(), w->device()->identity());
    EXPECT_TRUE(w->ui->lab_name->text().contains("Beta"));
    EXPECT_EQ(buttons(), (std::vector<bool>(5, true)));
}

// The second Read after the swap fails half-way. The labels and the page
// then show one sensor: the one read before when the capabilities did not
// come (and a Write finds the change on the bus), the new one without a page
// when its user configuration did not.
TEST_P(Swap, AFailedSecondReadShowsOneSensor) {
    // The same serial number with a third channel: no Discover tells it.
    auto changed = sensor_a();
    changed.sensor_name = "Alpha3";
    changed.channels.push_back({"P", "Pressure", "hPa", 0x09, 1013.0f, 0.0f});
    changed.user_config = user_config_2({false, false, false});

    start(sensor_a());
    read();
    ASSERT_NE(w->config_ui, nullptr);

    // No capabilities: the labels and the page stay A's.
    swap(changed);
    commands->inject({vornsim::CmdFaultKind::NoAnswer, kCapabilities});
    read();
    EXPECT_NE(status(), "");  // the wire's or the bridge's text
    EXPECT_TRUE(w->ui->lab_name->text().contains("Alpha"));
    EXPECT_FALSE(w->ui->lab_name->text().contains("Alpha3"));
    ASSERT_NE(w->config_ui, nullptr);
    sensor->clearRequests();
    click(w->ui->but_write);
    EXPECT_EQ(status(),
              "Writing configuration failed: the sensor is not the one that was read (3 channels "
              "instead of 2): nothing was written; read the sensor again");
    EXPECT_EQ(count(kUserConfig), 0);

    // No user configuration: the labels show the sensor now there, and no
    // page of the record before stays under them.
    commands->inject({vornsim::CmdFaultKind::TransferStatus, kUserConfig, kReadStart, 9});
    read();
    EXPECT_TRUE(w->ui->lab_name->text().contains("Alpha3"));
    EXPECT_EQ(w->config_ui, nullptr);
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false, false}));
    sensor->clearRequests();
    w->write_config();
    EXPECT_EQ(count(kUserConfig), 0);
    // The next Read shows the sensor whole.
    read();
    EXPECT_EQ(status(), "Reading configuration succeeded");
    ASSERT_NE(w->config_ui, nullptr);
    click(w->ui->but_write);
    EXPECT_EQ(status(), "Writing configuration succeeded");
}

INSTANTIATE_TEST_SUITE_P(Transports, Swap, ::testing::Values(Transport::Hid, Transport::Bridge),
                         [](const auto& info) {
                             return info.param == Transport::Hid ? std::string("Hid")
                                                                 : std::string("Bridge");
                         });

}  // namespace
}  // namespace mwtest
