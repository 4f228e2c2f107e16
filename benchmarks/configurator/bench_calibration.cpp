// The calibration tab's recalculation (fit of 100 points at order 3, the
// curve, the chart's series and axes; once more with the chart drawn) and the
// loading of a CSV point file of 1000 and of 200 000 rows into the shown
// window, and of a 15.3 MiB file of 4 million short rows, which holds more
// points than a table takes and is refused, on the simulated sensor's
// two-channel window.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QChartView>
#include <QFile>
#include <QLineSeries>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>

#include "configurator/calibration.h"
#include "configurator/csv_points.h"
#include "configurator/modal.h"
#include "tests/sim/sim_adapter.h"
#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_commands.h"
#include "ui_calibchannelconfig.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"

namespace {

struct Window {
    std::shared_ptr<vornsim::SimBackend> backend = std::make_shared<vornsim::SimBackend>();
    std::shared_ptr<vornconfig::Device> device;
    vornconfig::SensorTree sensors = vornconfig::SensorTree::object();
    std::unique_ptr<Calibration> w;

    Window() {
        auto sensor = std::make_shared<vornsim::SimSensor>();
        sensor->setCommandHandler(std::make_shared<vornsim::SimCommands>());
        sensor->setRequestLogging(false);
        auto proto = std::make_shared<vornlib::VornProtocol>(
            vornsim::closedHidAdapter(backend, backend->attach(sensor)));
        device = std::make_shared<vornconfig::Device>(proto, [](const QString&, const auto&) {});
        device->cmd_discover();
        device->cmd_description();
        device->cmd_capabilities();
        w = std::make_unique<Calibration>(device, sensors, [](const QString&, const auto&) {});
        QCoreApplication::processEvents();  // the first read
    }
    CalibChannelConfig& tab() { return *w->_cc.at(1); }
};

// The modal seam answered by `hooks` while the scope lasts.
struct HooksScope {
    explicit HooksScope(vornconfig::modal::Hooks hooks)
        : previous(vornconfig::modal::setHooks(std::move(hooks))) {}
    ~HooksScope() { vornconfig::modal::setHooks(std::move(previous)); }
    vornconfig::modal::Hooks previous;
};

// Counts the paint events of the widget it filters.
struct PaintCounter : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++count;
        return false;
    }
};

CalibChannelConfig::PointTexts points(int n) {
    CalibChannelConfig::PointTexts p;
    for (int i = 0; i < n; ++i) {
        const double x = i * 0.37 - 5.0;
        p.emplace_back(QString::number(x, 'g', 17),
                       QString::number(0.5 + 1.1 * x - 0.01 * x * x + 0.001 * x * x * x, 'g', 17));
    }
    return p;
}

void BM_calc_100_points_order3(benchmark::State& state) {
    Window win;
    CalibChannelConfig& tab = win.tab();
    tab._order(3);
    tab.replace_points(points(100));
    for (auto _ : state) tab.calc();
    state.counters["curve"] = static_cast<double>(tab.ui->plot->chart()->series().size());
}
BENCHMARK(BM_calc_100_points_order3)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

void BM_calc_100_points_order3_drawn(benchmark::State& state) {
    Window win;
    CalibChannelConfig& tab = win.tab();
    tab._order(3);
    tab.ui->plot->resize(600, 400);
    tab.replace_points(points(100));
    for (auto _ : state) {
        tab.calc();
        benchmark::DoNotOptimize(tab.ui->plot->grab());
    }
}
BENCHMARK(BM_calc_100_points_order3_drawn)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

// Largest resident size of the process so far, in MiB.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One CSV load as the user gets it: the shown window's tab, the load button's
// own path (the file read, the table filled, the fit, the points and the
// curve plotted, the axes fitted), then the layout and paint that this sets
// off, processed until the chart (or, for a file that is refused, the status
// bar with the message) has been painted again. The loads alternate between
// two files of the same length whose measured values lie some orders of
// magnitude apart, so every load replaces every row and moves both axes.
// Files of more than 1 million rows have the short rows of a file that
// fills the 16 MiB cap with points ("1;2"): more than a table takes, so the
// load is refused with a message, and the table keeps what it held. Counters: the rows the table
// holds afterwards and the process's peak resident size (run the case alone to read it for that
// case).
void BM_load_csv_shown(benchmark::State& state) {
    const auto rows = static_cast<int>(state.range(0));
    const bool short_rows = rows > 1000000;
    QTemporaryDir dir;
    const QString paths[2] = {dir.filePath("small.csv"), dir.filePath("large.csv")};
    for (int k = 0; k < 2; ++k) {
        QFile f(paths[k]);
        if (!f.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the point files");
            return;
        }
        f.write("Measured;Expected\n");
        const double scale = k == 0 ? 1e-3 : 1e4;
        QByteArray text;
        text.reserve(short_rows ? rows * 4 : rows * 24);
        for (int i = 0; i < rows; ++i) {
            if (short_rows) {
                text += static_cast<char>('0' + (i + k) % 10);
                text += ';';
                text += static_cast<char>('0' + (2 * i + k) % 10);
                text += '\n';
                continue;
            }
            const double x = scale * (1.0 + i * 0.37);
            text += QByteArray::number(x, 'g', 7) + ';' +
                    QByteArray::number(0.5 + 1.1 * x - 1e-6 * x * x, 'g', 7) + '\n';
        }
        f.write(text);
    }
    int next = 0;
    vornconfig::modal::Hooks hooks;
    hooks.file = [&](QFileDialog&) -> std::optional<QString> { return paths[next]; };
    const HooksScope scope(hooks);
    {
        Window win;
        CalibChannelConfig& tab = win.tab();
        win.w->resize(1000, 800);
        win.w->show();
        if (!QTest::qWaitForWindowExposed(win.w.get())) {
            state.SkipWithError("the window was not exposed");
            return;
        }
        // What shows the load: the chart, or the status bar's message.
        PaintCounter painted;
        const bool refused = static_cast<std::size_t>(rows) > vornconfig::csv::kMaxPoints;
        if (refused)
            win.w->_statusbar->installEventFilter(&painted);
        else
            tab.ui->plot->viewport()->installEventFilter(&painted);
        QApplication::processEvents();
        for (auto _ : state) {
            if (refused) {
                // The same message again would not be painted again.
                state.PauseTiming();
                win.w->_statusbar->clearMessage();
                QApplication::processEvents();
                state.ResumeTiming();
            }
            const int before = painted.count;
            tab._loadPoints();
            // The layout and paint the load set off, until it shows.
            for (int spin = 0; painted.count == before && spin < 1000; ++spin)
                QApplication::processEvents();
            if (painted.count == before) {
                state.SkipWithError("nothing was painted after the load");
                break;
            }
            next = 1 - next;
        }
        state.counters["rows"] = tab.ui->table_calibPoints->rowCount();
        state.counters["curve_samples"] = static_cast<double>(tab._curveSeries->count());
        state.counters["refused"] =
            win.w->_statusbar->currentMessage().contains(QStringLiteral("more than")) ? 1 : 0;
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_load_csv_shown)
    ->Arg(1000)
    ->Arg(200000)
    ->Arg(4000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
