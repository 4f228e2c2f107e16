// The simulated sensor's profile: everything that makes one simulated sensor
// what it is (identity, description, capabilities, channels, times, records,
// password, paging). A plain value: tests fill it in C++, the hidapi stand-in
// maps its JSON file onto it, the viewer tests reuse it. The mutable state of
// one attached sensor (stored records after a write, open transfers,
// conversion counter, injected faults) lives in SimCommands, not here.
//
// Every field has a default, so SensorProfile{} is a working class-2 sensor
// with two channels and no stored records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vornlib/vornlib/vornlib.h"

namespace vornsim {

/// One measuring channel of the class-2 capability record.
struct SimChannel {
    std::string short_name;  ///< short name ("short" in the capability record), e.g. "T"
    std::string name;        ///< channel name, e.g. "Temperature"
    std::string unit;        ///< unit text, e.g. "°C"
    std::uint8_t display =
        0x0A;  ///< display byte: digits in bits 0-2, mode in bits 3-4 (0x0A: 2 digits fixed)
    float value = 0.0f;  ///< value the first finished conversion reports
    float step = 0.0f;   ///< added to the value at every further finished conversion (0 keeps it)
};

/// A "bootloader" (key 1) or "application" (key 3) entry of the Description dictionary.
struct SimVersionEntry {
    bool present = false;     ///< false: the entry is not sent
    std::uint16_t nb = 0;     ///< software number
    std::uint16_t minor = 0;  ///< version minor
    std::uint16_t major = 0;  ///< version major
    std::string desc;         ///< text, at most 255 UTF-8 bytes
};

/// The "otp-1" (key 4) entry of the Description dictionary.
struct SimOtp {
    bool present = false;
    std::uint32_t serial = 0;
    std::uint16_t bl_sw_nb = 0;
    std::uint16_t app_sw_nb = 0;
    std::uint16_t print_nb = 0;
    std::uint8_t hw = 0;
};

/// One entry of the sensor's status-event buffer.
struct SimEvent {
    std::uint32_t ts = 0;  ///< tick stamp of the event (1/32768 s, the sensor's own counter)
    std::uint8_t key =
        1;  ///< 1 sensor status, 2 system status; other keys are sent and skipped by readers
    /// Value bytes after the tag. Keys 1 and 2 start with the status byte; a
    /// sensor status 12 (I2C) or 14 (SPI) follows with u16 error1, u32 error2,
    /// u8 res (8 bytes in all). The tag's size code is the one whose entry size
    /// fits the value (1, 2, 4, 6, 8, 10 or 12 bytes), otherwise code 7 with a
    /// length byte.
    vornlib::Bytes value;
};

struct SensorProfile {
    // --- Discover -----------------------------------------------------------
    /// Device class of the Discover answer: 2 sensor (Sensor_1), 1 the sensor's
    /// bootloader (Bootloader_1). A bootloader answers Discover and Description
    /// only; every other command gets the bus status Cmd_Error.
    std::uint8_t device_class = 2;
    std::uint32_t serial =
        123456;  ///< bus serial number (also the USB serial-number string, in decimal)
    std::uint8_t proto_version = 2;  ///< protocol version of the Discover answer

    // --- Description --------------------------------------------------------
    std::uint8_t desc_reserved = 0;      ///< byte 0 of the answer
    std::uint16_t fw_major = 0;          ///< firmware major ("firmware" text is "major.minor")
    std::uint16_t fw_minor = 11;         ///< firmware minor
    std::uint16_t print_nb = 42;         ///< print number
    std::uint16_t sw_nb = 263;           ///< software number
    std::uint8_t hw = 3;                 ///< hardware byte
    std::uint16_t desc_reserved2 = 0;    ///< bytes 10-11 of the answer
    std::string sw_desc = "Tw4 sensor";  ///< software description, at most 255 UTF-8 bytes
    SimVersionEntry bootloader{true, 5, 2, 1, "bl"};  ///< dictionary key 1
    SimVersionEntry application;                      ///< dictionary key 3 (a bootloader sends it)
    std::optional<std::array<std::uint32_t, 3>> uid =
        std::array<std::uint32_t, 3>{0x12345678u, 1u, 0u};  ///< key 2
    SimOtp otp;                                             ///< dictionary key 4
    vornlib::Bytes extra_dict;  ///< raw dictionary bytes sent after the entries above (unknown
                                ///< keys, odd sizes)

    // --- Capabilities -------------------------------------------------------
    std::uint16_t hash_device_class = 0x1234;            ///< first hash of the Hash answer
    std::uint16_t hash_device_class_extension = 0x5678;  ///< second hash of the Hash answer
    std::uint8_t class_version = 1;                      ///< answer version of the class-2 record
    std::uint8_t extension_class = 1;                    ///< extension class of the class-2 record
    std::uint16_t lead_time_ms = 10;
    /// Conversion time: a conversion started by Trigger (or ReadCurrentData
    /// without data) finishes this long after it started; also reported in the
    /// class-2 record.
    std::uint16_t conversion_time_ms = 20;
    std::uint16_t pause_time_ms = 100;
    float current_idle = 0.5f;
    float current_cycle_cold = 1.5f;
    float current_cycle_warm = 2.5f;
    std::string sensor_name = "Tw4";
    std::vector<SimChannel> channels{
        {"T", "Temperature",
         "\xC2\xB0"
         "C",
         0x0A, 21.5f, 0.0f},
        {"RH", "Humidity", "%", 0x09, 45.0f, 0.0f},
    };
    std::uint8_t ext_version = 1;  ///< device-class extension record: version
    float sample_rate = 10.0f;     ///< device-class extension record: sample rate

    // --- Paging -------------------------------------------------------------
    /// Bytes of the answer per page of a paged read (Description,
    /// Capabilities DeviceClass/DeviceClassExtension), 1 to 58.
    std::size_t page_size = 58;
    /// Record bytes per Read_Data answer of a configuration read, 1 to 59.
    std::size_t read_piece_size = 59;

    // --- Status events ------------------------------------------------------
    /// Tick counter of the answers; none: ticks of the sensor's own clock
    /// (steady clock since attach, plus tick_base, modulo 2^32).
    std::optional<std::uint32_t> now_ts;
    std::uint32_t tick_base = 0;
    std::vector<SimEvent> events;       ///< the buffer, oldest first
    std::size_t events_per_answer = 3;  ///< entries per Eventbuffer answer (at least 1)

    // --- Configuration records ----------------------------------------------
    /// Stored user configuration: the packed record with its CRC-16 trailer;
    /// empty: nothing stored, Read_Start answers id user_config_id and size 0.
    vornlib::Bytes user_config;
    std::uint16_t user_config_id = 2;
    /// Stored calibration configuration, as user_config.
    vornlib::Bytes calibration_config;
    std::uint16_t calibration_config_id = 101;
    /// Stored 10-byte password hash; empty: not protected. A user-configuration
    /// Read_Start and every Write_Start must carry it, else Password_Error; a
    /// successful Write_End stores the hash it carries (empty: protection off).
    /// Calibration reads carry no password and are never refused.
    vornlib::Bytes password_hash;
    /// Write_End answers Not_Ready this many times before its verdict.
    unsigned write_end_not_ready = 0;

    // --- Bootloader (device class 1; see sim_bootloader.h) --------------------
    /// Largest image the bootloader takes; a bigger Begin gets Error_No_Space.
    std::uint32_t bl_flash_size = 1024 * 1024;
    /// Flash timing, all 0 by default (every answer at once):
    /// the answer to an image's Begin comes this much later (erasing),
    std::uint32_t bl_erase_time_ms = 0;
    /// the answer to each image Data request this much later (programming),
    std::uint32_t bl_program_time_ms = 0;
    /// a write buffer of this many bytes (0: none): the chunk that fills it is
    /// answered Ok_Wait, and Data requests during the next bl_flush_time_ms
    /// get the bus status Not_Ready (the chunk is dropped),
    std::uint32_t bl_buffer_size = 0;
    std::uint32_t bl_flush_time_ms = 0;
    /// the image's End is answered Not_Ready for this long (verifying),
    std::uint32_t bl_verify_time_ms = 0;
    /// and Apply for this long (copying the image into place).
    std::uint32_t bl_copy_time_ms = 0;
};

/// The class-2 sensor of the defaults.
SensorProfile default_sensor_profile();
/// The same sensor in its bootloader: device class 1, "application" entry
/// present, no channels.
SensorProfile bootloader_profile(std::uint32_t serial = 123456);

/// The USB strings of a simulated sensor: the serial number is the bus
/// serial in decimal; the product string is "Tw4", or "Tw4 bootloader" for a
/// sensor in its bootloader (device class 1).
std::string usb_serial_string(const SensorProfile& p);
std::string usb_product_string(const SensorProfile& p);

/// Answer bytes the sensor pages out, built from a profile (also used by the
/// viewer's tests to feed its own decoders).
vornlib::Bytes description_answer(const SensorProfile& p);
vornlib::Bytes device_class_answer(const SensorProfile& p);
vornlib::Bytes device_class_extension_answer(const SensorProfile& p);
/// One compact-dictionary entry: tag (key, size code fitted to the value) and value.
vornlib::Bytes dictionary_entry(std::uint8_t key, const vornlib::Bytes& value);

}  // namespace vornsim
