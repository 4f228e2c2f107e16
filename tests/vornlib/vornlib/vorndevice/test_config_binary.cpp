// Binary forms of the configuration records: golden bytes, unpack of pack,
// the decoders' error groups and the corruption table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "vornlib/vornlib/vorndevice/config.h"
#include "vornlib/vornlib/vornprotocol/crc.h"

using namespace vornlib;

namespace {

// Reads bytes in base 16 separated by white space, so expected records can be laid out like a
// dump. Empty text gives no bytes.
Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// Appends the checksum with its low byte first, as records store it. Tests that alter a record use
// this to get past the checksum and reach the check they are after.
Bytes withTrailer(Bytes body) {
    const Bytes crc = Crc16::calcb(body);
    body.insert(body.end(), crc.begin(), crc.end());
    return body;
}

// Leaves out the last argument of from_parts, the offset from UTC; passing nullopt there would
// make a time without a zone, which packing refuses.
DateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
    return DateTime::from_parts(y, mo, d, h, mi, s, us);
}

// Returns the text of an expected error. An error of another type is marked as such, so that a
// right text from the wrong type does not pass the comparison.
template <typename E>
std::string errorText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

// Identification 2, then the date as 0x00015180 = 86400 seconds after the start of 2000, four zero
// bytes, the name, and empty password and user. One channel follows: header 0x81, three texts,
// accuracy 0x0A, the coefficients 0.0 and 1.0. An empty description and the checksum 0xEF0C close
// the record. Multi-byte numbers have their low byte first.
const Bytes kV2Example =
    hex("02 00 80 51 01 00 00 00 00 00 05 50 72 6F 62 65 00 00 01 81 01 54 04 54 65 6D 70 01 43 0A "
        "00 00 00 00 00 00 80 3F 00 0C EF");

// Here the date stands behind the four zero bytes: 0x2DC4EB40 = 767880000 seconds, which is 8887
// days and 12 hours after the start of 2000. The coefficients are stored sparsely: presence byte
// 02 is followed by one float, and 03 by two.
const Bytes kV1Example =
    hex("01 00 00 00 00 00 40 EB C4 2D 02 53 31 00 02 4F 70 01 81 01 54 04 54 65 6D 70 01 43 0A 02 "
        "00 00 00 40 03 00 00 00 3F 00 00 00 40 00 19 B9");

// Identification 101 is 0x65. The validity 0x01E28500 is 366 days, since 2000 was a leap year.
// After the accuracy come six floats, the last two being the range 0.0 to 100.0. Byte 60 is the
// empty description, 61 and 62 are the signature's type and length, and the checksum follows.
const Bytes kCalExample =
    hex("65 00 80 51 01 00 00 00 00 00 05 50 72 6F 62 65 03 4C 61 62 00 85 E2 01 01 81 01 54 04 54 "
        "65 6D 70 01 43 0A 00 00 00 00 00 00 80 3F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C8 42 "
        "00 00 00 09 06");

DeviceUserConfig_2 v2Example() {
    DeviceUserConfig_2 r;
    r.change_date = utc(2000, 1, 2);
    r.name = "Probe";
    DeviceUserConfig_2::ChannelConfig ch;
    ch.active = true;
    ch.short_ = "T";
    ch.name = "Temp";
    ch.unit = "C";
    // Two digits and mode 1 pack to 2 + (1 << 3) = 0x0A. The coefficients are left alone, so the
    // 0.0 and 1.0 in the expected bytes also test the defaults of a new channel.
    ch.display_accuracy = DisplayAccuracy(2, 1);
    r.channel_data.insert_or_assign(1, ch);
    return r;
}

DeviceUserConfig_1 v1Example() {
    DeviceUserConfig_1 r;
    r.adjusting_date = utc(2024, 5, 1, 12);
    r.name = "S1";
    r.adjusting_user = "Op";
    DeviceUserConfig_1::ChannelConfig ch;
    ch.active = true;
    ch.short_ = "T";
    ch.name = "Temp";
    ch.unit = "C";
    ch.display_accuracy = DisplayAccuracy(2, 1);
    // Of these only base coefficient 1 differs from its default, so a single float is written,
    // with bit 1 set in the presence byte.
    ch.conversion_factors = ConversionFactors(
        {{0, 0.0}, {1, 2.0}}, {{0, 0.0}, {1, 1.0}, {2, 0.0}, {3, 0.0}}, {{0, 0.0}, {1, 1.0}});
    // Entries 0 and 1 differ from their defaults and are written; the two zeros are left out.
    ch.res_conv_factors = {{0, 0.5}, {1, 2.0}, {2, 0.0}, {3, 0.0}};
    r.channel_data.insert_or_assign(1, ch);
    return r;
}

DeviceCalibrationConfig_1 calExample() {
    DeviceCalibrationConfig_1 r;
    r.change_date = utc(2000, 1, 2);
    r.name = "Probe";
    r.calibrator = "Lab";
    r.validity = utc(2001, 1, 1);
    DeviceCalibrationConfig_1::ChannelConfig ch;
    ch.active = true;
    ch.short_ = "T";
    ch.name = "Temp";
    ch.unit = "C";
    ch.display_accuracy = DisplayAccuracy(2, 1);
    // The range of a new channel is empty, and a calibration record refuses to pack until it is
    // filled in.
    ch.calibration_range.insert_or_assign("start", 0.0);
    ch.calibration_range.insert_or_assign("end", 100.0);
    r.channel_data.insert_or_assign(1, ch);
    return r;
}

}  // namespace

// --- framework ---------------------------------------------------------------

TEST(PackStr, LengthByteAndCut) {
    EXPECT_EQ(DeviceConfig::_pack_str(""), hex("00"));
    EXPECT_EQ(DeviceConfig::_pack_str("abc"), hex("03 61 62 63"));
    // The length counts bytes, not characters: one accented letter takes two.
    EXPECT_EQ(DeviceConfig::_pack_str("\xC3\xA9"), hex("02 C3 A9"));
    EXPECT_EQ(DeviceConfig::_pack_str("abcdef", 4), hex("04 61 62 63 64"));
    EXPECT_EQ(DeviceConfig::_pack_str("abc", 0), hex("00"));
    // 255 is the largest length the single length byte can hold. One byte more is an error, not a
    // silent cut; texts are cut only where a limit is passed.
    const Bytes b255 = DeviceConfig::_pack_str(std::string(255, 'x'));
    EXPECT_EQ(b255.size(), 256u);
    EXPECT_EQ(b255[0], 0xFF);
    EXPECT_THROW(DeviceConfig::_pack_str(std::string(256, 'x')), PackError);
    // A cut never splits a character: "aé" cut at 2 keeps only "a".
    EXPECT_EQ(DeviceConfig::_pack_str("a\xC3\xA9", 2), hex("01 61"));
    // Two characters of three bytes each make six bytes. A limit of 5 falls inside the second one,
    // so only the first is kept.
    EXPECT_EQ(DeviceConfig::_pack_str("\xE2\x82\xAC\xE2\x82\xAC", 5), hex("03 E2 82 AC"));
    EXPECT_THROW(DeviceConfig::_pack_str("\xC3"), PackError);  // not UTF-8: would not read back
}

TEST(DeviceConfigUnpack, ChecksTrailerThenIdentification) {
    // Empty input and a lone 00 get past the checksum test and then fail for want of an
    // identification. That depends on the value: a lone first byte of an example record is a
    // checksum error, as the corruption test shows.
    EXPECT_EQ(errorText<DataError>([] { DeviceConfig::unpack(Bytes{}); }),
              "could not parse identification");
    EXPECT_EQ(errorText<DataError>([] { DeviceConfig::unpack(hex("00")); }),
              "could not parse identification");
    // Trailer written high byte first: a checksum error, not a parse error.
    Bytes swapped = kV2Example;
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    EXPECT_EQ(errorText<CrcError>([&] { DeviceConfig::unpack(swapped); }), "Crc Error");
    Bytes id3 = kV2Example;
    // The old checksum is removed and a new one is computed after the change, otherwise the
    // altered identification would be reported as a checksum error.
    id3.resize(id3.size() - 2);
    id3[0] = 3;
    EXPECT_EQ(errorText<ConfigError>([&] { DeviceConfig::unpack(withTrailer(id3)); }),
              "Unknown identification");
}

TEST(DeviceConfigByIdentification, MakesNewEmptyRecords) {
    auto a = DeviceConfig::by_identification(101);
    auto b = DeviceConfig::by_identification(101);
    // Two calls must not share a record, since the caller goes on to fill it in.
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(a->identification() == 101);
    EXPECT_EQ(a->identification(), DeviceConfigId::CalibrationConfig_1);
    EXPECT_NE(dynamic_cast<DeviceUserConfig_1*>(DeviceConfig::by_identification(1).get()), nullptr);
    EXPECT_NE(dynamic_cast<DeviceUserConfig_2*>(DeviceConfig::by_identification(2).get()), nullptr);
    // 65537 is 0x10001 and would turn into the valid 1 if it were cut to 16 bits, so the test has
    // to use the full number.
    for (long long id : {0LL, 3LL, 100LL, -1LL, 65537LL})
        EXPECT_EQ(errorText<ConfigError>([&] { DeviceConfig::by_identification(id); }),
                  "Unknown identification");
    DeviceConfig base;
    EXPECT_EQ(errorText<NotImplementedError>([&] { base.pack(); }),
              "Subclasses should implement this");
}

TEST(Exceptions, DeriveFromTheLibraryBase) {
    EXPECT_STREQ(CrcError().what(), "Crc Error");
    // Binding the temporary to a const reference of the base type compiles only because DataError
    // derives from it, and it keeps the temporary alive for the next line.
    const VornLibError& e = DataError("x");
    EXPECT_STREQ(e.what(), "x");
    // The channel-number refusal is its own error, not a parse error.
    const PackError& p = ChannelNumberError("y");
    EXPECT_EQ(dynamic_cast<const DataError*>(&p), nullptr);
}

// --- user configuration version 2 ---------------------------------------------

TEST(DeviceUserConfig_2, NewRecordPacksTo17Bytes) {
    DeviceUserConfig_2 r;
    const Bytes b = r.pack();
    // Ten bytes of identification, date and zeros, then five zero bytes for name, password, user,
    // channel count and description, and two for the checksum.
    EXPECT_EQ(b, hex("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 82 01"));
    auto back = std::dynamic_pointer_cast<DeviceUserConfig_2>(DeviceConfig::unpack(b));
    // unpack returns a pointer to the base type. The cast gives null if the identification led to
    // another record type.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->change_date, DeviceConfig::t0);
    // The last two bytes, 82 01, are read low byte first.
    EXPECT_EQ(back->crc, 0x0182);
    EXPECT_TRUE(back->password.empty());
    EXPECT_TRUE(back->channel_data.empty());
}

TEST(DeviceUserConfig_2, GoldenExample) {
    DeviceUserConfig_2 r = v2Example();
    EXPECT_EQ(r.pack(), kV2Example);
    auto back = std::dynamic_pointer_cast<DeviceUserConfig_2>(DeviceConfig::unpack(kV2Example));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->change_date, utc(2000, 1, 2));
    EXPECT_EQ(back->name, "Probe");
    EXPECT_EQ(back->crc, 0xEF0C);
    ASSERT_EQ(back->channel_data.size(), 1u);
    const auto& ch = back->channel_data.at(1);
    EXPECT_TRUE(ch.active);
    EXPECT_EQ(ch.short_, "T");
    EXPECT_EQ(ch.unit, "C");
    // The record was built without a format text. Decoding derives "0.2f" from two digits and mode
    // 1.
    EXPECT_EQ(ch.display_accuracy, DisplayAccuracy(2, 1, "0.2f"));
    EXPECT_EQ(ch.conversion_factors.at("a1"), 1.0);
    // Packing what was unpacked must give the same bytes, so no field may be lost or rounded again
    // on the way.
    EXPECT_EQ(back->pack(), kV2Example);
}

TEST(DeviceUserConfig_2, ChannelOrderPasswordAndLimits) {
    DeviceUserConfig_2 r;
    DeviceUserConfig_2::ChannelConfig c3, c1;
    c3.active = true;
    // Channel 3 goes in before channel 1 although the record has to list them in ascending order.
    r.channel_data.insert_or_assign(3, c3);
    r.channel_data.insert_or_assign(1, c1);
    r.password = hex("01 02 03 04 05 06 07 08 09 0A");
    const Bytes b = r.pack();
    // The map keeps the order of insertion, so finding 1 in front shows that pack() sorted the
    // record itself and not a copy.
    EXPECT_EQ(r.channel_data.begin()->first, 1);  // sorted, and it stays sorted
    // 10-byte password behind its length byte, then user, count, headers 01 83.
    EXPECT_EQ(Bytes(b.begin() + 10, b.begin() + 26),
              hex("00 0A 01 02 03 04 05 06 07 08 09 0A 00 02 01 83"));
    auto back = std::dynamic_pointer_cast<DeviceUserConfig_2>(DeviceConfig::unpack(b));
    EXPECT_EQ(back->password, r.password);

    DeviceUserConfig_2 t;
    t.change_date = DateTime::from_parts(2000, 1, 1, 0, 0, 1, 900000);
    // Byte 2 is the lowest byte of the date; 1.9 seconds are stored as 1.
    EXPECT_EQ(t.pack()[2], 1);  // fraction dropped
    t.name = std::string(255, 'n');
    EXPECT_NO_THROW(t.pack());
    t.name = std::string(256, 'n');
    EXPECT_THROW(t.pack(), PackError);
    // Each cause of failure is removed before the next one is set, so every throw below has a
    // single reason.
    t.name.clear();
    // One second before the epoch would need a negative count, which the unsigned field cannot
    // hold.
    t.change_date = DateTime::from_parts(1999, 12, 31, 23, 59, 59);
    EXPECT_THROW(t.pack(), PackError);
    t.change_date = DateTime::from_parts(2023, 5, 1, 12, 0, 0, 0, std::nullopt);
    EXPECT_THROW(t.pack(), NaiveDateTimeError);
    t.change_date = DeviceConfig::t0;
    DeviceUserConfig_2::ChannelConfig big;
    // The largest finite single-precision value is about 3.4e38, so 1e39 has no stored form.
    big.conversion_factors.insert_or_assign("a0", 1e39);
    t.channel_data.insert_or_assign(1, big);
    EXPECT_THROW(t.pack(), PackError);
    // Infinity does have a single-precision form and is accepted, unlike a finite number that is
    // too large.
    big.conversion_factors.insert_or_assign("a0", std::numeric_limits<double>::infinity());
    t.channel_data.insert_or_assign(1, big);
    EXPECT_NO_THROW(t.pack());
}

TEST(DeviceUserConfig_2, CoefficientNarrowing) {
    DeviceUserConfig_2 r;
    DeviceUserConfig_2::ChannelConfig ch;
    ch.conversion_factors.insert_or_assign("a0", 0.1);
    r.channel_data.insert_or_assign(1, ch);
    auto back = std::dynamic_pointer_cast<DeviceUserConfig_2>(DeviceConfig::unpack(r.pack()));
    // The float nearest to 0.1, widened back to double. A coefficient can therefore differ
    // slightly after one trip through a record.
    EXPECT_EQ(back->channel_data.at(1).conversion_factors.at("a0"), 0.10000000149011612);
}

TEST(ChannelNumbers, OutsideSevenBitsAreRefusedByEveryRecord) {
    // The number has seven bits because the eighth is the active flag. Written without this check,
    // 128 would read back as channel 0, active.
    for (std::int64_t nb : {-1, 128, 255, 1000}) {
        DeviceUserConfig_2 r2;
        r2.channel_data.insert_or_assign(nb, DeviceUserConfig_2::ChannelConfig());
        EXPECT_THROW(r2.pack(), ChannelNumberError) << nb;
        DeviceUserConfig_1 r1;
        r1.channel_data.insert_or_assign(nb, DeviceUserConfig_1::ChannelConfig());
        EXPECT_THROW(r1.pack(), ChannelNumberError) << nb;
        // Starts from the filled example, since a bare channel would also be refused for its
        // missing range and blur the cause.
        DeviceCalibrationConfig_1 rc = calExample();
        rc.channel_data.insert_or_assign(nb, rc.channel_data.at(1));
        EXPECT_THROW(rc.pack(), ChannelNumberError) << nb;
    }
    DeviceUserConfig_2 ok;
    // The two ends of the permitted range, 0 and 127, must survive the trip.
    ok.channel_data.insert_or_assign(0, DeviceUserConfig_2::ChannelConfig());
    ok.channel_data.insert_or_assign(127, DeviceUserConfig_2::ChannelConfig());
    auto back = std::dynamic_pointer_cast<DeviceUserConfig_2>(DeviceConfig::unpack(ok.pack()));
    EXPECT_TRUE(back->channel_data.contains(0));
    EXPECT_TRUE(back->channel_data.contains(127));
}

// --- decoders' error groups ------------------------------------------------------

TEST(Unpack, ErrorGroupsOfEachRecordType) {
    struct Row {
        const char* name;
        // unpack_from does not test the checksum, so the rows can use cut or altered records
        // without giving them a new trailer.
        Bytes data;        // given straight to the type's own unpack
        int id;            // record type
        const char* want;  // DataError / ConfigError text
    };
    Bytes v2extra = kV2Example;
    // The extra byte sits before the trailer, so the fields end one byte too early and more than
    // two bytes are left for the checksum.
    v2extra.insert(v2extra.end() - 2, 0x00);
    Bytes v2desc = kV2Example;  // the description claims all but one of the rest
    // The byte is the length of the description. Raised from 0 to 1 it swallows the first trailer
    // byte, and the single byte left is too short for a checksum.
    v2desc[v2desc.size() - 3] = 1;
    Bytes cal = kCalExample;
    // The cuts end just before or inside the field named in the error. For example, 29 bytes of
    // the version 2 record stop behind the unit, where the accuracy byte should come, and 17 bytes
    // of the calibration record stop behind the calibrator's length byte.
    const Row rows[] = {
        {"v2 short header", hex("02 00 00 00 00 00 00 00 00"), 2,
         "could not parse 'identification' or 'change_date' or 'adjusting_data'"},
        {"v2 wrong id", kV1Example, 2, "Wrong identification"},
        {"v2 name", hex("02 00 00 00 00 00 00 00 00 00"), 2, "could not parse 'name'"},
        {"v2 name bytes", hex("02 00 00 00 00 00 00 00 00 00 05 50"), 2, "could not parse 'name'"},
        {"v2 password", hex("02 00 00 00 00 00 00 00 00 00 00 03 01"), 2,
         "could not parse 'password'"},
        {"v2 user", hex("02 00 00 00 00 00 00 00 00 00 00 00 02 55"), 2,
         "could not parse 'adjusting_user'"},
        {"v2 count", hex("02 00 00 00 00 00 00 00 00 00 00 00 00"), 2,
         "could not parse 'number of channel configs'"},
        {"v2 channel block", Bytes(kV2Example.begin(), kV2Example.begin() + 29), 2,
         "channel config unpack error"},
        {"v2 extra byte", v2extra, 2, "crc position error"},
        {"v2 into trailer", Bytes(kV2Example.begin(), kV2Example.end() - 1), 2, "crc unpack error"},
        {"v2 description claims too much", v2desc, 2, "crc unpack error"},
        {"v1 wrong id", kV2Example, 1, "Wrong identification"},
        {"v1 password", hex("01 00 00 00 00 00 00 00 00 00 00 03 01"), 1,
         "could not parse 'password'"},
        {"v1 res block", Bytes(kV1Example.begin(), kV1Example.begin() + 36), 1,
         "channel config unpack error"},
        {"v1 into trailer", Bytes(kV1Example.begin(), kV1Example.end() - 1), 1, "crc unpack error"},
        {"cal wrong id", kV2Example, 101, "Wrong identification"},
        {"cal header", hex("65 00 00"), 101,
         "could not parse 'identification' or 'change_date' or 'adjusting_data'"},
        {"cal calibrator", Bytes(kCalExample.begin(), kCalExample.begin() + 17), 101,
         "could not parse 'calibrator'"},
        {"cal validity", Bytes(kCalExample.begin(), kCalExample.begin() + 22), 101,
         "could not parse 'validity'"},
        {"cal count", Bytes(kCalExample.begin(), kCalExample.begin() + 24), 101,
         "could not parse 'number of channel configs'"},
        {"cal channels", Bytes(kCalExample.begin(), kCalExample.begin() + 50), 101,
         "could not parse 'channel configs'"},
        {"cal description", Bytes(kCalExample.begin(), kCalExample.begin() + 60), 101,
         "could not parse 'description'"},
        {"cal signature", Bytes(kCalExample.begin(), kCalExample.begin() + 62), 101,
         "could not parse 'signature'"},
        {"cal into trailer", Bytes(kCalExample.begin(), kCalExample.end() - 1), 101,
         "crc unpack error"},
    };
    for (const auto& r : rows) {
        // A new record per row, so nothing decoded before an earlier failure can leak into the
        // next one.
        auto rec = DeviceConfig::by_identification(r.id);
        std::string got;
        // The two expected groups are caught separately; an error of another type leaves the loop
        // and fails the test.
        try {
            rec->unpack_from(r.data);
            got = "no error";
        } catch (const DataError& e) {
            got = e.what();
        } catch (const ConfigError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, r.want) << r.name;
    }
    // Invalid UTF-8: in a channel text a parse error, in a record text a
    // decoding error of its own.
    Bytes badUnit = kV2Example;
    badUnit[28] = 0xFF;  // the unit "C"
    EXPECT_EQ(errorText<DataError>([&] {
                  // The old trailer is cut off and recomputed, because the changed byte would
                  // otherwise be caught by the checksum.
                  DeviceConfig::unpack(withTrailer(Bytes(badUnit.begin(), badUnit.end() - 2)));
              }),
              "channel config unpack error");
    Bytes badName = kV2Example;
    // C3 announces a two-byte character, but the "r" of "Probe" follows, which is no continuation
    // byte.
    badName[11] = 0xC3;
    EXPECT_THROW(DeviceConfig::unpack(withTrailer(Bytes(badName.begin(), badName.end() - 2))),
                 TextDecodeError);
    Bytes calBadUnit = kCalExample;
    // Byte 34 is the unit in the calibration layout. The same fault is reported under that record
    // type's own text for the channel block.
    calBadUnit[34] = 0xFF;
    EXPECT_EQ(
        errorText<DataError>([&] {
            DeviceConfig::unpack(withTrailer(Bytes(calBadUnit.begin(), calBadUnit.end() - 2)));
        }),
        "could not parse 'channel configs'");
}

TEST(Unpack, RepeatedChannelHeadersKeepFirstPlace) {
    // Header bytes 0x85, 0x05: one inactive channel 5; every column one entry.
    Bytes body =
        hex("02 00 00 00 00 00 00 00 00 00 00 00 00 02 85 05 01 41 00 00 0A 00 00 00 00 00 00 80 "
            "3F 00");
    // Two header bytes name the same channel. The later one decides the active flag, and the
    // columns behind the headers hold one entry per distinct channel, not one per header byte.
    auto rec =
        std::dynamic_pointer_cast<DeviceUserConfig_2>(DeviceConfig::unpack(withTrailer(body)));
    ASSERT_EQ(rec->channel_data.size(), 1u);
    EXPECT_FALSE(rec->channel_data.at(5).active);
    EXPECT_EQ(rec->channel_data.at(5).short_, "A");
    // 0x83 then 0x01: channel 3 first.
    Bytes two =
        hex("02 00 00 00 00 00 00 00 00 00 00 00 00 02 83 01 01 33 01 31 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    auto rec2 =
        std::dynamic_pointer_cast<DeviceUserConfig_2>(DeviceConfig::unpack(withTrailer(two)));
    ASSERT_EQ(rec2->channel_data.size(), 2u);
    // Decoding keeps the order of the header bytes, so channel 3 stays in front until the record
    // is packed and sorted.
    EXPECT_EQ(rec2->channel_data.begin()->first, 3);
    EXPECT_TRUE(rec2->channel_data.at(3).active);
    EXPECT_EQ(rec2->channel_data.at(3).short_, "3");
    EXPECT_EQ(rec2->channel_data.at(1).short_, "1");
}

// --- conversion factors and version 1 ------------------------------------------------

TEST(ConversionFactors, PackTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        ConversionFactors cf;
        const char* want;
    };
    // One presence byte, then a float for each set bit. Bits 0 and 1 stand for base, 2 to 5 for
    // adjusting, 6 and 7 for display, so adjusting 0 and 3 give 0x04 + 0x20 = 0x24. A value is
    // left out if it equals its default as a double: 1.0000000001 is written although it is stored
    // as 1.0. Minus zero equals 0.0 and is left out; a NaN equals nothing and is written.
    const Row rows[] = {
        {"empty", {}, "00"},
        {"defaults",
         ConversionFactors({{0, 0.0}, {1, 1.0}}, {{0, 0.0}, {1, 1.0}, {2, 0.0}, {3, 0.0}},
                           {{0, 0.0}, {1, 1.0}}),
         "00"},
        {"base a1", ConversionFactors({{0, 0.0}, {1, 2.0}}, {}, {}), "02 00 00 00 40"},
        {"adjusting", ConversionFactors({}, {{0, 0.5}, {1, 1.0}, {2, 0.0}, {3, -1.0}}, {}),
         "24 00 00 00 3F 00 00 80 BF"},
        {"display", ConversionFactors({}, {}, {{0, 1.0}, {1, 1.0}}), "40 00 00 80 3F"},
        {"all",
         ConversionFactors({{0, 1.5}, {1, 2.5}}, {{0, 0.25}, {1, 0.75}, {2, 0.125}, {3, -2.0}},
                           {{0, 10.0}, {1, 3.0}}),
         "FF 00 00 C0 3F 00 00 20 40 00 00 80 3E 00 00 40 3F 00 00 00 3E 00 00 00 C0 00 00 20 41 "
         "00 00 40 40"},
        {"beyond single precision", ConversionFactors({{1, 1.0000000001}}, {}, {}),
         "02 00 00 80 3F"},
        {"tiny", ConversionFactors({{0, 1e-50}}, {}, {}), "01 00 00 00 00"},
        {"minus zero", ConversionFactors({{0, -0.0}}, {}, {}), "00"},
        {"nan", ConversionFactors({{0, nan}}, {}, {}), "01 00 00 C0 7F"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.cf.pack(), hex(r.want)) << r.name;
    // The same limit as for the coefficients of version 2: a finite value beyond single precision
    // is refused.
    EXPECT_THROW(ConversionFactors({{0, 1e39}}, {}, {}).pack(), PackError);
    EXPECT_THROW(ConversionFactors({{2, 5.0}}, {}, {}).pack(),
                 PackError);  // would hit adjusting's bit
}

// The narrowing every packed coefficient and the editors' resulting cubic
// share; values from Python's struct.pack("<f", x) (OverflowError from
// 2**128 - 2**103 on).
TEST(ToF32, NearestFloatOrOverflow) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        double in;
        double want;
    };
    // The bound lies halfway between the largest float, 2^128 - 2^104, and 2^128. The last double
    // below it rounds down to the largest float. 1 + 2^-24 lies midway between two floats and goes
    // to the one with the even last bit, 1.0. 1e-45 rounds to the smallest subnormal, 2^-149.
    const Row rows[] = {
        {"tenth", 0.1, 0.10000000149011612},
        {"1e20", 1e20, 1.0000000200408773e+20},
        {"3.6", 3.6, 3.5999999046325684},
        {"below the bound", 3.4028235677973362e+38, 3.4028234663852886e+38},
        {"minus below the bound", -3.4028235677973362e+38, -3.4028234663852886e+38},
        {"tie to even", 1.0 + std::ldexp(1.0, -24), 1.0},
        {"subnormal", 1e-45, 1.401298464324817e-45},
        {"too small", 1e-50, 0.0},
        {"minus zero", -0.0, -0.0},
        {"inf", inf, inf},
        {"minus inf", -inf, -inf},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const double got = to_f32(r.in);
        EXPECT_EQ(got, r.want);
        // 0.0 and -0.0 compare equal, so the sign has to be tested on its own.
        EXPECT_EQ(std::signbit(got), std::signbit(r.want));
    }
    // A NaN is unequal even to itself and so cannot stand in the table.
    EXPECT_TRUE(std::isnan(to_f32(std::numeric_limits<double>::quiet_NaN())));
    // The first value is the next double after the last one accepted in the table, so the two
    // together fix the bound exactly.
    for (double bad : {3.4028235677973366e+38, -3.4028235677973366e+38, 1e39, 1e300}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(to_f32(bad), PackError);
    }
}

TEST(DeviceUserConfig_1, NewRecordAndGoldenExample) {
    DeviceUserConfig_1 empty;
    const Bytes e = empty.pack();
    // The same length as an empty version 2 record; the identification differs, and with it the
    // checksum.
    EXPECT_EQ(e, hex("01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C1 00"));
    auto back0 = std::dynamic_pointer_cast<DeviceUserConfig_1>(DeviceConfig::unpack(e));
    EXPECT_EQ(back0->crc, 0x00C1);
    EXPECT_EQ(back0->adjusting_date, DeviceConfig::t0);

    DeviceUserConfig_1 r = v1Example();
    EXPECT_EQ(r.pack(), kV1Example);
    auto back = std::dynamic_pointer_cast<DeviceUserConfig_1>(DeviceConfig::unpack(kV1Example));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->adjusting_date, utc(2024, 5, 1, 12));
    EXPECT_EQ(back->adjusting_user, "Op");
    EXPECT_EQ(back->crc, 0xB919);
    const auto& ch = back->channel_data.at(1);
    // Coefficients that were not stored are missing after decoding and are not filled in with
    // their defaults. A reader of the map has to supply the default.
    EXPECT_EQ(ch.conversion_factors.base, (std::map<std::int64_t, double>{{1, 2.0}}));
    EXPECT_TRUE(ch.conversion_factors.adjusting.empty());
    EXPECT_EQ(ch.res_conv_factors, (std::map<std::int64_t, double>{{0, 0.5}, {1, 2.0}}));
    EXPECT_EQ(ch.display_accuracy.fmt, "0.2f");
    // The decoded maps are smaller than those of the example, but the missing entries count as
    // defaults, so the bytes come out the same.
    EXPECT_EQ(back->pack(), kV1Example);
}

TEST(DeviceUserConfig_1, PresenceBytesOnUnpack) {
    // Channel with conversion presence 0x24 (adjusting 0 and 3) and result 0x81 (0 and 7).
    Bytes body =
        hex("01 00 00 00 00 00 00 00 00 00 00 00 00 01 01 00 00 00 00 "
            "24 00 00 00 3F 00 00 80 BF 81 00 00 80 3F 00 00 00 40 00");
    auto rec =
        std::dynamic_pointer_cast<DeviceUserConfig_1>(DeviceConfig::unpack(withTrailer(body)));
    const auto& ch = rec->channel_data.at(1);
    EXPECT_EQ(ch.conversion_factors.adjusting,
              (std::map<std::int64_t, double>{{0, 0.5}, {3, -1.0}}));
    // The result coefficients have a presence byte of their own, whose eight bits stand for the
    // indexes 0 to 7: 0x81 is 0x01 for index 0 plus 0x80 for index 7.
    EXPECT_EQ(ch.res_conv_factors, (std::map<std::int64_t, double>{{0, 1.0}, {7, 2.0}}));
    EXPECT_EQ(rec->pack(), withTrailer(body));
    // A result coefficient that differs from its default at index 8 cannot be packed.
    rec->channel_data.at(1).res_conv_factors[8] = 3.0;
    EXPECT_THROW(rec->pack(), PackError);
}

// --- calibration configuration ---------------------------------------------------------

TEST(DeviceCalibrationConfig_1, NewRecordAndGoldenExample) {
    DeviceCalibrationConfig_1 empty;
    // Compared with the user records, the calibrator replaces password and user, four bytes of
    // validity are added, and two zero bytes for the signature's type and length follow the
    // description: 22 bytes in all.
    EXPECT_EQ(empty.pack(),
              hex("65 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 45 FD"));
    // Packing does not fill these two; they describe the bytes a record was decoded from.
    EXPECT_TRUE(empty._raw.empty());
    EXPECT_EQ(empty._s_offset, 0u);

    DeviceCalibrationConfig_1 r = calExample();
    Bytes seen;
    // The callback receives everything before the signature and returns the signature to append.
    // The checksum is added afterwards and covers the signature too.
    const Bytes packed = r.pack([&](const Bytes& signed_bytes) {
        seen = signed_bytes;
        return DeviceCalibrationConfig_1::Signature();
    });
    EXPECT_EQ(packed, kCalExample);
    // 61 bytes end with the description; the signature's type byte would be the next one.
    EXPECT_EQ(seen, Bytes(kCalExample.begin(), kCalExample.begin() + 61));

    auto back =
        std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(DeviceConfig::unpack(kCalExample));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->validity, utc(2001, 1, 1));
    EXPECT_EQ(back->calibrator, "Lab");
    EXPECT_EQ(back->_s_offset, 61u);
    EXPECT_EQ(back->_raw, kCalExample);
    EXPECT_EQ(back->_crc, 0x0609);
    EXPECT_EQ(back->channel_data.at(1).calibration_range.at("end"), 100.0);
    // Returns the signature together with the received bytes in front of it. They are the same
    // bytes the signing callback saw, so a check does not depend on packing the record again.
    auto [sig, signedBytes] = back->signature_verification();
    EXPECT_EQ(sig, DeviceCalibrationConfig_1::Signature());
    EXPECT_EQ(signedBytes, seen);
    EXPECT_EQ(back->pack(), kCalExample);
}

TEST(DeviceCalibrationConfig_1, DescriptionCutRangeAndTimes) {
    DeviceCalibrationConfig_1 r;
    r.description = std::string(250, 'd');
    const Bytes b = r.pack();
    // In a record without name, calibrator and channels, byte 17 is the length of the description:
    // 0xC8 = 200, the limit for this field.
    EXPECT_EQ(b[17], 0xC8);
    EXPECT_EQ(b.size(), 22u + 200u);
    // The cut applies to the packed bytes; the record keeps its full text.
    EXPECT_EQ(r.description.size(), 250u);
    // A cut inside a two-byte character backs off; the record reads back.
    r.description = std::string(199, 'd') + "\xC3\xA9";
    auto back =
        std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(DeviceConfig::unpack(r.pack()));
    EXPECT_EQ(back->description, std::string(199, 'd'));

    DeviceCalibrationConfig_1 t;
    t.change_date = DateTime::from_parts(1999, 12, 31, 23, 59, 59, 500000);
    EXPECT_EQ(t.pack()[2], 0);  // 0.5 s before t0 truncates to 0
    // One o'clock at an offset of 3600 seconds is midnight UTC, the epoch itself, so the stored
    // count is 0.
    t.change_date = DateTime::from_parts(2000, 1, 1, 1, 0, 0, 0, 3600);
    EXPECT_EQ(t.pack()[2], 0);
    // A full second earlier gives -1 after truncation, which is refused, while the half second
    // above was cut to 0.
    t.change_date = DateTime::from_parts(1999, 12, 31, 23, 59, 59);
    EXPECT_THROW(t.pack(), PackError);
    t.change_date = DeviceConfig::t0;
    // The reserve is stored as an unsigned number too, so a negative value has no form.
    t.reserve = -1;
    EXPECT_THROW(t.pack(), PackError);
    t.reserve = 0;
    t.channel_data.insert_or_assign(1, DeviceCalibrationConfig_1::ChannelConfig());
    EXPECT_THROW(t.pack(), PackError);  // range never filled in
    // The failed pack must not have dropped the channel it could not write.
    EXPECT_EQ(t.channel_data.size(), 1u);
}

TEST(DeviceCalibrationConfig_1, EqualFieldsPackEquallyWhateverTheChannelOrder) {
    DeviceCalibrationConfig_1 a = calExample(), b = calExample();
    auto ch3 = a.channel_data.at(1);
    ch3.active = false;
    a.channel_data.insert_or_assign(3, ch3);
    DeviceCalibrationConfig_1 c;
    c = calExample();
    c.channel_data.clear();
    // Built in the order 3, 1, whereas the other record has 1, 3. The contents are otherwise
    // equal, so only the sorting in pack() can make the bytes agree.
    c.channel_data.insert_or_assign(3, ch3);
    c.channel_data.insert_or_assign(1, b.channel_data.at(1));
    EXPECT_EQ(a.pack(), c.pack());
    // Packing changes the record by sorting it, so a second call must still give the same bytes.
    EXPECT_EQ(a.pack(), a.pack());
    EXPECT_EQ(c.channel_data.begin()->first, 1);
}

TEST(DeviceCalibrationConfig_1, LongSignatureAndValues) {
    // Ends with signature type 1 and length 0x64 = 100; the value itself is appended below.
    const Bytes body = hex("65 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 64");
    Bytes rec = body;
    for (int i = 0; i < 100; ++i) rec.push_back(static_cast<std::uint8_t>(i));
    auto back = std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(
        DeviceConfig::unpack(withTrailer(rec)));
    EXPECT_EQ(back->signature.typ, 1);
    EXPECT_EQ(back->signature.value.size(), 100u);
    // Largest time stamp: t0 + 2^32 - 1 s.
    Bytes maxTimes = hex("65 00 FF FF FF FF 00 00 00 00 00 00 FF FF FF FF 00 00 00 00");
    auto m = std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(
        DeviceConfig::unpack(withTrailer(maxTimes)));
    EXPECT_EQ(m->validity.isoformat(), "2136-02-07T06:28:15+00:00");
    EXPECT_EQ(m->change_date, m->validity);
}

// --- corruption table --------------------------------------------------------------------

TEST(Corruption, EverySingleByteChangeAndTruncationIsACrcError) {
    const std::pair<const char*, Bytes> records[] = {
        {"v1", kV1Example}, {"v2", kV2Example}, {"cal", kCalExample}};
    for (const auto& [name, good] : records) {
        for (std::size_t i = 0; i < good.size(); ++i) {
            // The patterns flip the lowest bit, the highest bit or all bits of one byte. A 16-bit
            // CRC detects any change confined to 16 neighbouring bits, so none of these can slip
            // through.
            for (int delta : {0x01, 0x80, 0xFF}) {
                Bytes bad = good;
                bad[i] = static_cast<std::uint8_t>(bad[i] ^ delta);
                EXPECT_THROW(DeviceConfig::unpack(bad), CrcError) << name << " byte " << i;
            }
        }
        // Starts at 1 because empty input is a parse error. A CRC does not catch every possible
        // cut in general; the loop shows that it does for these records.
        for (std::size_t n = 1; n < good.size(); ++n) {
            EXPECT_THROW(DeviceConfig::unpack(Bytes(good.begin(), good.begin() + n)), CrcError)
                << name << " cut to " << n;
        }
    }
}

TEST(Corruption, TruncationWithRecomputedTrailerIsADataError) {
    const std::pair<const char*, Bytes> records[] = {
        {"v1", kV1Example}, {"v2", kV2Example}, {"cal", kCalExample}};
    for (const auto& [name, good] : records) {
        const Bytes body(good.begin(), good.end() - 2);
        // At least two bytes are kept so that the identification stays whole and the right decoder
        // is chosen. The full length is left out because it is a valid record.
        for (std::size_t n = 2; n < body.size(); ++n) {
            const Bytes cut = withTrailer(Bytes(body.begin(), body.begin() + n));
            EXPECT_THROW(DeviceConfig::unpack(cut), DataError) << name << " cut to " << n;
        }
    }
}

// --- display accuracy and calibration channel headers ------------------------------

TEST(DisplayAccuracy, PackAndRecordDecodingTables) {
    struct PackRow {
        std::int64_t digits, mode;
        std::uint8_t want;
    };
    // Three bits hold the digits and the next two the mode; larger values wrap silently instead of
    // failing. 9 and 5 become 1 and 1, giving 1 + 8 = 0x09, and a mode of -1 becomes 3, giving
    // 0x18.
    for (const auto& r : {PackRow{0, 0, 0x00}, PackRow{3, 1, 0x0B}, PackRow{7, 3, 0x1F},
                          PackRow{9, 5, 0x09}, PackRow{0, -1, 0x18}, PackRow{12, 0, 0x04}})
        EXPECT_EQ(DisplayAccuracy(r.digits, r.mode).pack(), Bytes{r.want})
            << r.digits << "/" << r.mode;
    struct DecodeRow {
        std::uint8_t byte;
        int digits, mode;
        const char* fmt;
    };
    // Mode 1 gives "f", mode 2 "e", and modes 0 and 3 both give "g". With zero digits the "g" form
    // drops the precision, while "f" and "e" keep it. The top three bits are ignored: 0xEB decodes
    // like 0x0B.
    const DecodeRow rows[] = {{0x0B, 3, 1, "0.3f"}, {0x12, 2, 2, "0.2e"}, {0x08, 0, 1, "0.0f"},
                              {0x10, 0, 2, "0.0e"}, {0x00, 0, 0, "g"},    {0x18, 0, 3, "g"},
                              {0x05, 5, 0, "0.5g"}, {0x1D, 5, 3, "0.5g"}, {0xEB, 3, 1, "0.3f"},
                              {0x13, 3, 2, "0.3e"}, {0xE3, 3, 0, "0.3g"}};
    for (const auto& r : rows)
        EXPECT_EQ(DisplayAccuracy::decode(r.byte), DisplayAccuracy(r.digits, r.mode, r.fmt))
            << int(r.byte);
    // Made like an editor does: no format text until decoded.
    EXPECT_FALSE(DisplayAccuracy(3, 1).fmt.has_value());
}

TEST(DeviceCalibrationConfig_1, ChannelHeaderBytes) {
    // A record with the given header bytes and one-byte texts "a", "b", ...
    auto record = [](const Bytes& headers, std::size_t distinct) {
        Bytes b = hex("65 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
        // Counts the header bytes, repeats included, while the columns below have one entry per
        // distinct channel.
        b.push_back(static_cast<std::uint8_t>(headers.size()));
        b.insert(b.end(), headers.begin(), headers.end());
        // Three text columns: short text, name and unit. The n-th distinct channel gets the same
        // letter in all three, which makes a mix-up of channels visible.
        for (int col = 0; col < 3; ++col)
            for (std::size_t i = 0; i < distinct; ++i) {
                b.push_back(1);
                b.push_back(static_cast<std::uint8_t>('a' + i));
            }
        for (std::size_t i = 0; i < distinct; ++i) b.push_back(0x0B);
        // Six floats of four bytes for each channel: four coefficients and the two ends of the
        // range.
        b.insert(b.end(), distinct * 24, 0x00);
        b.insert(b.end(), {0x00, 0x00, 0x00});  // description, signature
        return withTrailer(b);
    };
    struct Row {
        const char* name;
        Bytes headers;
        std::vector<std::pair<std::int64_t, bool>> want;  // channel order and active
    };
    // The top bit is the active flag and the rest is the number, so 0xFF is channel 127, active.
    // In the last row 0x81 and 0x01 both name channel 1; the second clears the flag and adds no
    // channel.
    const Row rows[] = {
        {"active 1", {0x81}, {{1, true}}},
        {"inactive 1", {0x01}, {{1, false}}},
        {"channel 0", {0x00}, {{0, false}}},
        {"channel 127", {0xFF}, {{127, true}}},
        {"order of the header bytes", {0x82, 0x81}, {{2, true}, {1, true}}},
        {"repeat keeps first place", {0x81, 0x01}, {{1, false}}},
    };
    for (const auto& r : rows) {
        const Bytes data = record(r.headers, r.want.size());
        auto rec = std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(DeviceConfig::unpack(data));
        ASSERT_TRUE(rec) << r.name;
        std::vector<std::pair<std::int64_t, bool>> got;
        // Walks the map in its own order, so the comparison covers the sequence of the channels as
        // well as their flags.
        for (const auto& [k, ch] : rec->channel_data) got.emplace_back(k, ch.active);
        EXPECT_EQ(got, r.want) << r.name;
        // The first header byte must be paired with the first text, even where the channel numbers
        // do not ascend.
        EXPECT_EQ(rec->channel_data.begin()->second.short_, "a") << r.name;
        EXPECT_EQ(rec->channel_data.begin()->second.display_accuracy.fmt, "0.3f") << r.name;
    }
}
