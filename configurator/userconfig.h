// The user-configuration editor pages and their factory.
#pragma once

#include <QWidget>
#include <memory>

#include "configurator/configurations.h"
#include "configurator/device.h"

// An editor page: shows the Device's user configuration and copies the edits
// back into a record before a write.
class Userconfig_Base : public QWidget {
    Q_OBJECT
  public:
    using QWidget::QWidget;

    /// Fills the page from the device's user configuration and channel names.
    virtual void setup(vornconfig::Device& device) = 0;
    /// Copies the page into `target` (a copy of device.user_config() the
    /// main window then sends); all or nothing: on a failure `target` is left
    /// as it was and the exception reaches the caller.
    virtual void fill_in(vornconfig::Device& device, vornlib::DeviceConfig& target,
                         const vornconfig::Password& legacy_password) = 0;
};

/// A new empty page for the record identification `id` (1 or 2), nullptr for
/// any other.
std::unique_ptr<Userconfig_Base> new_user_config(int id);
