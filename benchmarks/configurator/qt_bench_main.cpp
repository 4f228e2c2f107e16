// Main of the configurator's widget benchmarks: the compiled-in resources,
// an application object on the offscreen platform, then the benchmarks.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "configurator/resources.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    init_resources();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
