// The version-1 editor page of a 16-channel sensor, offscreen: making it,
// setting it up and showing it the first time (what a Read costs the main
// window), and copying it into a record (what a Write costs before sending).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <memory>

#include "configurator/userconfig.h"

namespace {

constexpr int kChannels = 16;

// The sensor as the page reads it: a version-1 record with every channel
// configured and the capabilities' names.
class Sensor final : public vornconfig::DeviceView {
  public:
    Sensor() : _record(std::make_shared<vornlib::DeviceUserConfig_1>()) {
        _record->name = "Bench sensor";
        _record->adjusting_user = "bench";
        _record->description = "sixteen channels";
        for (int n = 1; n <= kChannels; ++n) {
            vornlib::DeviceUserConfig_1::ChannelConfig c;
            c.active = n % 2 == 1;
            c.name = "Channel " + std::to_string(n);
            c.unit = "mV";
            c.display_accuracy = vornlib::DisplayAccuracy(3, 1);
            c.conversion_factors = vornlib::ConversionFactors(
                {{0, 0.5}, {1, 1.25}}, {{0, -0.125}, {1, 1.0625}, {2, 0.015625}, {3, 0.001953125}},
                {{0, 2.0}, {1, 0.5}});
            _record->channel_data[n] = c;
        }
    }
    std::shared_ptr<vornlib::DeviceConfig> user_config() const override { return _record; }
    std::optional<int> nb_of_channels() const override { return kChannels; }
    std::optional<std::string> channel_short_name(int nb) const override {
        return "C" + std::to_string(nb);
    }
    std::optional<std::string> channel_name(int nb) const override {
        return "Capability " + std::to_string(nb);
    }
    std::optional<std::string> channel_unit(int) const override { return "V"; }
    std::vector<long long> version_nb() const override { return {0, 11}; }
    std::uint32_t serial_nb() const override { return 123456; }

    const vornlib::DeviceUserConfig_1& record() const { return *_record; }

  private:
    std::shared_ptr<vornlib::DeviceUserConfig_1> _record;
};

void BM_page_16_channels_new_setup_first_show(benchmark::State& state) {
    const Sensor sensor;
    for (auto _ : state) {
        std::unique_ptr<Userconfig_Base> page = new_user_config(1);
        page->setup(sensor);
        page->resize(623, 552);
        page->show();
        QApplication::processEvents();
        state.PauseTiming();
        page.reset();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_page_16_channels_new_setup_first_show)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

void BM_page_16_channels_fill_in(benchmark::State& state) {
    const Sensor sensor;
    const std::unique_ptr<Userconfig_Base> page = new_user_config(1);
    page->setup(sensor);
    // The main window's copy of the record is made before the page fills
    // it: outside the timed loop. Each fill_in writes the whole record anew.
    vornlib::DeviceUserConfig_1 target = sensor.record();
    for (auto _ : state) {
        page->fill_in(sensor, target, {});
        benchmark::DoNotOptimize(target.channel_data.size());
    }
}
BENCHMARK(BM_page_16_channels_fill_in)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

}  // namespace
