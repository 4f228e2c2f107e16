#include "configurator/userconfig.h"

#include "vornlib/vornlib/vorndevice/config.h"

namespace {

// Placeholder page until the editors are built: shows nothing and changes
// nothing but the version-2 password rule.
class PlaceholderPage : public Userconfig_Base {
  public:
    explicit PlaceholderPage(int id) : id_(id) {}
    void setup(vornconfig::Device&) override {}
    void fill_in(vornconfig::Device& device, vornlib::DeviceConfig& target,
                 const vornconfig::Password& legacy_password) override {
        if (id_ != 2) return;
        auto& rec = dynamic_cast<vornlib::DeviceUserConfig_2&>(target);
        rec.password = device.version_nb() <= std::vector<long long>{0, 7}
                           ? vornconfig::create_password_hash(legacy_password, device.serial_nb())
                           : vornlib::Bytes{};
    }

  private:
    int id_;
};

}  // namespace

std::unique_ptr<Userconfig_Base> new_user_config(int id) {
    if (id != 1 && id != 2) return nullptr;
    return std::make_unique<PlaceholderPage>(id);
}
