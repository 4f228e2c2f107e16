// GUI-thread cost of one read period of a shown 14-channel value window (the
// most a sensor on its own USB HID interface has) with a 1 s period, as the
// user has it: the light style sheet on the whole application as at start,
// the window at the size its showing gives it (500 x 800) with the font sizes
// that fit its tiles, and the window's own pace. Each period is lived as in
// the program: the read timer's tick (what the window does then in the GUI
// thread), the sensor's conversion time idle, one record (each value
// formatted with its channel's format and handed to its tile, the chunk
// colour, the sensor's pause being over 50 ms), and the rest of the period
// idle; after the tick and after the record the events they posted (layout
// requests, the repaint) are processed as the event loop would. Only the GUI
// thread's work is timed: the CPU time per period is the figure. Idle between
// the steps, caches and clock cool down as in the program; back to back the
// same work reads a good deal cheaper than what a user's machine spends.
//
// Once with every text keeping its length (no tile refits its font), once
// with every length changing (each tile refits). The counters give, per
// period, the layout passes of the window and of the tiles, the widgets
// painted and the style changes.
//
// It runs on the offscreen platform unless QT_QPA_PLATFORM names another:
// benchmarks/configurator/measval_real.py runs it on xcb under Xvfb beside
// the real program and prints both figures side by side.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QProgressBar>
#include <QTest>
#include <chrono>
#include <memory>
#include <thread>

#include "configurator/lightstyle.h"
#include "configurator/measvaldialog.h"
#include "tests/configurator/measval/measval_rig.h"
#include "ui_ui_meas_val.h"
#include "ui_ui_meas_val_dialog.h"

namespace {

constexpr int kChannels = 14;
constexpr int kPeriods = 20;

struct Counts {
    long events = 0;
    long window_layouts = 0;
    long tile_layouts = 0;
    long paints = 0;
    long style_changes = 0;
};

// Counts the events a period sets off.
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
        } else if (e->type() == QEvent::StyleChange) {
            ++n.style_changes;
        }
        return false;
    }

  private:
    const QWidget* window_;
};

// One window for all runs. Its reader reads once at showing (the conversion
// wait recorded, not waited) and is then stopped: the read timer's ticks still
// reach it and it reads nothing, and the benchmark hands the records in
// itself. The timer never fires on its own meanwhile: timers are dispatched
// by the event loop, and the runs only deliver posted events (the "reads"
// counter shows it).
struct Shown {
    Shown() {
        qApp->setStyleSheet(vornconfig::light_style_sheet());
        rig.read_capabilities();
        main.device_ = rig.device;
        dlg = new MeasValDialog(&main);
        dlg->show();
        const bool ready =
            QTest::qWaitForWindowExposed(dlg) &&
            QTest::qWaitFor(
                [&] { return dlg->val_widgets().front()->ui->value->text() != "TextLabel"; }, 5000);
        if (!ready) qFatal("the value window showed no record");
        dlg->reader()->stop();
        counter = std::make_unique<Counter>(dlg);
        qApp->installEventFilter(counter.get());
        settle();
    }
    static vornlib::ReadCurrentDataRsp record(double v) {
        vornlib::ReadCurrentDataRsp r;
        r.values.assign(kChannels, v);
        return r;
    }
    // The read timer's tick and what it sets off (out of line, as take(): a
    // profiler can single them out).
    [[gnu::noinline]] void tick() const {
        QMetaObject::invokeMethod(const_cast<QTimer*>(&dlg->value_timer()), "timeout");
        settle();
    }
    // One record and what it sets off.
    [[gnu::noinline]] void take(const std::optional<vornlib::ReadCurrentDataRsp>& r) const {
        dlg->values(r);
        settle();
    }
    // What the event loop does after a slot returned: the posted events
    // (layout requests, then the update request that paints), and whatever
    // these post in turn, until nothing is left.
    void settle() const {
        long seen = -1;
        while (seen != counter->n.events) {
            seen = counter->n.events;
            QCoreApplication::sendPostedEvents();
        }
    }

    measvaltest::Rig rig{measvaltest::profile(kChannels, 100, 900), false, measvaltest::Bus::Hid};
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

void idle(benchmark::State& state, std::chrono::milliseconds ms) {
    state.PauseTiming();
    std::this_thread::sleep_for(ms);
    state.ResumeTiming();
}

void run(benchmark::State& state, double a, double b) {
    Shown& s = shown();
    const std::optional<vornlib::ReadCurrentDataRsp> ra = Shown::record(a), rb = Shown::record(b);
    // The window's own pace: the record comes a conversion time after the
    // tick, the next tick a period after the last.
    const std::chrono::milliseconds period(s.dlg->value_timer().interval());
    const std::chrono::milliseconds conversion(s.rig.device->conversion_time());
    const std::size_t reads = s.rig.log->count(measvaltest::kTrigger);
    const Counts before = s.counter->n;
    bool flip = false;
    for (auto _ : state) {
        s.tick();
        idle(state, conversion);
        s.take(flip ? ra : rb);
        flip = !flip;
        idle(state, period - conversion);
    }
    const Counts& after = s.counter->n;
    const auto per_period = [](long n) {
        return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
    };
    state.counters["window_layouts"] = per_period(after.window_layouts - before.window_layouts);
    state.counters["tile_layouts"] = per_period(after.tile_layouts - before.tile_layouts);
    state.counters["paints"] = per_period(after.paints - before.paints);
    state.counters["style_changes"] = per_period(after.style_changes - before.style_changes);
    state.counters["reads"] = static_cast<double>(s.rig.log->count(measvaltest::kTrigger) - reads);
    state.counters["value_point_size"] =
        s.dlg->val_widgets().front()->ui->value->font().pointSize();
}

// "21.46" and "21.47": five characters each.
void BM_period_14_tiles_same_length(benchmark::State& state) {
    run(state, 21.46, 21.47);
}
// "9.99" and "10.00": every tile's text changes its length at every record.
void BM_period_14_tiles_length_changes(benchmark::State& state) {
    run(state, 9.99, 10.0);
}

// At the window's pace each period takes its 1 s: a fixed count of periods.
BENCHMARK(BM_period_14_tiles_same_length)->Unit(benchmark::kMicrosecond)->Iterations(kPeriods);
BENCHMARK(BM_period_14_tiles_length_changes)->Unit(benchmark::kMicrosecond)->Iterations(kPeriods);

}  // namespace
