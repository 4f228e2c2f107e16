// What the windows opened from the main window read of it. The value window,
// the firmware-update dialog and the calibration window's opener find it as
// their parent (dynamic_cast of the parent widget) and read it at every use;
// tests implement it on a plain widget.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "configurator/device.h"
#include "configurator/vorn_sensors.h"

namespace vornlib {
class HidEnumerator;
}

class MainWindowInterface {
  public:
    virtual ~MainWindowInterface() = default;

    /// The Device of the adapter list's current entry; nullptr when nothing
    /// is selected or the entry has no Device.
    virtual std::shared_ptr<vornconfig::Device> device() const = 0;
    /// The HID enumerator (it polls from construction to the main window's
    /// close).
    virtual vornlib::HidEnumerator* e() const = 0;
    /// The sensor list's "models" tree: the built-in list, merged with the
    /// downloaded one once that download succeeded.
    virtual const vornconfig::SensorTree& vorn_sensors() const = 0;
    /// Why vorn_sensors() holds no downloaded list: the line the log pane
    /// shows in red when the list could not be downloaded or read; none
    /// while it is merged or still on its way.
    virtual std::optional<QString> sensor_list_problem() const { return std::nullopt; }
    /// Whether the sensor-list download is still on its way (neither merged
    /// nor refused yet).
    virtual bool sensor_list_downloading() const { return false; }
    /// Appends a line to the log pane: plain text, or escaped text in the
    /// colour `color`. Fits vornconfig::Device::LogFunction.
    virtual void log(const QString& txt, const std::optional<QString>& color = std::nullopt) = 0;
};

/// The interface of `w`'s parent widget, or nullptr.
MainWindowInterface* mainWindowOf(const QObject* w);
