// Software cost of the command protocol per frame, against the simulated
// sensor behind the real USB HID adapter and the simulated backend: a paged
// Description read of 1 KiB and a 400-byte configuration write. The
// "per_frame" counter is the time of one request/response exchange
// (encoder, adapter, simulated sensor, decoder, record decoding), with
// logging quiet and with the product's logging (a debug line per frame to
// standard error, led to the null device).
#include <benchmark/benchmark.h>

#include <memory>

#include "benchmarks/log_setup.h"
#include "benchmarks/sim_rig.h"
#include "vornlib/vornlib/vornprotocol/crc.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

namespace {

using Rig = vbench::SimHidRig<>;

void BM_DescriptionRead1KiB(benchmark::State& state, vbench::LogSetup log) {
    const vbench::ScopedLogSetup logging(log);
    vornsim::SensorProfile p;
    p.sw_desc = std::string(200, 'd');
    // Pad the dictionary with skipped entries (key 5, 32 value bytes each) up to 1 KiB.
    while (vornsim::description_answer(p).size() + 34 <= 1024)
        p.extra_dict.insert(p.extra_dict.end(), {0x2F, 32}),
            p.extra_dict.resize(p.extra_dict.size() + 32, 0x55);
    const std::size_t rest = 1024 - vornsim::description_answer(p).size();
    p.extra_dict.insert(p.extra_dict.end(), {0x2F, static_cast<std::uint8_t>(rest - 2)});
    p.extra_dict.resize(p.extra_dict.size() + rest - 2, 0x55);
    const std::size_t size = vornsim::description_answer(p).size();
    Rig rig(p);
    const std::size_t frames = (size + 57) / 58;
    for (auto _ : state) {
        auto [d, rsp] = rig.proto->description();
        if (!d || rsp.data.size() != size) state.SkipWithError("description read failed");
        benchmark::DoNotOptimize(d);
        rig.sensor->clearRequests();  // the simulator's request log would grow without end
    }
    state.counters["answer_bytes"] = static_cast<double>(size);
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(frames),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_DescriptionRead1KiB, quiet, vbench::LogSetup::Quiet)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DescriptionRead1KiB, product_log, vbench::LogSetup::Product)
    ->Unit(benchmark::kMicrosecond);

void BM_ConfigWrite400(benchmark::State& state, vbench::LogSetup log) {
    const vbench::ScopedLogSetup logging(log);
    Rig rig(vornsim::SensorProfile{});
    vornlib::Bytes record(398, 0x33);
    record[0] = 2;  // identification of a version-2 user configuration
    record[1] = 0;
    const auto trailer = vornlib::Crc16::calcb(record);
    record.insert(record.end(), trailer.begin(), trailer.end());
    // Start, eight chunks of at most 57 bytes, end.
    const std::size_t frames = 1 + (record.size() + 56) / 57 + 1;
    for (auto _ : state) {
        auto [s, srsp] = rig.proto->write_user_config_start(2, static_cast<int>(record.size()));
        auto [d, drsp] = rig.proto->write_user_config_data(record);
        auto [e, ersp] = rig.proto->write_user_config_end();
        if (!s || !d || !e || e->status != 1) state.SkipWithError("configuration write failed");
        rig.sensor->clearRequests();
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(frames),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_ConfigWrite400, quiet, vbench::LogSetup::Quiet)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConfigWrite400, product_log, vbench::LogSetup::Product)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
