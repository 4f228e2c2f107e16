// The main window against simulated sensors: the HID seam serves SimSensors
// (the window's own enumerator polls them), the FT4222 seam a simulated
// bridge library, and the downloader factory a fake whose result each test
// chooses (by default it never reports, as a stalled server).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QTextBlock>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configurator/calibration.h"
#include "configurator/downloader.h"
#include "configurator/fwupdater.h"
#include "configurator/measvaldialog.h"
#include "configurator/password_dialog.h"
#include "configurator/userconfig.h"
#include "configurator/vornconfigurator.h"
#include "platform/ft4222/ft4222.h"
#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_ft4222.h"
#include "tests/sim/sim_profile.h"
#include "ui_mainwindow.h"
#include "ui_password.h"
#include "vornlib/vornlib/vorndevice/config.h"

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace mwtest {

using vornlib::Bytes;

// These numbers are compared with the `cmd` of the requests a SimSensor has recorded, and the
// three sub-commands below with the first data byte of a kUserConfig request. A wrong value makes
// count() and steps() come back empty rather than fail.
constexpr int kDiscover = 1;
constexpr int kDescription = 4;
constexpr int kCapabilities = 5;
constexpr int kUserConfig = 17;
constexpr std::uint8_t kWriteStart = 1;
constexpr std::uint8_t kWriteEnd = 3;
constexpr std::uint8_t kReadStart = 4;

/// What the fake download reports.
struct Download {
    // `body` matters only with Body; Error brings a fixed message of its own and Stall reports
    // nothing at all.
    enum Kind { Stall, Error, Body } kind = Stall;
    QByteArray body;
};

class FakeDownloader : public vornconfig::Downloader {
  public:
    FakeDownloader(const QString& url, Download what) : Downloader(url), what_(std::move(what)) {}

  protected:
    void run() override {
        // The short sleep lets the thread notice an interruption request within about 5 ms.
        // Without that check the loop would never end and the thread could not be joined when the
        // window closes.
        if (what_.kind == Download::Stall) {
            while (!isInterruptionRequested()) msleep(5);
            return;
        }
        // Both start out null and one of them is set below, so the receiver can tell the outcome
        // by which one is filled: an error without a stream, or a stream without an error.
        Error error;
        Stream stream;
        if (what_.kind == Download::Error) {
            error = std::make_shared<vornconfig::DownloadError>("404 Client Error: Not Found");
        } else {
            stream = std::make_shared<QBuffer>();
            // The data must go in before open(), as QBuffer ignores setData() on an open buffer.
            stream->setData(what_.body);
            stream->open(QIODevice::ReadOnly);
            // run() executes in the worker thread, so the buffer belongs to that thread at first.
            // It is handed to the thread the downloader object lives in before the signal goes
            // out; only the owning thread may push it over.
            stream->moveToThread(thread());
        }
        emit result(error, stream);
    }

  private:
    Download what_;
};

/// One simulated sensor attached behind the HID seam.
struct Sensor {
    // Both objects are shared with the simulation, so a test can look at the recorded requests and
    // at the stored configuration while the window is using the sensor.
    std::shared_ptr<vornsim::SimSensor> sensor;
    std::shared_ptr<vornsim::SimCommands> commands;
    std::string path;

    std::vector<int> cmds() const {
        std::vector<int> v;
        for (const auto& r : sensor->requests()) v.push_back(r.cmd);
        return v;
    }
    int count(int cmd) const {
        int n = 0;
        // The comparison is made first, so each request adds 1 or 0.
        for (const auto& r : sensor->requests()) n += r.cmd == cmd;
        return n;
    }
    /// Data of the user-configuration transfer steps with sub-command `sub`.
    std::vector<Bytes> steps(std::uint8_t sub) const {
        // The returned data still have their sub-command at index 0, and the payload starts at
        // index 1. Requests without data are passed over before data[0] is read.
        std::vector<Bytes> v;
        for (const auto& r : sensor->requests())
            if (r.cmd == kUserConfig && !r.data.empty() && r.data[0] == sub) v.push_back(r.data);
        return v;
    }
};

/// A packed version-2 user configuration with the given channels' active flags.
inline Bytes user_config_2(const std::vector<bool>& active = {false, false},
                           const Bytes& password = {}) {
    vornlib::DeviceUserConfig_2 rec;
    rec.name = "config";
    rec.user = "tester";
    rec.password = password;
    // Channels are keyed from 1 while the vector counts from 0: {true, false} gives channel 1
    // "Channel 1", active, and channel 2 "Channel 2", inactive. An empty vector gives a record
    // without channels.
    for (std::size_t i = 0; i < active.size(); ++i) {
        vornlib::DeviceUserConfig_2::ChannelConfig ch;
        ch.active = active[i];
        ch.name = "Channel " + std::to_string(i + 1);
        rec.channel_data[static_cast<std::int64_t>(i + 1)] = ch;
    }
    return rec.pack();
}

// The stored record is always version 2, with two inactive channels and an empty password,
// whatever firmware version is asked for. Protection is set on the profile's password_hash, as
// plug_protected() does, not in this record.
inline vornsim::SensorProfile profile(std::uint32_t serial = 123456, std::uint16_t major = 0,
                                      std::uint16_t minor = 11) {
    vornsim::SensorProfile p = vornsim::default_sensor_profile();
    p.serial = serial;
    p.fw_major = major;
    p.fw_minor = minor;
    p.user_config = user_config_2();
    return p;
}

inline vornlib::HidDeviceInfo hid_info(const std::string& path, const std::string& serial,
                                       const std::string& product = "Tw4") {
    vornlib::HidDeviceInfo d;
    // Only the base part is assigned; members that the derived type adds keep their defaults.
    static_cast<vornhid::DeviceInfo&>(d) = vornsim::SimBackend::sensorInfo(path, serial, product);
    return d;
}

// The fixture replaces process-wide seams before each test and puts them back afterwards. The
// window is not built in SetUp: a test may first attach sensors, install a bridge library or
// choose `download`, since the window can use these from its constructor on.
class MainWindowTest : public ::testing::Test {
  public:
    void SetUp() override {
        backend = std::make_shared<vornsim::SimBackend>();
        // Missing answers end quickly.
        backend->setMaxReadWait(std::chrono::milliseconds(40));
        previous_backend = vornhid::setCurrentBackend(backend);
        // The factory captures the fixture, so it must not stay installed after the test; TearDown
        // puts the earlier one back. Each call copies `download`, so a later change of that member
        // affects only downloaders created after it.
        previous_factory = vornconfig::setDownloaderFactory([this](const QString& url) {
            urls.push_back(url);
            return std::make_unique<FakeDownloader>(url, download);
        });
        vornlog::rootLogger().setLevel(vornlog::Level::Debug);
    }

    void TearDown() override {
        // The window goes first, while the simulated backend and the factory are still in place,
        // so that nothing it does while closing reaches the ones restored below.
        w.reset();
        vornconfig::setDownloaderFactory(previous_factory);
        vornhid::setCurrentBackend(previous_backend);
        // The bridge library is simply cleared, not restored to an earlier one, so a test that
        // needs bridges has to install its own before it builds the window.
        vornft4222::setCurrentLibrary(nullptr);
    }

    void make_window() {
        w = std::make_unique<VornConfigurator>();
        w->show();
        // A failed ASSERT returns from this helper only; the test body carries on with `w` set.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }

    Sensor attach(vornsim::SensorProfile p, const std::string& path = {},
                  const std::string& product = "Tw4") {
        Sensor s;
        // The serial is read here because the profile is moved away two lines below.
        const std::string serial = std::to_string(p.serial);
        s.sensor = std::make_shared<vornsim::SimSensor>();
        s.commands = std::make_shared<vornsim::SimCommands>(std::move(p));
        // The handler is in place before the sensor is attached, so the sensor can answer from the
        // moment the window can see it.
        s.sensor->setCommandHandler(s.commands);
        s.path = backend->attach(s.sensor, vornsim::SimBackend::sensorInfo(path, serial, product));
        return s;
    }

    /// Attaches and waits until the window lists `n` entries.
    Sensor plug(vornsim::SensorProfile p, int n = 1, const std::string& path = {}) {
        // `n` is the total number of entries expected, bridges and earlier sensors included: a
        // second plug() needs n = 2. The window must exist by now; to have a sensor present before
        // it, use attach().
        Sensor s = attach(std::move(p), path);
        EXPECT_TRUE(wait_entries(n));
        return s;
    }

    /// A sensor whose configuration is protected by `password`, listed.
    Sensor plug_protected(const QString& password, std::uint32_t serial = 123456, int n = 1) {
        auto p = profile(serial);
        // The hash is made from the password and the serial together, so it has to use the serial
        // of this very profile.
        p.password_hash = vornconfig::create_password_hash(password, p.serial);
        return plug(p, n);
    }

    bool wait_entries(int n, int ms = 3000) {
        // Waiting this way keeps the event loop running, which the window needs to receive its
        // enumerator's reports. It ends as soon as the count is exactly `n`; entries that come
        // later go unnoticed.
        return QTest::qWaitFor([&] { return w->ui->cb_adapter->count() == n; }, ms);
    }

    QStringList entries() const {
        QStringList out;
        // The texts as read, without the marks that keep the sensor's strings
        // apart in their writing direction.
        for (int i = 0; i < w->ui->cb_adapter->count(); ++i)
            out << w->ui->cb_adapter->itemText(i).remove(QChar(0x2068)).remove(QChar(0x2069));
        return out;
    }

    QString status() const { return w->ui->statusbar->currentMessage(); }
    QStringList log_lines() const { return w->ui->pte_log->toPlainText().split(u'\n'); }
    /// The lines of the pane shown in `color`.
    QStringList colored_lines(const QString& color) const {
        QStringList out;
        const QTextDocument* doc = w->ui->pte_log->document();
        for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
            for (auto it = b.begin(); !it.atEnd(); ++it) {
                // One fragment in the color is enough, and the break keeps a line with several
                // such fragments from being listed twice.
                if (it.fragment().charFormat().foreground().color() == QColor(color)) {
                    out << b.text();
                    break;
                }
            }
        }
        return out;
    }

    void click(QAbstractButton* b) {
        // QAbstractButton::click() silently does nothing on a disabled button, so without this
        // check a test would go on as if the click had worked.
        ASSERT_TRUE(b->isEnabled()) << b->objectName().toStdString();
        b->click();
    }
    void read() { click(w->ui->but_read); }
    /// The window with one sensor, read, and its calibration window open
    /// after that window's first read.
    Sensor calibrating() {
        make_window();
        Sensor s = plug(profile());
        read();
        click(w->ui->but_calib);
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // and the sensor still returned.
        if (!w->_calibUi) ADD_FAILURE() << "no calibration window";
        QTest::qWait(50);  // its first read
        return s;
    }

    PasswordDialog& dialog() const { return *w->password_dialog; }
    void answer(const QString& password) {
        // Filling in a hidden dialog would prove nothing, so a dialog that did not open fails
        // here, before any click.
        ASSERT_TRUE(dialog().isVisible());
        dialog().ui->password->setText(password);
        dialog().button()->button(QDialogButtonBox::Ok)->click();
    }
    void cancel() {
        ASSERT_TRUE(dialog().isVisible());
        dialog().button()->button(QDialogButtonBox::Cancel)->click();
    }

    /// Enabled state of Read, Write, Protect, Measuring values, Calibration.
    std::vector<bool> buttons() const {
        return {w->ui->but_read->isEnabled(), w->ui->but_write->isEnabled(),
                w->ui->cb_pass_prot->isEnabled(), w->ui->but_val->isEnabled(),
                w->ui->but_calib->isEnabled()};
    }

    std::shared_ptr<vornsim::SimBackend> backend;
    std::shared_ptr<vornhid::Backend> previous_backend;
    vornconfig::DownloaderFactory previous_factory;
    Download download;
    std::vector<QString> urls;
    // Null until make_window() or the test itself creates it; the helpers above that look into the
    // window dereference it unchecked.
    std::unique_ptr<VornConfigurator> w;
};

}  // namespace mwtest
