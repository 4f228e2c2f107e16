// Stored user configurations of both versions for the tests that read,
// edit and write them through the pages (the round trip on a Device, the
// main window), and the three-channel simulated sensor holding one.
#pragma once

#include <cstdint>
#include <string>

#include "tests/sim/sim_profile.h"
#include "vornlib/vornlib/vorndevice/config.h"

namespace editors_test {

inline double f32(double x) {
    return static_cast<double>(static_cast<float>(x));
}

/// A sensor with three channels (T/Temperature/K, RH/Humidity/%,
/// P/Pressure/hPa) that stores `record`.
inline vornsim::SensorProfile three_channel_profile(const vornlib::Bytes& record,
                                                    std::uint16_t fw_minor = 11) {
    vornsim::SensorProfile p = vornsim::default_sensor_profile();
    p.fw_minor = fw_minor;
    p.channels = {{"T", "Temperature", "K", 0x0A, 0.0f, 0.0f},
                  {"RH", "Humidity", "%", 0x09, 0.0f, 0.0f},
                  {"P", "Pressure", "hPa", 0x08, 0.0f, 0.0f}};
    p.user_config = record;
    return p;
}

/// The packed record without its dates, which every Write sets anew.
inline vornlib::Bytes without_dates(const vornlib::DeviceConfig& rec) {
    if (auto* r1 = dynamic_cast<const vornlib::DeviceUserConfig_1*>(&rec)) {
        vornlib::DeviceUserConfig_1 r = *r1;
        r.change_date = r.adjusting_date = {};
        return r.pack();
    }
    vornlib::DeviceUserConfig_2 r = dynamic_cast<const vornlib::DeviceUserConfig_2&>(rec);
    r.change_date = {};
    return r.pack();
}

// Every channel with an entry and texts of its own; each stores the cubic of
// its coefficients (oracle.py, "round trip channel 1/2"); key 5 lies beyond
// the sensor's three channels.
inline vornlib::Bytes record_1() {
    vornlib::DeviceUserConfig_1 r;
    r.name = "Old sensor";
    r.password = "kept";
    r.adjusting_user = "bo";
    r.description = "shelf";
    r.change_date = vornlib::DateTime::from_parts(2021, 3, 4, 5, 6, 7);
    r.adjusting_date = vornlib::DateTime::from_parts(2021, 3, 4, 5, 6, 8);
    vornlib::DeviceUserConfig_1::ChannelConfig c1;
    c1.active = true;
    c1.short_ = "Ta";
    c1.name = "Air";
    c1.unit = "C";
    c1.display_accuracy = vornlib::DisplayAccuracy(2, 1);
    c1.conversion_factors = vornlib::ConversionFactors(
        {{0, f32(0.5)}, {1, f32(1.25)}},
        {{0, f32(-0.1)}, {1, f32(1.1)}, {2, f32(0.01)}, {3, f32(0.001)}}, {{0, 2.0}, {1, 0.5}});
    c1.res_conv_factors = {{0, 2.2263123989105225},
                           {1, 0.6942187547683716},
                           {2, 0.008984374813735485},
                           {3, 0.0009765625}};
    r.channel_data[1] = c1;
    vornlib::DeviceUserConfig_1::ChannelConfig c2;
    c2.short_ = "H";
    c2.name = "Hum";
    c2.unit = "%rh";
    c2.display_accuracy = vornlib::DisplayAccuracy(1, 2);
    c2.conversion_factors = vornlib::ConversionFactors({{1, 2.0}}, {}, {{0, f32(-273.15)}});
    c2.res_conv_factors = {{0, -273.1499938964844}, {1, 2.0}};
    r.channel_data[2] = c2;
    vornlib::DeviceUserConfig_1::ChannelConfig c3;
    c3.short_ = "Pa";
    c3.name = "Prs";
    c3.unit = "Pa";
    r.channel_data[3] = c3;
    vornlib::DeviceUserConfig_1::ChannelConfig c5;
    c5.name = "beyond";
    r.channel_data[5] = c5;
    return r.pack();
}

// Channels 1 and 3 active, 2 not; key 5 beyond the sensor's channels.
inline vornlib::Bytes record_2() {
    vornlib::DeviceUserConfig_2 r;
    r.name = "Lab sensor";
    r.user = "ana";
    r.description = "bench 3";
    r.password = vornlib::Bytes(10, 0xAB);
    r.change_date = vornlib::DateTime::from_parts(2022, 1, 2, 3, 4, 5);
    const char* shorts[] = {"Ta", "Hu", "Pr"};
    for (int n = 1; n <= 3; ++n) {
        vornlib::DeviceUserConfig_2::ChannelConfig c;
        c.active = n != 2;
        c.short_ = shorts[n - 1];
        c.name = "Channel " + std::to_string(n);
        c.unit = "u" + std::to_string(n);
        c.display_accuracy = vornlib::DisplayAccuracy(n, n - 1);
        c.conversion_factors["a0"] = f32(0.1 * n);
        c.conversion_factors["a1"] = f32(1.0 + n / 3.0);
        r.channel_data[n] = c;
    }
    vornlib::DeviceUserConfig_2::ChannelConfig c5;
    c5.name = "beyond";
    r.channel_data[5] = c5;
    return r.pack();
}

}  // namespace editors_test
