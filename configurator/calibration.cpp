#include "configurator/calibration.h"

#include <QHideEvent>

Calibration::Calibration(std::shared_ptr<vornconfig::Device> device,
                         const vornconfig::SensorTree& /*vorn_sensors*/,
                         vornconfig::Device::LogFunction log)
    : QWidget(nullptr), _device(std::move(device)), _log(std::move(log)) {}

void Calibration::update_tabs() {}

void Calibration::hideEvent(QHideEvent* event) {
    if (!event->spontaneous()) emit closed();
    QWidget::hideEvent(event);
}
