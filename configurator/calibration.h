// The calibration window.
#pragma once

#include <QWidget>
#include <memory>

#include "configurator/device.h"
#include "configurator/vorn_sensors.h"

// Placeholder until the window is built: a top-level window that keeps its
// Device, tells its hiding and renames nothing.
class Calibration : public QWidget {
    Q_OBJECT
  public:
    Calibration(std::shared_ptr<vornconfig::Device> device, const vornconfig::SensorTree& vorn_sensors,
                vornconfig::Device::LogFunction log);

    /// Renames the channel tabs after the sensor's channel names (its
    /// `update`).
    void update_tabs();

  signals:
    /// The window was hidden.
    void closed();

  protected:
    void hideEvent(QHideEvent* event) override;

  private:
    std::shared_ptr<vornconfig::Device> _device;
    vornconfig::Device::LogFunction _log;
};
