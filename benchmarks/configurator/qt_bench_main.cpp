// Main of the configurator's widget benchmarks: the compiled-in resources,
// an application object on the offscreen platform (or the one that
// QT_QPA_PLATFORM names), then the benchmarks.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "configurator/resources.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    init_resources();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
