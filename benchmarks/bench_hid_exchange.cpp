// Software cost of one request/response through the USB HID adapter and the
// simulated HID backend (sensor framing included), with logging quiet and
// with the product's logging (debug lines to standard error, led to the null
// device).
#include <benchmark/benchmark.h>

#include "benchmarks/log_setup.h"
#include "tests/sim/sim_backend.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"

namespace {

void BM_HidExchange(benchmark::State& state, vbench::LogSetup log) {
    const vbench::ScopedLogSetup logging(log);
    auto backend = std::make_shared<vornsim::SimBackend>();
    auto sensor = std::make_shared<vornsim::SimSensor>(1);
    sensor->setRequestLogging(false);
    const vornsim::Answer answer{0, {0x02, 0x40, 0xE2, 0x01, 0x00, 0x02}};
    sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
        [&answer](const vornsim::Request&) -> std::optional<vornsim::Answer> { return answer; }));
    const std::string path = backend->attach(sensor);
    vornlib::ZezuVerAdapterHid adapter({.path = path, .backend = backend});
    const vornlib::Bytes request{0x41, 0x67};  // Discover, sequence 1, bus address 1
    for (auto _ : state) {
        int n = adapter.write(1, request);
        vornlib::Bytes frame = adapter.read(1);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(frame.data());
        if (frame.size() != 9) state.SkipWithError("unexpected answer");
    }
}
BENCHMARK_CAPTURE(BM_HidExchange, quiet, vbench::LogSetup::Quiet)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_HidExchange, product_log, vbench::LogSetup::Product)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
