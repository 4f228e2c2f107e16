// Calibration-data files: random texts, and valid files (a record and points
// made from the input) with byte edits. The import gives a record or one of
// its three errors, never another exception; an imported record exports to a
// file that imports again to the same record bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "configurator/calibration_data.h"
#include "tests/fuzz/edits.h"
#include "vornlib/vornlib/log.h"

namespace data = vornconfig::calibration_data;
using vornlib::DeviceCalibrationConfig_1;

namespace {

constexpr int kSwNumber = 263;

// A file the window could have written: up to four channels and their
// points, names and reals taken from the input.
std::string valid_file(std::span<const std::uint8_t> in) {
    std::size_t at = 0;
    auto byte = [&]() -> std::uint8_t { return at < in.size() ? in[at++] : 0; };
    // Reals the record's 32-bit fields hold.
    auto real = [&] {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= std::uint32_t(byte()) << (8 * i);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return double(f);
    };
    auto text = [&] {
        std::string s;
        for (std::uint8_t n = byte() % 16; n > 0; --n) s.push_back(char(0x20 + byte() % 0x5F));
        return s;
    };
    DeviceCalibrationConfig_1 r;
    r.name = text();
    r.calibrator = text();
    r.description = text();
    std::map<int, data::Points> points;
    for (int n = 1 + byte() % 4, ch = 1; ch <= n; ++ch) {
        DeviceCalibrationConfig_1::ChannelConfig c;
        c.active = byte() & 1;
        c.name = text();
        c.conversion_factors["a0"] = real();
        c.conversion_factors["a1"] = real();
        c.calibration_range["start"] = real();
        c.calibration_range["end"] = real();
        r.channel_data[byte() % 128] = c;
        for (int k = byte() % 4; k > 0; --k) points[ch].emplace_back(real(), real());
    }
    (void)r.pack(nullptr);
    return data::to_text(data::make_document(r, {byte(), kSwNumber, text()}, points));
}

void import(const std::string& text, std::optional<int> sw_number) {
    data::Imported imported;
    try {
        imported = data::parse(text, sw_number);
    } catch (const data::WrongIdError&) {
        return;
    } catch (const data::WrongSensorTypeError&) {
        return;
    } catch (const data::ParseError&) {
        return;
    }
    if (!imported.record) __builtin_trap();
    const std::string again =
        data::to_text(data::make_document(*imported.record, {0, sw_number, ""}, {}));
    const data::Imported back = data::parse(again, sw_number);
    if (back.record->_raw != imported.record->_raw) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        vornlib::config_logger().setPropagate(false);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    std::string text;
    if (data[0] & 1) {
        const fuzzedit::Split parts = fuzzedit::split(in);
        text = valid_file(parts.build);
        fuzzedit::apply(text, parts.edits);
    } else {
        text = fuzzedit::text(in);
    }
    import(text, kSwNumber);
    import(text, std::nullopt);
    return 0;
}
