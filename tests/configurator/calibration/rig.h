// The calibration window on a simulated sensor: a Device over the real HID
// adapter on the simulated HID backend, identified as the main window's Read
// leaves it, and the modal seam answered by the test.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QFileDialog>
#include <QStatusBar>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configurator/calibration.h"
#include "configurator/device.h"
#include "configurator/modal.h"
#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_profile.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vorndevice/config.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

namespace calibtest {

/// A sensor with `channels` channels named "Temperature", "Humidity", ...
vornsim::SensorProfile profile(int channels = 2);

struct Rig {
    explicit Rig(vornsim::SensorProfile p = profile());
    ~Rig();

    std::shared_ptr<vornsim::SimBackend> backend = std::make_shared<vornsim::SimBackend>();
    std::shared_ptr<vornsim::SimSensor> sensor = std::make_shared<vornsim::SimSensor>();
    std::shared_ptr<vornsim::SimCommands> commands;
    std::shared_ptr<vornlib::VornProtocol> protocol;
    std::shared_ptr<vornconfig::Device> device;
    std::string path;
    vornconfig::SensorTree sensors = vornconfig::SensorTree::object();
    /// Every wait the protocol asked for, in seconds (no real sleep unless
    /// real_sleep is set).
    std::vector<double> sleeps;
    bool real_sleep = false;

    /// Discover, Description, capabilities, as a Read does.
    void identify();
    /// A window as the main window makes it, with its first read done.
    std::unique_ptr<Calibration> window(bool first_read = true);
    /// The sensor holds `record` from now on; gives it back.
    vornlib::Bytes store(vornlib::Bytes record);
    /// The sensor stops answering.
    void silence();
};

/// The modal seam answered from a queue: each file dialog takes the next
/// answer (none: rejected) and is recorded; an answer may also run an
/// action first (drop the window, say).
struct Dialogs {
    struct Seen {
        QString caption;
        QString directory;
        QStringList filters;
        QString selectedFilter;
        QFileDialog::AcceptMode mode;
        QString defaultSuffix;
        QStringList proposed;
    };
    std::deque<std::optional<QString>> answers;
    std::deque<std::function<void()>> before;
    std::vector<Seen> seen;
    std::function<int(QDialog&)> exec;
    std::deque<bool> asks;
    std::vector<QString> questions;

    Dialogs();
    ~Dialogs();
    void answer(std::optional<QString> path, std::function<void()> first = {});

  private:
    vornconfig::modal::Hooks previous_;
};

/// A window on an identified two-channel sensor that holds a record of both
/// channels, a folder for files and the modal seam.
struct WindowRig {
    Rig rig{profile(2)};
    std::unique_ptr<Calibration> w;
    QTemporaryDir dir;
    Dialogs dialogs;
    WindowRig();
    QString file(const QString& name) const { return dir.filePath(name); }
    /// What the main window does when the sensor goes: the selection
    /// changes, the window is closed and dropped.
    void unplug();
};

/// Writes `bytes` to `path`, replacing what it held; false when the file
/// cannot be opened.
bool write_file(const QString& path, const QByteArray& bytes);

/// The window's status-bar message now.
QString status(const Calibration& w);
/// Pending events run (the first read's timer, queued signals).
void settle(int ms = 0);

/// A packed calibration record with channel records for `channels`.
vornlib::Bytes record_bytes(
    const std::vector<int>& channels, const std::string& calibrator = "Jane",
    const vornlib::DeviceCalibrationConfig_1::SignatureGenerator& sign = {});

}  // namespace calibtest
