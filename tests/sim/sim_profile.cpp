/*
 * Turns a SensorProfile into the bytes and USB strings that a simulated sensor presents. The
 * answer builders append fields in a fixed order to one buffer, as little-endian integers, float
 * bit patterns and length-prefixed texts. The description ends in a dictionary, where
 * version_value packs an entry's value and dictionary_entry puts the tag in front. The functions
 * keep no state between calls, so an answer built earlier does not follow later changes to the
 * profile.
 */
#include "tests/sim/sim_profile.h"

#include <cstring>

#include "tests/sim/sim_wire.h"

namespace vornsim {

namespace {

using wire::put_u16;
using wire::put_u32;

// Sends the float's bit pattern low byte first: 0.5f is 0x3F000000 and goes out as 00 00 00 3F.
// The memcpy reads the bits without breaking the aliasing rules.
void put_f32(vornlib::Bytes& b, float f) {
    std::uint32_t v;
    static_assert(sizeof v == sizeof f);
    std::memcpy(&v, &f, sizeof v);
    put_u32(b, v);
}

// One length byte and at most 255 bytes of text.
void put_text(vornlib::Bytes& b, const std::string& s) {
    const std::size_t n = s.size() > 255 ? 255 : s.size();
    b.push_back(static_cast<std::uint8_t>(n));
    b.insert(b.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// The text keeps its own length byte inside the value, so the value is 7 bytes longer than the
// text: "bl" gives 9 bytes, "app" gives 10.
vornlib::Bytes version_value(const SimVersionEntry& e) {
    vornlib::Bytes v;
    put_u16(v, e.nb);
    put_u16(v, e.minor);
    put_u16(v, e.major);
    put_text(v, e.desc);
    return v;
}

}  // namespace

// The tag holds the key in its upper five bits and the size code in the lower three. The 12-byte
// uid under key 2 gets tag 0x16 and no length byte; a 9-byte value under key 1 has no code of its
// own and starts 0x0F 0x09.
vornlib::Bytes dictionary_entry(std::uint8_t key, const vornlib::Bytes& value) {
    vornlib::Bytes e;
    const std::uint8_t k = static_cast<std::uint8_t>((key & 31) << 3);
    int code = -1;
    switch (value.size()) {
        case 1:
            code = 0;
            break;
        case 2:
            code = 1;
            break;
        case 4:
            code = 2;
            break;
        case 6:
            code = 3;
            break;
        case 8:
            code = 4;
            break;
        case 10:
            code = 5;
            break;
        case 12:
            code = 6;
            break;
        // Sizes without a code, 0 among them, leave -1 and take the form with a length byte.
        default:
            break;
    }
    if (code >= 0) {
        e.push_back(static_cast<std::uint8_t>(k | code));
    } else {
        const std::size_t n = value.size() > 255 ? 255 : value.size();
        e.push_back(static_cast<std::uint8_t>(k | 7));
        e.push_back(static_cast<std::uint8_t>(n));
        e.insert(e.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
        return e;
    }
    e.insert(e.end(), value.begin(), value.end());
    return e;
}

SensorProfile default_sensor_profile() {
    return SensorProfile{};
}

std::string usb_serial_string(const SensorProfile& p) {
    return std::to_string(p.serial);
}

std::string usb_product_string(const SensorProfile& p) {
    return p.device_class == 1 ? "Tw4 bootloader" : "Tw4";
}

SensorProfile bootloader_profile(std::uint32_t serial) {
    SensorProfile p;
    p.device_class = 1;
    p.serial = serial;
    p.sw_desc = "bootloader";
    p.application = SimVersionEntry{true, 263, 11, 0, "app"};
    p.channels.clear();
    return p;
}

// The fixed fields fill bytes 0 to 11, so the length of sw_desc is at byte 12. An absent
// dictionary entry leaves no gap; a reader has to go from tag to tag.
vornlib::Bytes description_answer(const SensorProfile& p) {
    vornlib::Bytes b;
    b.push_back(p.desc_reserved);
    put_u16(b, p.fw_minor);
    put_u16(b, p.fw_major);
    put_u16(b, p.print_nb);
    put_u16(b, p.sw_nb);
    b.push_back(p.hw);
    put_u16(b, p.desc_reserved2);
    put_text(b, p.sw_desc);
    if (p.bootloader.present) {
        auto e = dictionary_entry(1, version_value(p.bootloader));
        b.insert(b.end(), e.begin(), e.end());
    }
    if (p.uid) {
        vornlib::Bytes v;
        for (auto w : *p.uid) put_u32(v, w);
        auto e = dictionary_entry(2, v);
        b.insert(b.end(), e.begin(), e.end());
    }
    if (p.application.present) {
        auto e = dictionary_entry(3, version_value(p.application));
        b.insert(b.end(), e.begin(), e.end());
    }
    if (p.otp.present) {
        vornlib::Bytes v;
        put_u32(v, p.otp.serial);
        put_u16(v, p.otp.bl_sw_nb);
        put_u16(v, p.otp.app_sw_nb);
        put_u16(v, p.otp.print_nb);
        v.push_back(p.otp.hw);
        auto e = dictionary_entry(4, v);  // 11 value bytes: size code 7
        b.insert(b.end(), e.begin(), e.end());
    }
    b.insert(b.end(), p.extra_dict.begin(), p.extra_dict.end());
    return b;
}

// The fixed part is 21 bytes, so the length of sensor_name is at byte 21. The channel count in
// byte 2 tells a reader how many items each later column has.
vornlib::Bytes device_class_answer(const SensorProfile& p) {
    vornlib::Bytes b;
    b.push_back(p.class_version);
    b.push_back(p.extension_class);
    b.push_back(static_cast<std::uint8_t>(p.channels.size()));
    put_u16(b, p.lead_time_ms);
    put_u16(b, p.conversion_time_ms);
    put_u16(b, p.pause_time_ms);
    put_f32(b, p.current_idle);
    put_f32(b, p.current_cycle_cold);
    put_f32(b, p.current_cycle_warm);
    put_text(b, p.sensor_name);
    // The channel block goes column by column.
    for (const auto& c : p.channels) put_text(b, c.short_name);
    for (const auto& c : p.channels) put_text(b, c.name);
    for (const auto& c : p.channels) put_text(b, c.unit);
    for (const auto& c : p.channels) b.push_back(c.display);
    return b;
}

vornlib::Bytes device_class_extension_answer(const SensorProfile& p) {
    vornlib::Bytes b;
    b.push_back(p.ext_version);
    put_f32(b, p.sample_rate);
    return b;
}

}  // namespace vornsim
