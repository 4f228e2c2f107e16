// GUI-thread cost of one record reaching a shown 16-channel value window:
// formatting each value with its channel's format and handing it to its
// tile (and the chunk colour, the sensor's pause being over 50 ms). Once with
// every text keeping its length (no tile refits its font), once with every
// length changing (each tile refits). Painting, which follows in the event
// loop, is not counted.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTest>
#include <memory>

#include "configurator/measvaldialog.h"
#include "tests/configurator/measval/measval_rig.h"
#include "ui_ui_meas_val.h"

namespace {

constexpr int kChannels = 16;

// One window for all runs. Its reader reads once at showing (the conversion
// wait recorded, not waited) and then waits out a period of 144 s, longer
// than the benchmark runs.
struct Shown {
    Shown() {
        rig.read_capabilities();
        main.device_ = rig.device;
        dlg = new MeasValDialog(&main);
        dlg->show();
        const bool ready =
            QTest::qWaitForWindowExposed(dlg) &&
            QTest::qWaitFor(
                [&] { return dlg->val_widgets().front()->ui->value->text() != "TextLabel"; }, 5000);
        if (!ready) qFatal("the value window showed no record");
        QApplication::processEvents();
    }
    static vornlib::ReadCurrentDataRsp record(double v) {
        vornlib::ReadCurrentDataRsp r;
        r.values.assign(kChannels, v);
        return r;
    }

    measvaltest::Rig rig{measvaltest::profile(kChannels, 65535, 65535), false,
                         measvaltest::Bus::I2c};
    measvaltest::TestMainWindow main;
    MeasValDialog* dlg = nullptr;
};

Shown& shown() {
    static Shown s;
    return s;
}

void run(benchmark::State& state, double a, double b) {
    Shown& s = shown();
    const std::optional<vornlib::ReadCurrentDataRsp> ra = Shown::record(a), rb = Shown::record(b);
    bool flip = false;
    for (auto _ : state) {
        s.dlg->values(flip ? ra : rb);
        flip = !flip;
    }
    state.counters["value_point_size"] =
        s.dlg->val_widgets().front()->ui->value->font().pointSize();
}

// "21.46" and "21.47": five characters each.
void BM_record_16_tiles_same_length(benchmark::State& state) {
    run(state, 21.46, 21.47);
}
// "9.99" and "10.00": every tile's text changes its length at every record.
void BM_record_16_tiles_length_changes(benchmark::State& state) {
    run(state, 9.99, 10.0);
}

BENCHMARK(BM_record_16_tiles_same_length)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_record_16_tiles_length_changes)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
