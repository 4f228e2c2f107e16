// The firmware-update dialog's run for a 256 KiB image against the simulated
// bootloader paced to 1 ms USB frames (each answer on the next frame, no
// flash delays), shown offscreen with its progress bar repainting. The wire's
// lower bound is one frame per stop-and-wait exchange:
// floor(D/55) + floor(S/55) + 8 ms for a D-byte description and an S-byte
// image (Begin, Data and End twice, Apply, Leave); "ratio" is the run's real
// time over that bound. A second benchmark runs it unpaced, for the
// software cost of one exchange through the dialog.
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

#include "benchmarks/log_setup.h"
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

// The dialog shown with its simulated bootloader and the archive of a
// 256 KiB image; each run() is one whole update.
struct UpdateRig {
    static constexpr int kSize = 256 * 1024;
    std::shared_ptr<vornsim::SimBackend> backend = std::make_shared<vornsim::SimBackend>();
    std::shared_ptr<vornsim::SimCommands> commands =
        std::make_shared<vornsim::SimCommands>(vornsim::bootloader_profile());
    std::shared_ptr<vornlib::ZezuVerAdapterHid> adapter;
    QByteArray image = vbench::firmware_image(kSize);
    QByteArray dsc = vbench::firmware_dsc(image);
    std::shared_ptr<QBuffer> stream = std::make_shared<QBuffer>();
    Parent parent;
    FwUpdater dlg{&parent};

    explicit UpdateRig(std::chrono::microseconds pacing) {
        backend->setFramePacing(pacing);
        auto sensor = std::make_shared<vornsim::SimSensor>();
        sensor->setCommandHandler(commands);
        sensor->setRequestLogging(false);
        adapter = vornsim::closedHidAdapter(backend, backend->attach(sensor));
        stream->setData(archive(dsc, image));
        stream->open(QIODevice::ReadOnly);
        dlg.show();
        QApplication::processEvents();
    }

    void prepare() {
        commands->set_profile(vornsim::bootloader_profile());
        dlg.device = std::make_shared<vornconfig::Device>(
            std::make_shared<vornlib::StmBlProtocol>(adapter),
            [](const QString&, const std::optional<QString>&) {});
        dlg._fw_archive = stream;
        dlg._app_sw_number = 263;
        dlg._applied = false;  // each iteration is an update of its own
        dlg.ui->status->clear();
    }

    void run(benchmark::State& state) {
        dlg._do_update();
        if (dlg.ui->status->text() != "bootloader operation successful")
            state.SkipWithError(dlg.ui->status->text().toStdString().c_str());
    }
};

void BM_UpdateRun256KiBPaced(benchmark::State& state) {
    UpdateRig rig(std::chrono::milliseconds(1));
    constexpr int kChunk = vornlib::StmBlProtocol::kChunkSize;
    const double bound_ms = rig.dsc.size() / kChunk + UpdateRig::kSize / kChunk + 8;
    for (auto _ : state) {
        state.PauseTiming();
        rig.prepare();
        state.ResumeTiming();
        rig.run(state);
    }
    state.counters["bound_ms"] = bound_ms;
    state.counters["ratio"] =
        benchmark::Counter(bound_ms / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_UpdateRun256KiBPaced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same run answered at once, under the product's logging (a debug line
// per frame to standard error, led to the null device): the software cost
// of one exchange through the real dialog, archive reading and progress
// bar included ("per_exchange": Begin, Data and End for both blocks,
// Apply, Leave).
void BM_UpdateRun256KiB(benchmark::State& state) {
    const vbench::ScopedLogSetup logging(vbench::LogSetup::Product);
    UpdateRig rig(std::chrono::microseconds(0));
    constexpr int kChunk = vornlib::StmBlProtocol::kChunkSize;
    const double exchanges =
        2 + (rig.dsc.size() / kChunk + 1) + 2 + (UpdateRig::kSize / kChunk + 1) + 2;
    for (auto _ : state) {
        state.PauseTiming();
        rig.prepare();
        state.ResumeTiming();
        rig.run(state);
    }
    state.counters["exchanges"] = exchanges;
    state.counters["per_exchange"] = benchmark::Counter(
        exchanges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UpdateRun256KiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
