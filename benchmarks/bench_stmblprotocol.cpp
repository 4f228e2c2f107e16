// Software cost of the bootloader protocol per Data exchange: a description
// and a 256 KiB image written to the simulated bootloader behind the real USB
// HID adapter and the simulated backend, answering at once. The
// "per_exchange" counter is the time of one request/response exchange
// (encoder, adapter, simulated bootloader, decoder, progress call); debug
// logging is off and the protocol's waits are no-ops.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <memory>

#include "benchmarks/sim_rig.h"
#include "vornlib/vornlib/vornprotocol/stmblprotocol.h"

namespace {

struct Rig : vbench::SimHidRig<vornlib::StmBlProtocol> {
    Rig() : SimHidRig(vornsim::bootloader_profile()) {
        sensor->setRequestLogging(false);  // the request log would grow without end
    }
};

void BM_WriteImage256KiB(benchmark::State& state) {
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
BENCHMARK(BM_WriteImage256KiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
