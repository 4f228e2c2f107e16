#include "tests/configurator/calibration/rig.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <chrono>
#include <thread>

#include "tests/sim/sim_adapter.h"

namespace calibtest {

vornsim::SensorProfile profile(int channels) {
    vornsim::SensorProfile p = vornsim::default_sensor_profile();
    const std::vector<vornsim::SimChannel> all{
        {"T", "Temperature",
         "\xC2\xB0"
         "C",
         0x0A, 21.5f, 0.0f},
        {"RH", "Humidity", "%", 0x09, 45.0f, 0.0f},
        {"P", "Pressure", "hPa", 0x09, 1013.0f, 0.0f},
        {"L", "Light", "lx", 0x08, 300.0f, 0.0f},
    };
    p.channels.assign(all.begin(), all.begin() + channels);
    return p;
}

Rig::Rig(vornsim::SensorProfile p) {
    commands = std::make_shared<vornsim::SimCommands>(std::move(p));
    sensor->setCommandHandler(commands);
    path = backend->attach(sensor, std::to_string(commands->profile().serial));
    backend->setMaxReadWait(std::chrono::milliseconds(50));
    auto adapter = vornsim::closedHidAdapter(backend, path);
    protocol = std::make_shared<vornlib::VornProtocol>(adapter);
    protocol->set_sleep_function([this](double s) {
        sleeps.push_back(s);
        if (real_sleep) std::this_thread::sleep_for(std::chrono::duration<double>(s));
    });
    device = std::make_shared<vornconfig::Device>(protocol, [](const QString&, const auto&) {});
    sensors = vornconfig::SensorTree::parse(
        R"({"VTH-2": {"name": "Tw4 Thermo", "firmware": {"number": 263, "variants": []}}})");
}

Rig::~Rig() = default;

void Rig::identify() {
    if (!device->cmd_discover() || !device->cmd_description() || !device->cmd_capabilities_hash() ||
        !device->cmd_capabilities())
        throw std::runtime_error("the simulated sensor was not identified");
}

std::unique_ptr<Calibration> Rig::window(bool first_read) {
    auto w = std::make_unique<Calibration>(device, sensors, [](const QString&, const auto&) {});
    if (first_read) settle();
    return w;
}

vornlib::Bytes Rig::store(vornlib::Bytes record) {
    auto p = commands->profile();
    p.calibration_config = record;
    commands->set_profile(std::move(p));
    return record;
}

void Rig::silence() {
    sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
        [](const vornsim::Request&) { return std::nullopt; }));
}

Dialogs::Dialogs() {
    vornconfig::modal::Hooks h;
    h.file = [this](QFileDialog& d) -> std::optional<QString> {
        seen.push_back({d.windowTitle(), d.directory().absolutePath(), d.nameFilters(),
                        d.selectedNameFilter(), d.acceptMode(), d.defaultSuffix(),
                        d.selectedFiles()});
        if (!before.empty()) {
            auto f = std::move(before.front());
            before.pop_front();
            if (f) f();
        }
        if (answers.empty()) return std::nullopt;
        auto a = answers.front();
        answers.pop_front();
        return a;
    };
    h.exec = [this](QDialog& d) { return exec ? exec(d) : int(QDialog::Rejected); };
    h.ask = [this](QWidget*, const QString&, const QString& text) {
        questions.push_back(text);
        if (asks.empty()) return false;
        const bool a = asks.front();
        asks.pop_front();
        return a;
    };
    previous_ = vornconfig::modal::setHooks(std::move(h));
}

Dialogs::~Dialogs() {
    vornconfig::modal::setHooks(std::move(previous_));
}

void Dialogs::answer(std::optional<QString> path, std::function<void()> first) {
    answers.push_back(std::move(path));
    before.push_back(std::move(first));
}

WindowRig::WindowRig() {
    rig.identify();
    rig.store(record_bytes({1, 2}));
    w = rig.window();
}

void WindowRig::unplug() {
    rig.backend->remove(rig.path);
    w->close();
    w.reset();
}

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(bytes);
    return true;
}

QString status(const Calibration& w) {
    return w._statusbar->currentMessage();
}

void settle(int ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (ms <= 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return;
    }
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

vornlib::Bytes record_bytes(const std::vector<int>& channels, const std::string& calibrator,
                            const vornlib::DeviceCalibrationConfig_1::SignatureGenerator& sign) {
    vornlib::DeviceCalibrationConfig_1 rec;
    rec.change_date = vornlib::DateTime::from_parts(2024, 2, 2, 10, 0, 0);
    rec.validity = vornlib::DateTime::from_parts(2026, 6, 30);
    rec.name = "Lab sensor";
    rec.calibrator = calibrator;
    rec.description = "reference run";
    for (int n : channels) {
        vornlib::DeviceCalibrationConfig_1::ChannelConfig ch;
        ch.active = true;
        ch.name = "Ch" + std::to_string(n);
        ch.short_ = "c" + std::to_string(n);
        ch.unit = "u";
        ch.conversion_factors["a0"] = 0.5 * n;
        ch.conversion_factors["a1"] = 2.0;
        ch.calibration_range["start"] = 0.0;
        ch.calibration_range["end"] = 100.0;
        rec.channel_data[n] = ch;
    }
    return rec.pack(sign);
}

}  // namespace calibtest
