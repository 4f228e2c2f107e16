// GUI-thread cost of one record reaching a shown, painted 14-channel value
// window (the most a sensor on its own USB HID interface has) with a 1 s
// period: each value formatted with its channel's format and handed to its
// tile, the chunk colour (the sensor's pause being over 50 ms), and then the
// events the record posted, layout requests and the repaint, processed as the
// event loop would, all in the timed region. Between records, untimed, the
// read timer's tick clears the chunk colour as in the product. Once with every
// text keeping its length (no tile refits its font), once with every length
// changing (each tile refits). The counters give, per record, the layout
// passes of the window and of the tiles and the widgets painted.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QProgressBar>
#include <QTest>
#include <memory>

#include "configurator/measvaldialog.h"
#include "tests/configurator/measval/measval_rig.h"
#include "ui_ui_meas_val.h"
#include "ui_ui_meas_val_dialog.h"

namespace {

constexpr int kChannels = 14;

struct Counts {
    long events = 0;
    long window_layouts = 0;
    long tile_layouts = 0;
    long paints = 0;
};

// Counts the events a record sets off.
class Counter : public QObject {
  public:
    explicit Counter(const QWidget* window) : window_(window) {}

    Counts n;

  protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        ++n.events;
        if (e->type() == QEvent::LayoutRequest) {
            if (o == window_)
                ++n.window_layouts;
            else if (qobject_cast<MeasVal*>(o))
                ++n.tile_layouts;
        } else if (e->type() == QEvent::Paint) {
            ++n.paints;
        }
        return false;
    }

  private:
    const QWidget* window_;
};

// One window for all runs. Its reader reads once at showing (the conversion
// wait recorded, not waited); the benchmark then hands the records in itself.
// Its read timer never fires meanwhile: timers are dispatched by the event
// loop, and the runs only deliver posted events (the "reads" counter shows it).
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
        counter = std::make_unique<Counter>(dlg);
        qApp->installEventFilter(counter.get());
        settle();
    }
    static vornlib::ReadCurrentDataRsp record(double v) {
        vornlib::ReadCurrentDataRsp r;
        r.values.assign(kChannels, v);
        return r;
    }
    // One record and what it sets off (out of line: a profiler can single it out).
    [[gnu::noinline]] void take(const std::optional<vornlib::ReadCurrentDataRsp>& r) const {
        dlg->values(r);
        settle();
    }
    // What the event loop does after the record's slot returned: the posted
    // events (layout requests, then the update request that paints), and
    // whatever these post in turn, until nothing is left.
    void settle() const {
        long seen = -1;
        while (seen != counter->n.events) {
            seen = counter->n.events;
            QCoreApplication::sendPostedEvents();
        }
    }

    measvaltest::Rig rig{measvaltest::profile(kChannels, 100, 900), false,
                         measvaltest::Bus::Hid};
    measvaltest::TestMainWindow main;
    MeasValDialog* dlg = nullptr;
    std::unique_ptr<Counter> counter;
};

Shown& shown() {
    // Never destroyed: a static would go after the application object, and
    // a window destroyed then takes the process down at its exit.
    static Shown* const s = new Shown;
    return *s;
}

void run(benchmark::State& state, double a, double b) {
    Shown& s = shown();
    const std::optional<vornlib::ReadCurrentDataRsp> ra = Shown::record(a), rb = Shown::record(b);
    const std::size_t reads = s.rig.log->count(measvaltest::kTrigger);
    Counts timed;  // what the records alone set off
    bool flip = false;
    for (auto _ : state) {
        const Counts before = s.counter->n;
        s.take(flip ? ra : rb);
        const Counts& after = s.counter->n;
        timed.window_layouts += after.window_layouts - before.window_layouts;
        timed.tile_layouts += after.tile_layouts - before.tile_layouts;
        timed.paints += after.paints - before.paints;
        flip = !flip;
        state.PauseTiming();
        // The read timer's tick before the next record.
        s.dlg->ui->progressBar->setStyleSheet(QString());
        s.settle();
        state.ResumeTiming();
    }
    const auto per_record = [](long n) {
        return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
    };
    state.counters["window_layouts"] = per_record(timed.window_layouts);
    state.counters["tile_layouts"] = per_record(timed.tile_layouts);
    state.counters["paints"] = per_record(timed.paints);
    state.counters["reads"] =
        static_cast<double>(s.rig.log->count(measvaltest::kTrigger) - reads);
    state.counters["value_point_size"] =
        s.dlg->val_widgets().front()->ui->value->font().pointSize();
}

// "21.46" and "21.47": five characters each.
void BM_record_14_tiles_same_length(benchmark::State& state) {
    run(state, 21.46, 21.47);
}
// "9.99" and "10.00": every tile's text changes its length at every record.
void BM_record_14_tiles_length_changes(benchmark::State& state) {
    run(state, 9.99, 10.0);
}

BENCHMARK(BM_record_14_tiles_same_length)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_record_14_tiles_length_changes)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
