// Software cost of the bootloader protocol per Data exchange: a description
// and a 256 KiB image written to the simulated bootloader behind the real USB
// HID adapter and the simulated backend, answering at once. The
// "per_exchange" counter is the time of one request/response exchange
// (encoder, adapter, simulated bootloader, decoder, progress call), with
// logging quiet and with the product's logging (a debug line per frame to
// standard error, led to the null device); the protocol's waits are no-ops.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <memory>

#include "benchmarks/log_setup.h"
#include "benchmarks/sim_rig.h"
#include "vornlib/vornlib/vornprotocol/stmblprotocol.h"

namespace {

struct Rig : vbench::SimHidRig<vornlib::StmBlProtocol> {
    Rig() : SimHidRig(vornsim::bootloader_profile()) {
        sensor->setRequestLogging(false);  // the request log would grow without end
    }
};

void BM_WriteImage256KiB(benchmark::State& state, vbench::LogSetup log) {
    const vbench::ScopedLogSetup logging(log);
    Rig rig;
    constexpr int kSize = 256 * 1024;
    QByteArray image = vbench::firmware_image(kSize);
    QByteArray desc = vbench::firmware_dsc(image);
    // Begin, Data chunks (the last completes the image), End; for both blocks.
    constexpr int kChunk = vornlib::StmBlProtocol::kChunkSize;
    const double exchanges = 2 + (desc.size() / kChunk + 1) + 2 + (kSize / kChunk + 1);
    qint64 progressed = 0;
    const vornlib::StmBlProtocol::Progress progress = [&progressed](qint64 x, qint64) {
        progressed = x;
    };
    for (auto _ : state) {
        state.PauseTiming();
        rig.commands->set_profile(vornsim::bootloader_profile());  // forget the last update
        QBuffer d(&desc), img(&image);
        d.open(QIODevice::ReadOnly);
        img.open(QIODevice::ReadOnly);
        state.ResumeTiming();
        rig.proto->write_desc(d, desc.size(), progress);
        rig.proto->write_image(img, image.size(), progress);
        if (progressed != kSize) state.SkipWithError("image not taken");
    }
    state.counters["exchanges"] = exchanges;
    state.counters["per_exchange"] = benchmark::Counter(
        exchanges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_WriteImage256KiB, quiet, vbench::LogSetup::Quiet)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteImage256KiB, product_log, vbench::LogSetup::Product)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
