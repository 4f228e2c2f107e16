// The calibration tab's recalculation (fit of 100 points at order 3, the
// 10 000-sample curve, the chart's series and axes; once more with the chart
// drawn) and the loading of a CSV point file of 1000 rows, on the simulated
// sensor's two-channel window.
#include <benchmark/benchmark.h>

#include <QChartView>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <memory>

#include "configurator/calibration.h"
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

void BM_load_csv_1000_rows(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.filePath("points.csv");
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("Measured;Expected\n");
        for (const auto& [m, e] : points(1000)) f.write((m + ";" + e + "\n").toUtf8());
    }
    vornconfig::modal::Hooks hooks;
    hooks.file = [&](QFileDialog&) -> std::optional<QString> { return path; };
    const vornconfig::modal::Hooks previous = vornconfig::modal::setHooks(hooks);
    Window win;
    CalibChannelConfig& tab = win.tab();
    tab._order(3);
    for (auto _ : state) tab._loadPoints();
    state.counters["rows"] = tab.ui->table_calibPoints->rowCount();
    vornconfig::modal::setHooks(previous);
}
BENCHMARK(BM_load_csv_1000_rows)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
