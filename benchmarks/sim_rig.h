// Shared pieces of the benchmarks: the simulated sensor behind the real USB
// HID adapter and the simulated backend, with a protocol whose waits are
// no-ops (the sensor's time, not software cost), and the firmware image and
// description the simulated bootloader takes.
#pragma once

#include <QByteArray>
#include <memory>
#include <span>

#include "tests/sim/sim_adapter.h"
#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_bootloader.h"
#include "tests/sim/sim_commands.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

namespace vbench {

template <typename Proto = vornlib::VornProtocol>
struct SimHidRig {
    std::shared_ptr<vornsim::SimBackend> backend = std::make_shared<vornsim::SimBackend>();
    std::shared_ptr<vornsim::SimSensor> sensor = std::make_shared<vornsim::SimSensor>();
    std::shared_ptr<vornsim::SimCommands> commands;
    std::shared_ptr<vornlib::ZezuVerAdapterHid> adapter;
    std::unique_ptr<Proto> proto;

    explicit SimHidRig(vornsim::SensorProfile p) {
        commands = std::make_shared<vornsim::SimCommands>(std::move(p));
        sensor->setCommandHandler(commands);
        adapter = vornsim::closedHidAdapter(backend, backend->attach(sensor));
        adapter->open();
        proto = std::make_unique<Proto>(adapter);
        proto->set_sleep_function([](double) {});
    }
};

/// An image of `size` bytes that does not compress.
inline QByteArray firmware_image(int size) {
    QByteArray image(size, 0);
    for (int i = 0; i < size; ++i) image[i] = char(i * 131 + 17 + (i >> 8));
    return image;
}

/// The description that makes the simulated bootloader take `image` as
/// software 263, version 0.12.
inline QByteArray firmware_dsc(const QByteArray& image) {
    const vornlib::Bytes d =
        vornsim::SimDsc::for_image(
            std::span(reinterpret_cast<const std::uint8_t*>(image.constData()), image.size()), 0,
            12, 263)
            .pack();
    return QByteArray(reinterpret_cast<const char*>(d.data()), qsizetype(d.size()));
}

}  // namespace vbench
