// Interim: a sensor that answers Discover only, until the simulator core and
// its command set are in the tree.
#include "tests/sim/standin/standin_profile.h"

#include "vornlib/vornlib/vornprotocol/vorncrc.h"

namespace vornsim::standin {
namespace {

using Json = nlohmann::ordered_json;

class DiscoverOnly final : public Responder {
  public:
    DiscoverOnly(std::uint32_t serial, std::uint8_t device_class, std::uint8_t proto)
        : serial_(serial), class_(device_class), proto_(proto) {}

    std::vector<vornlib::Bytes> output_report(std::span<const std::uint8_t> r) override {
        if (r.size() < 3) return {};
        const std::uint8_t addr = r[1];
        const std::uint8_t header = r[2];
        const std::uint8_t cmd = header & 0x1F;
        const std::uint8_t seq = header >> 6;
        vornlib::Bytes data;
        std::uint8_t status = 13;  // Cmd_Error
        if (cmd == 1) {
            status = 0;
            data = {proto_,
                    static_cast<std::uint8_t>(serial_),
                    static_cast<std::uint8_t>(serial_ >> 8),
                    static_cast<std::uint8_t>(serial_ >> 16),
                    static_cast<std::uint8_t>(serial_ >> 24),
                    class_};
        }
        vornlib::Bytes out(64, 0);
        out[0] = addr;
        out[1] = static_cast<std::uint8_t>(status | (data.empty() ? 0 : 0x20) | (seq << 6));
        out[2] = static_cast<std::uint8_t>(data.size());
        std::copy(data.begin(), data.end(), out.begin() + 3);
        out[3 + data.size()] =
            vornlib::VornCrc::calc(std::span<const std::uint8_t>(out.data(), 3 + data.size()));
        return {out};
    }
    void set_faults(const Json&) override {}

  private:
    std::uint32_t serial_;
    std::uint8_t class_;
    std::uint8_t proto_;
};

}  // namespace

void validate_profile(const SimEntry& e, const std::string& where) {
    for (const auto& [key, value] : e.json.items()) {
        if (usb_keys().count(key)) continue;
        if (key == "device_class" || key == "proto_version") {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255)
                throw ConfigError(where + "." + key + ": expected an integer 0 to 255");
            continue;
        }
        throw ConfigError(where + ": unknown key \"" + key + "\"");
    }
}

std::unique_ptr<Responder> make_responder(const SimEntry& e) {
    const std::uint8_t cls = e.json.value("device_class", e.is_bootloader() ? 1 : 2);
    const std::uint8_t proto = e.json.value("proto_version", 2);
    return std::make_unique<DiscoverOnly>(e.serial, cls, proto);
}

}  // namespace vornsim::standin
