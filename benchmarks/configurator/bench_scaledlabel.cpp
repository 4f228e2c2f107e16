// Refit of one value tile's label: a 400x200 tile showing a ten-character
// value, as the value window refits all its tiles while its edge is dragged.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFont>

#include "configurator/scaledlabel.h"

static void BM_scaleFont_400x200_ten_chars(benchmark::State& state) {
    ScaledLabel label(QStringLiteral("-1234.5678"));
    label.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    label.setFrameShape(QFrame::NoFrame);
    label.setTextFormat(Qt::PlainText);
    label.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    f.setBold(true);
    label.setFont(f);
    label.resize(400, 200);
    for (auto _ : state) {
        label.scaleFont();
        benchmark::DoNotOptimize(label.font().pointSize());
    }
    state.counters["point_size"] = label.font().pointSize();
}
BENCHMARK(BM_scaleFont_400x200_ten_chars)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
