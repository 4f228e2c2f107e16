// The answer decoders: Description with its compact dictionary, the class-2
// capability record, status events, measured values.
#include "tests/vornlib/vornlib/vornprotocol/test_vornprotocol_util.h"

using vornlib::Bytes;
using vornlib::VornProtocol;

namespace {

// Turns spaced hex text into bytes, two digits per byte. The high digit is shifted up when the low
// one arrives: "2F" gives 2, then 2 * 16 + 15 = 47. A lone last digit is dropped, and text other
// than hex digits and spaces is not checked for, so literals must be written with full pairs.
Bytes hex(const char* text) {
    Bytes b;
    unsigned v = 0;
    int n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == ' ') continue;
        v = v * 16 +
            static_cast<unsigned>(std::isdigit(*p) ? *p - '0' : std::tolower(*p) - 'a' + 10);
        if (++n == 2) {
            b.push_back(static_cast<std::uint8_t>(v));
            v = 0;
            n = 0;
        }
    }
    return b;
}

// Header of 12 bytes, firmware 0.11, print 42, software 263, hardware 3, then L and the text.
Bytes desc_head(const std::string& text = "") {
    Bytes b = hex("00 0B 00 00 00 2A 00 07 01 03 00 00");
    // L is a single byte, so the text must stay at 255 bytes or fewer. With the default empty text
    // it is 0 and the dictionary starts at byte 13.
    b.push_back(static_cast<std::uint8_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

// Joins two byte strings. The left side is a copy, so shared pieces such as a bootloader entry can
// be used in several answers without being changed.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The dictionary starts at byte 16. Its tag byte holds the key in the upper five bits and a size
// code in the lower three: 0x0F is key 1 with code 7, where a length byte follows (9 here), and
// 0x16 is key 2 with code 6, which stands for 12 value bytes.
TEST(Description, WorkedAnswer) {
    const Bytes a =
        hex("00 0B 00 00 00 2A 00 07 01 03 00 00 03 61 62 63 0F 09 05 00 02 00 01 00 02 68 69 16 "
            "78 56 34 12 01 00 00 00 "
            "00 00 00 00");
    // 13 bytes of header and L, 3 of text, 11 for the bootloader entry and 13 for the uid entry
    // make 40. This guards the literal itself before any decoded field is judged.
    ASSERT_EQ(a.size(), 40u);
    const auto d = VornProtocol::decode_description(a);
    EXPECT_EQ(d.reserved, 0);
    EXPECT_EQ(d.firmware, "0.11");
    EXPECT_EQ(d.print_nb, 42);
    // Words are sent low byte first: 07 01 is 0x0107 = 263.
    EXPECT_EQ(d.sw_nb, 263);
    EXPECT_EQ(d.hw, 3);
    EXPECT_EQ(d.reserved2, 0);
    EXPECT_EQ(d.sw_desc, "abc");
    ASSERT_EQ(d.dict.size(), 2u);
    auto it = d.dict.begin();
    EXPECT_EQ(it->first, "bootloader");
    const auto& bl = std::get<vornlib::Bootloader>(it->second);
    EXPECT_EQ(bl.nb, 5);
    // The version text puts the second word before the first: 02 00 01 00 reads as 2, then 1, and
    // prints as "1.2".
    EXPECT_EQ(bl.version, "1.2");
    EXPECT_EQ(bl.desc, "hi");
    ++it;
    EXPECT_EQ(it->first, "uid-96");
    // The three words 0x12345678, 1 and 0 are joined with the first as the lowest, and leading
    // zeros are not printed.
    EXPECT_EQ(std::get<std::string>(it->second), "0x112345678");
}

// Shows how the walk gets from one entry to the next. An entry with an unknown key is stepped over
// by its size code, and the bootloader entry behind it is found only if that step has the right
// length. Key 5 with code 7 and length 3 takes 1 + 1 + 3 = 5 bytes. An unknown entry that the
// answer cuts off ends the walk without an error, and what was decoded before it stays.
TEST(Description, DictionaryWalkTable) {
    struct Case {
        const char* name;
        Bytes dict;
        std::vector<std::string> keys;
    };
    const Bytes bl = hex("0F 09 05 00 02 00 01 00 02 68 69");  // "bootloader", 11 bytes
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"key 5 size 3 skips 7 bytes", hex("2B 01 02 03 04 05 06") + bl, {"bootloader"}},
        {"key 0 size 0 skips 2 bytes", hex("00 FF") + bl, {"bootloader"}},
        {"size code 7 as last byte ends quietly", bl + hex("2F"), {"bootloader"}},
        {"unknown key running past the end ends quietly", bl + hex("2E 01"), {"bootloader"}},
        {"key 5 size 7 with length 3", hex("2F 03 AA BB CC") + bl, {"bootloader"}},
    };
    for (const auto& c : cases) {
        const auto d = VornProtocol::decode_description(desc_head() + c.dict);
        std::vector<std::string> keys;
        // Collected in the dictionary's own order, so the comparison covers order and duplicates
        // as well as presence.
        for (const auto& [k, v] : d.dict) keys.push_back(k);
        EXPECT_EQ(keys, c.keys) << c.name;
    }
}

// The shortest answer that decodes: 12 header bytes and L = 0. A dictionary with no bytes is valid
// and gives no entries.
TEST(Description, EmptyTextAndDictionary) {
    const auto d = VornProtocol::decode_description(desc_head());
    EXPECT_EQ(d.sw_desc, "");
    EXPECT_TRUE(d.dict.empty());
}

// The 96-bit number is printed as one hex text without padding at the front, but the lower words
// keep their inner zeros: words 1, 2, 3 give 3, then 00000002, then 00000001. All zeros still
// print one digit.
TEST(Description, UidTexts) {
    // Wraps the 12 value bytes in a description that holds just the uid tag 0x16. at() throws if
    // the decoder did not produce the key, so a lost entry cannot pass as an empty text.
    auto uid = [](const char* words) {
        return std::get<std::string>(
            VornProtocol::decode_description(desc_head() + hex("16") + hex(words))
                .dict.at("uid-96"));
    };
    EXPECT_EQ(uid("01 00 00 00 02 00 00 00 03 00 00 00"), "0x30000000200000001");
    EXPECT_EQ(uid("00 00 00 00 00 00 00 00 00 00 00 00"), "0x0");
    EXPECT_EQ(uid("00 00 00 00 01 00 00 00 00 00 00 00"), "0x100000000");
}

TEST(Description, OtpWithSizeCodeZeroReadsOnButTheNextEntryStartsTwoBytesOn) {
    // otp-1 tag with size code 0 (0x20), then the next entry 2 bytes after the
    // tag: a bootloader entry whose bytes also feed otp-1's 11 value bytes.
    const Bytes bl = hex("0F 09 05 00 02 00 01 00 02 68 69");
    const Bytes a = desc_head() + hex("20 77") + bl;
    const auto d = VornProtocol::decode_description(a);
    ASSERT_TRUE(d.dict.contains("otp-1"));
    ASSERT_TRUE(d.dict.contains("bootloader"));
    const auto& o = std::get<vornlib::Otp_1>(d.dict.at("otp-1"));
    EXPECT_EQ(o.serial, 0x05090F77u);  // 77 0F 09 05
    // Entries keep the order of the answer. Sorted by name, "bootloader" would come first, so this
    // line tells the two orders apart.
    EXPECT_EQ(d.dict.begin()->first, "otp-1");
}

// The bootloader key comes twice with the uid between. The second value replaces the first in
// place. Erasing and adding again would move the key behind "uid-96" and fail the check on the
// first entry.
TEST(Description, RepeatedKeyKeepsItsPlaceAndTheLastValue) {
    const Bytes a = desc_head() + hex("0F 09 05 00 02 00 01 00 02 68 69") +
                    hex("16 00 00 00 00 00 00 00 00 00 00 00 00") +
                    hex("0F 09 06 00 04 00 03 00 02 68 6F");
    const auto d = VornProtocol::decode_description(a);
    ASSERT_EQ(d.dict.size(), 2u);
    EXPECT_EQ(d.dict.begin()->first, "bootloader");
    const auto& bl = std::get<vornlib::Bootloader>(d.dict.begin()->second);
    EXPECT_EQ(bl.nb, 6);
    EXPECT_EQ(bl.version, "3.4");
    EXPECT_EQ(bl.desc, "ho");
}

TEST(Description, MalformedAnswersThrow) {
    // Twelve bytes hold the header but not L, which must be there even when the text is empty.
    EXPECT_THROW(VornProtocol::decode_description(hex("00 0B 00 00 00 2A 00 07 01 03 00 00")),
                 vornlib::LayoutError);
    // A known key is stricter than an unknown one: the bootloader entry announces 9 bytes, 3
    // follow, and the decoder throws instead of ending the walk.
    EXPECT_THROW(VornProtocol::decode_description(desc_head() + hex("0F 09 05 00 02")),
                 vornlib::LayoutError);
    // 0xC3 opens a two-byte UTF-8 character and 0x28 cannot continue it. The lengths are all right
    // here, so the error is the text one and not the layout one.
    EXPECT_THROW(VornProtocol::decode_description(desc_head("\xC3\x28")), vornlib::TextDecodeError);
    // L still says 3, but only two text bytes are left after the cut.
    Bytes cut = desc_head("abc");
    cut.pop_back();
    EXPECT_THROW(VornProtocol::decode_description(cut), vornlib::LayoutError);
}

// --- class-2 capabilities ----------------------------------------------------------

TEST(DeviceClass2, DecodesTheSimulatedSensorsRecord) {
    // Only the channels are set here. The other expected values come from the simulator, so a
    // change to what it sends by default must be followed in this test.
    vornsim::SensorProfile p;
    p.channels = {{"T", "Temperature",
                   "\xC2\xB0"
                   "C",
                   0x0B, 0, 0},
                  {"RH", "Humidity", "%", 0x12, 0, 0}};
    // The three extra bytes at the end check that the decoder stops after the last channel and
    // accepts what follows.
    const auto r =
        VornProtocol::decode_device_class2(vornsim::device_class_answer(p) + Bytes{9, 9, 9});
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.extension_class, 1);
    EXPECT_EQ(r.nb_of_channels, 2);
    EXPECT_EQ(r.lead_time, 10);
    EXPECT_EQ(r.conversion_time, 20);
    EXPECT_EQ(r.pause_time, 100);
    EXPECT_DOUBLE_EQ(r.current_idle, 0.5);
    EXPECT_DOUBLE_EQ(r.current_cycle_cold, 1.5);
    EXPECT_DOUBLE_EQ(r.current_cycle_warm, 2.5);
    EXPECT_EQ(r.sensor_name, "Tw4");
    ASSERT_EQ(r.channels.size(), 2u);
    // Channels are keyed from 1, not 0.
    EXPECT_EQ(r.channels.at(1).short_, "T");
    // The degree sign is two UTF-8 bytes. The literal is split before C because C is a hex digit
    // and would otherwise become part of the \xB0 escape.
    EXPECT_EQ(r.channels.at(1).unit,
              "\xC2\xB0"
              "C");
    EXPECT_EQ(r.channels.at(1).display_accuracy.fmt, "0.3f");
    EXPECT_EQ(r.channels.at(2).name, "Humidity");
    EXPECT_EQ(r.channels.at(2).display_accuracy.fmt, "0.2e");
    // The pretty printer sees "short", not the C++ member name.
    const auto v = r.channels.at(1).to_value();
    EXPECT_EQ(v.as_record().fields.at(0).first, "short");
}

// The lower three bits are the digits and the next two the mode; the upper three are ignored. 0x0B
// is 01 011, so mode 1 with 3 digits gives "0.3f", and 0xEB differs from it only in the ignored
// bits. Mode 1 prints fixed, mode 2 with an exponent, and modes 0 and 3 fall back to "g", which
// drops the digit count.
TEST(DeviceClass2, DisplayByteTable) {
    struct Case {
        std::uint8_t b;
        int digits, mode;
        const char* fmt;
    } cases[] = {{0x0B, 3, 1, "0.3f"}, {0x12, 2, 2, "0.2e"}, {0x04, 4, 0, "g"},
                 {0x1F, 7, 3, "g"},    {0xEB, 3, 1, "0.3f"}, {0x08, 0, 1, "0.0f"}};
    for (const auto& c : cases) {
        const auto d = vornlib::capability_display_accuracy(c.b);
        // The cast makes a failure print the byte as a number; a std::uint8_t would be streamed as
        // a character.
        EXPECT_EQ(d.digits, c.digits) << int(c.b);
        EXPECT_EQ(d.mode, c.mode) << int(c.b);
        EXPECT_EQ(d.fmt, c.fmt) << int(c.b);
    }
}

// A count of zero channels and a name of length zero are both valid and must not be taken for a
// cut record.
TEST(DeviceClass2, NoChannelsAndEdgeTexts) {
    vornsim::SensorProfile p;
    p.channels.clear();
    p.sensor_name = "";
    const auto r = VornProtocol::decode_device_class2(vornsim::device_class_answer(p));
    EXPECT_TRUE(r.channels.empty());
    EXPECT_EQ(r.sensor_name, "");
}

TEST(DeviceClass2, MalformedAnswersThrow) {
    vornsim::SensorProfile p;
    Bytes a = vornsim::device_class_answer(p);
    a.pop_back();  // the last display byte is missing
    EXPECT_THROW(VornProtocol::decode_device_class2(a), vornlib::LayoutError);
    // Round brackets matter: this is 20 zero bytes, too few for a record. With braces it would be
    // the two bytes 20 and 0.
    EXPECT_THROW(VornProtocol::decode_device_class2(Bytes(20, 0)), vornlib::LayoutError);
    // 0xFF never occurs in UTF-8, so the record has a sound layout and fails on its text alone.
    p.sensor_name = "\xFF";
    EXPECT_THROW(VornProtocol::decode_device_class2(vornsim::device_class_answer(p)),
                 vornlib::TextDecodeError);
}

// --- status events ------------------------------------------------------------------

// 2024-01-02 03:04:05 as local wall-clock microseconds.
constexpr std::int64_t kNow = 1704164645LL * 1000000;

// Fixes everything but the seconds to the minute of kNow, so at(5) is kNow itself and at(4) is one
// second earlier.
vornlib::DateTime at(int sec, int us = 0) {
    return vornlib::DateTime::from_parts(2024, 1, 2, 3, 4, sec, us, std::nullopt);
}

// Low byte first, as the decoders read it: 0x010203 becomes 03 02 01 00.
Bytes u32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Layout of an events answer: the device's tick counter now, one byte for the remaining count,
// then the entries. Each entry starts with its own four-byte stamp.
Bytes events_answer(std::uint32_t now_ts, int rem, const Bytes& entries) {
    return u32(now_ts) + Bytes{static_cast<std::uint8_t>(rem)} + entries;
}

// An event's age is (now_ts - ts) modulo 2^32, in ticks of 1/32768 s, and is taken off kNow. Half
// a second is 16384 ticks. Across the wrap, 100 - (0xFFFFFFFF - 32667) comes to 100 + 32668 =
// 32768 ticks, which is one second.
TEST(StatusEvents, TimesFollowTheTickCounterModulo32Bits) {
    const std::uint32_t now = 1000000;
    struct Case {
        const char* name;
        std::uint32_t now_ts, ts;
        vornlib::DateTime time;
    };
    const std::vector<Case> cases = {
        {"same tick", now, now, at(5)},
        {"one second", now, now - 32768, at(4)},
        {"half a second", now, now - 16384, at(4, 500000)},
        {"across the wrap", 100, 0xFFFFFFFFu - 32667, at(4)},
        // A stamp ahead of the counter means the counter wrapped since:
        // 2^32 - 32768 ticks back, not one second ahead.
        {"stamp ahead", now, now + 32768,
         vornlib::DateTime::from_parts(2024, 1, 0 + 1, 3, 4, 5, 0, std::nullopt)},
    };
    for (const auto& c : cases) {
        // The entry's tag 0x08 is key 1 (sensor status) with size code 0, so a single status byte
        // follows.
        const auto [events, rem] = VornProtocol::decode_status_events(
            events_answer(c.now_ts, 0, u32(c.ts) + Bytes{0x08, 3}), kNow);
        ASSERT_EQ(events.size(), 1u) << c.name;
        const auto& s = std::get<vornlib::SensorStatus>(events[0]);
        if (std::string(c.name) == "stamp ahead") {
            // 131071 s = 1 d 12 h 24 min 31 s before 2024-01-02 03:04:05.
            EXPECT_EQ(s.time,
                      vornlib::DateTime::from_parts(2023, 12, 31, 14, 39, 34, 0, std::nullopt))
                << c.name;
        } else {
            EXPECT_EQ(s.time, c.time) << c.name << " " << s.time.isoformat();
        }
        // The raw stamp is kept beside the computed time, unchanged by the wrap handling.
        EXPECT_EQ(s.ts, c.ts);
    }
}

// Five entries with known and unknown keys yield four events, which shows that each entry's length
// is worked out correctly before the next is read.
TEST(StatusEvents, EntriesTable) {
    using vornlib::VornDeviceSensorStatus;
    using vornlib::VornDeviceSystemStatus;
    const std::uint32_t now = 5000;
    // status 13: no details; status 12 with size code 4: all details.
    const Bytes e13 = u32(10) + Bytes{0x08, 13};
    const Bytes e12 = u32(20) + Bytes{0x0C, 12, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x9A};
    // Tag 0x10 is key 2, a system status. Value 2 has no name of its own here and becomes Unknown
    // instead of an error.
    const Bytes sys2 = u32(30) + Bytes{0x10, 2};
    // Key 5 is no event. Code 7 with length 3 makes the walk pass 4 + 1 + 1 + 3 bytes.
    const Bytes skip5 = u32(40) + Bytes{0x2F, 3, 1, 2, 3};
    const Bytes s6 = u32(50) + Bytes{0x08, 6};
    const auto [events, rem] = VornProtocol::decode_status_events(
        events_answer(now, 4, e13 + e12 + sys2 + skip5 + s6 + Bytes{1, 2, 3}), kNow);
    // Handed through from the answer; it has nothing to do with the number of entries decoded.
    EXPECT_EQ(rem, 4);
    ASSERT_EQ(events.size(), 4u);
    const auto& a = std::get<vornlib::SensorStatus>(events[0]);
    EXPECT_EQ(a.status, VornDeviceSensorStatus::ErrorUART);
    // The details are optional values. For a status without details they must be absent, not zero.
    EXPECT_FALSE(a.error1 || a.error2 || a.res);
    const auto& b = std::get<vornlib::SensorStatus>(events[1]);
    EXPECT_EQ(b.status, VornDeviceSensorStatus::ErrorI2C);
    // After the status byte come a 16-bit word, a 32-bit word and one byte, 7 in all: 34 12 is
    // 0x1234.
    EXPECT_EQ(b.error1, 0x1234);
    EXPECT_EQ(b.error2, 0x12345678u);
    EXPECT_EQ(b.res, 0x9A);
    EXPECT_EQ(std::get<vornlib::SystemStatus>(events[2]).status, VornDeviceSystemStatus::Unknown);
    EXPECT_EQ(std::get<vornlib::SensorStatus>(events[3]).status,
              VornDeviceSensorStatus::ErrorUnknown);
}

TEST(StatusEvents, SpiDetailsReachIntoTheNextEntry) {
    // status 14 with size code 0: the 7 detail bytes come from the next entry,
    // which is still decoded from its own start (4 + 2 bytes on).
    const Bytes e14 = u32(1) + Bytes{0x08, 14};
    const Bytes next = u32(2) + Bytes{0x10, 1, 0xEE};
    const auto [events, rem] =
        VornProtocol::decode_status_events(events_answer(100, 0, e14 + next), kNow);
    ASSERT_EQ(events.size(), 2u);
    const auto& s = std::get<vornlib::SensorStatus>(events[0]);
    // The borrowed bytes are 02 00, then 00 00 10 01, then EE: the next entry's stamp, tag and
    // status followed by the spare byte.
    EXPECT_EQ(s.error1, 0x0002);
    EXPECT_EQ(s.error2, 0x01100000u);
    EXPECT_EQ(s.res, 0xEE);
    EXPECT_EQ(std::get<vornlib::SystemStatus>(events[1]).status,
              vornlib::VornDeviceSystemStatus::PowerUp);
}

// Where the answer stops decides the outcome. No entries, or a stamp without a tag, end the list.
// Once a tag has been read, its status byte and the details must be there, or the decoder throws.
TEST(StatusEvents, EndsAndFailures) {
    EXPECT_TRUE(VornProtocol::decode_status_events(events_answer(1, 3, {}), kNow).first.empty());
    EXPECT_EQ(VornProtocol::decode_status_events(events_answer(1, 3, {}), kNow).second, 3);
    EXPECT_TRUE(
        VornProtocol::decode_status_events(events_answer(1, 0, u32(5)), kNow).first.empty());
    EXPECT_THROW(
        VornProtocol::decode_status_events(events_answer(1, 0, u32(5) + Bytes{0x08}), kNow),
        vornlib::LayoutError);
    EXPECT_THROW(VornProtocol::decode_status_events(
                     events_answer(1, 0, u32(5) + Bytes{0x0C, 12, 1, 2}), kNow),
                 vornlib::LayoutError);
}

// The request data is the byte 2 followed by the start stamp as four bytes, low byte first. No
// answer is scripted, since only what was sent is looked at.
TEST(StatusEvents, RequestCarriesTheStartStamp) {
    auto a = std::make_shared<vtest::ScriptAdapter>();
    VornProtocol p(a);
    p._read_status_events(0x010203);
    EXPECT_EQ(a->request_data(0), (Bytes{0x02, 0x03, 0x02, 0x01, 0x00}));
}

// --- measured values ----------------------------------------------------------------

TEST(ReadCurrentData, DecodesCounterFlagsValues) {
    auto a = std::make_shared<vtest::ScriptAdapter>();
    VornProtocol p(a);
    // Replaces the real sleep, so that the wait after the trigger costs no time.
    p.set_sleep_function([](double) {});
    a->responder = vtest::echo([](const Bytes& req) {
        // The lower five bits of a request's first byte are the command. 12 is the trigger, which
        // is answered without data; the read gets the record.
        if ((req[0] & 0x1F) == 12) return Bytes{};
        return hex("21 00 00 80 3F 00 00 00 C0");
    });
    auto [r, rsp] = p.read_current_data();
    ASSERT_TRUE(r);
    // The first byte is split: 0x21 holds the counter 1 in its low bits and the flags 2 in its
    // upper half. The values follow as four-byte floats, low byte first: 00 00 80 3F is 1.0.
    EXPECT_EQ(r->counter, 1);
    EXPECT_EQ(r->flags, vornlib::VornCmdReadCurrentDataFlags::Warning_Error);
    EXPECT_EQ(r->values, (std::vector<double>{1.0, -2.0}));

    // The first byte alone is a complete record with no values.
    a->responder = vtest::echo([](const Bytes&) { return Bytes{0x40}; });
    auto [one, rsp1] = p.read_current_data(false);
    ASSERT_TRUE(one);
    EXPECT_TRUE(one->values.empty());
    EXPECT_EQ(one->flags, 4);  // a flag bit without a member stays

    // Five bytes after the first are one float and a rest of one byte, which is refused rather
    // than cut off.
    a->responder = vtest::echo([](const Bytes&) { return Bytes(6, 0); });
    EXPECT_THROW(p.read_current_data(false), vornlib::LayoutError);
}

// With an adapter that is not split, trigger and read are two requests, and the wait lies between
// them. A delay of 0 still calls the sleep function, a negative one does not, and without a
// trigger the delay is not used.
TEST(ReadCurrentData, HidPathSequences) {
    struct Case {
        const char* name;
        bool trigger;
        double delay;
        std::vector<int> cmds;
        std::vector<double> sleeps;
    };
    const std::vector<Case> cases = {
        {"trigger, wait 0", true, 0.0, {12, 9}, {0.0}},
        {"trigger, no wait", true, -1.0, {12, 9}, {}},
        {"no trigger", false, 0.5, {9}, {}},
    };
    for (const auto& c : cases) {
        auto a = std::make_shared<vtest::ScriptAdapter>();
        VornProtocol p(a);
        std::vector<double> sleeps;
        p.set_sleep_function([&](double s) { sleeps.push_back(s); });
        a->responder =
            vtest::echo([](const Bytes& req) { return (req[0] & 0x1F) == 9 ? Bytes{0} : Bytes{}; });
        auto [r, rsp] = p.read_current_data(c.trigger, c.delay);
        EXPECT_TRUE(r) << c.name;
        std::vector<int> cmds;
        for (std::size_t i = 0; i < a->writes.size(); ++i) cmds.push_back(a->request_cmd(i));
        EXPECT_EQ(cmds, c.cmds) << c.name;
        EXPECT_EQ(sleeps, c.sleeps) << c.name;
        // The read request carries the byte 1 in every row, since any trigger has already been
        // sent on its own.
        EXPECT_EQ(a->request_data(a->writes.size() - 1), Bytes{1}) << c.name;
    }
}

TEST(ReadCurrentData, RefusedTriggerEndsTheRead) {
    auto a = std::make_shared<vtest::ScriptAdapter>();
    VornProtocol p(a);
    // Answers with the request's own sequence number, so the status 13 is the only reason to stop.
    a->responder = [](const Bytes& req) { return vtest::rsp_frame(13, (req[0] >> 6) & 3); };
    auto [r, rsp] = p.read_current_data(true, 0.0);
    EXPECT_FALSE(r);
    EXPECT_EQ(rsp.status, 13);
    // The read request must not follow a refused trigger.
    EXPECT_EQ(a->writes.size(), 1u);
}

// A split adapter gets one read command, and its data says whether to trigger: none for a trigger,
// the byte 1 for no trigger. The delay counts here even without a trigger, as the last row shows
// with its sleep of 0.0. A negative delay again means no sleep.
TEST(ReadCurrentData, SplitAdapterSendsOneRequest) {
    struct Case {
        bool trigger;
        double delay;
        Bytes data;
        std::vector<double> sleeps;
    } cases[] = {{true, 0.05, {}, {0.05}}, {true, -1, {}, {}}, {false, 0.0, {1}, {0.0}}};
    for (const auto& c : cases) {
        auto a = std::make_shared<vtest::ScriptAdapter>();
        a->split = true;
        VornProtocol p(a);
        std::vector<double> sleeps;
        p.set_sleep_function([&](double s) { sleeps.push_back(s); });
        a->responder = vtest::echo([](const Bytes&) { return Bytes{0}; });
        auto [r, rsp] = p.read_current_data(c.trigger, c.delay);
        EXPECT_TRUE(r);
        ASSERT_EQ(a->writes.size(), 1u);
        EXPECT_EQ(a->request_cmd(0), 9);
        EXPECT_EQ(a->request_data(0), c.data);
        EXPECT_EQ(sleeps, c.sleeps);
    }
}

// Trigger with an argument sends it as one byte; without one it sends no data, so the frame is
// just header and CRC.
TEST(ResetAndTrigger, Requests) {
    auto a = std::make_shared<vtest::ScriptAdapter>();
    VornProtocol p(a);
    a->responder = vtest::echo([](const Bytes&) { return Bytes{}; });
    EXPECT_TRUE(p.trigger(0).first);
    EXPECT_EQ(a->request_data(0), Bytes{0});
    EXPECT_TRUE(p.trigger().first);
    EXPECT_EQ(a->writes[1].size(), 2u);
    // Arguments are checked against the width of their field before anything is sent: 256 does not
    // fit a byte, -1 does not fit an unsigned number. The count of writes below stays at 2.
    EXPECT_THROW(p.trigger(256), vornlib::LayoutError);
    EXPECT_THROW(p.reset(-1), vornlib::LayoutError);
    EXPECT_THROW(p.reset(1, 300), vornlib::LayoutError);
    EXPECT_EQ(a->writes.size(), 2u);
    a->responder = [](const Bytes& req) { return vtest::rsp_frame(13, (req[0] >> 6) & 3); };
    // A refusal by the device is returned as false and does not throw, unlike the bad arguments
    // above.
    EXPECT_FALSE(p.reset(123456).first);
}

}  // namespace

namespace {

// Page answers: count word, then the page bytes.
Bytes page(int count, std::size_t n, std::uint8_t fill) {
    Bytes d{static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
    d.resize(2 + n, fill);
    return d;
}

// The count word tells how many bytes are left from this offset on, this page included. Reading
// goes on while the count is larger than the page: 100 > 58, then 42 > 40, then 2 = 2 ends it. The
// next offset is the sum of the bytes received so far. A page longer than its count also ends the
// read and keeps all its bytes.
TEST(PagedRead, CountsAndOffsets) {
    struct Case {
        const char* name;
        std::vector<Bytes> pages;
        std::vector<int> offsets;
        std::size_t joined;
    };
    const std::vector<Case> cases = {
        {"page longer than its count", {page(5, 8, 1)}, {0}, 8},
        {"100 bytes in 58, 40, 2",
         {page(100, 58, 1), page(42, 40, 2), page(2, 2, 3)},
         {0, 58, 98},
         100},
    };
    for (const auto& c : cases) {
        auto a = std::make_shared<vtest::ScriptAdapter>();
        VornProtocol p(a);
        // The counter is shared through a pointer because a lambda that is not mutable could not
        // change its own copy. at() throws if one page too many is requested.
        auto i = std::make_shared<std::size_t>(0);
        const auto pages = c.pages;
        a->responder = vtest::echo([pages, i](const Bytes&) { return pages.at((*i)++); });
        auto [status, data, error] = p._get_description();
        EXPECT_FALSE(error) << c.name;
        EXPECT_EQ(data.size(), c.joined) << c.name;
        std::vector<int> offsets;
        for (std::size_t k = 0; k < a->writes.size(); ++k) {
            const Bytes d = a->request_data(k);
            // The offset is the second and third data byte, low byte first.
            offsets.push_back(d[1] | (d[2] << 8));
        }
        EXPECT_EQ(offsets, c.offsets) << c.name;
    }
}

TEST(PagedRead, ExtensionRecordDecodesItsFirstFiveBytes) {
    auto a = std::make_shared<vtest::ScriptAdapter>();
    VornProtocol p(a);
    // The count is 7, but the record needs five: version 1 and the float 00 00 20 41 = 10.0. The
    // two EE bytes are left over and ignored.
    a->responder = vtest::echo([](const Bytes&) { return hex("07 00 01 00 00 20 41 EE EE"); });
    auto [e, rsp] = p.capabilities_device_class_extension(1);
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<vornlib::DeviceClassExt2>(*e).version, 1);
    EXPECT_DOUBLE_EQ(std::get<vornlib::DeviceClassExt2>(*e).sample_rate, 10.0);
    EXPECT_EQ(a->request_data(0), (Bytes{3, 1, 0, 0}));
    auto [u, ursp] = p.capabilities_device_class_extension(2);
    ASSERT_TRUE(u);
    // A class without a decoder keeps its whole payload, the two extra bytes included.
    EXPECT_EQ(std::get<vornlib::DeviceClassExtUnknown>(*u).data.size(), 7u);
    // A page without its count word is a layout error.
    a->responder = vtest::echo([](const Bytes&) { return Bytes{7}; });
    EXPECT_THROW(p._get_description(), vornlib::LayoutError);
}

}  // namespace
