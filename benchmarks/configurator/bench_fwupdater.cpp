// The firmware-update dialog's run for a 256 KiB image against the simulated
// bootloader paced to 1 ms USB frames (each answer on the next frame, no
// flash delays), shown offscreen with its progress bar repainting. The wire's
// lower bound is one frame per stop-and-wait exchange:
// floor(D/55) + floor(S/55) + 8 ms for a D-byte description and an S-byte
// image (Begin, Data and End twice, Apply, Leave); "ratio" is the run's real
// time over that bound.
#include <benchmark/benchmark.h>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QWidget>
#include <chrono>
#include <memory>

#include "benchmarks/sim_rig.h"
#include "configurator/device.h"
#include "configurator/fwupdater.h"
#include "configurator/mainwindowinterface.h"
#include "tests/sim/sim_adapter.h"
#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_bootloader.h"
#include "tests/sim/sim_commands.h"
#include "ui_fwupdater.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vornprotocol/stmblprotocol.h"

namespace {

// The dialog's parent as far as the run reads it.
class Parent : public QWidget, public MainWindowInterface {
  public:
    std::shared_ptr<vornconfig::Device> device() const override { return nullptr; }
    vornlib::HidEnumerator* e() const override { return nullptr; }
    const vornconfig::SensorTree& vorn_sensors() const override { return tree_; }
    void log(const QString&, const std::optional<QString>&) override {}

  private:
    vornconfig::SensorTree tree_ = vornconfig::SensorTree::object();
};

QByteArray archive(const QByteArray& dsc, const QByteArray& image) {
    QByteArray bytes;
    QBuffer buf(&bytes);
    QuaZip zip(&buf);
    zip.open(QuaZip::mdCreate);
    const std::pair<const char*, QByteArray> members[] = {
        {"application.dsc", dsc},
        {"application.dat", image},
        {"application.json", R"({"desc": {"application": {"sw_number": 263}}})"}};
    for (const auto& [name, data] : members) {
        QuaZipFile out(&zip);
        out.open(QIODevice::WriteOnly, QuaZipNewInfo(name));
        out.write(data);
        out.close();
    }
    zip.close();
    return bytes;
}

void BM_UpdateRun256KiBPaced(benchmark::State& state) {
    auto backend = std::make_shared<vornsim::SimBackend>();
    backend->setFramePacing(std::chrono::milliseconds(1));
    auto sensor = std::make_shared<vornsim::SimSensor>();
    auto commands = std::make_shared<vornsim::SimCommands>(vornsim::bootloader_profile());
    sensor->setCommandHandler(commands);
    sensor->setRequestLogging(false);
    auto adapter = vornsim::closedHidAdapter(backend, backend->attach(sensor));

    constexpr int kSize = 256 * 1024;
    const QByteArray image = vbench::firmware_image(kSize);
    const QByteArray dsc = vbench::firmware_dsc(image);
    auto stream = std::make_shared<QBuffer>();
    stream->setData(archive(dsc, image));
    stream->open(QIODevice::ReadOnly);

    Parent parent;
    FwUpdater dlg(&parent);
    dlg.show();
    QApplication::processEvents();
    constexpr int kChunk = vornlib::StmBlProtocol::kChunkSize;
    const double bound_ms = dsc.size() / kChunk + kSize / kChunk + 8;
    for (auto _ : state) {
        state.PauseTiming();
        commands->set_profile(vornsim::bootloader_profile());
        dlg.device = std::make_shared<vornconfig::Device>(
            std::make_shared<vornlib::StmBlProtocol>(adapter),
            [](const QString&, const std::optional<QString>&) {});
        dlg._fw_archive = stream;
        dlg._app_sw_number = 263;
        dlg.ui->status->clear();
        state.ResumeTiming();
        dlg._do_update();
        if (dlg.ui->status->text() != "bootloader operation successful")
            state.SkipWithError(dlg.ui->status->text().toStdString().c_str());
    }
    state.counters["bound_ms"] = bound_ms;
    state.counters["ratio"] =
        benchmark::Counter(bound_ms / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_UpdateRun256KiBPaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
