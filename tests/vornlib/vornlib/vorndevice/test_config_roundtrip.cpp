// The configuration records round trip through the simulated sensor: the
// protocol's configuration writes send what pack() gives (the sensor checks
// the CRC-16 trailer before it stores), and its reads hand the stored bytes
// to DeviceConfig::unpack (which checks the trailer again).
#include <gtest/gtest.h>

#include <sstream>

#include "tests/vornlib/vornlib/vornprotocol/test_vornprotocol_util.h"
#include "vornlib/vornlib/formatter.h"
#include "vornlib/vornlib/vorndevice/config.h"
#include "vornlib/vornlib/vornprotocol/crc.h"

using namespace vornlib;
using vtest::HidRig;

namespace {

// Reads tokens separated by white space as base-16 numbers, one byte each. A token that does not
// start as a hex number makes std::stoul throw.
Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// Gives changed bytes a matching trailer, so that they pass the CRC check and reach the checks
// behind it. The body is taken by value, which leaves the caller's bytes as they are.
Bytes withTrailer(Bytes body) {
    const Bytes crc = Crc16::calcb(body);
    body.insert(body.end(), crc.begin(), crc.end());
    return body;
}

// This and the next example are complete stored records with their trailers. Changing a byte
// requires a new trailer, or reading fails with a CrcError.
const Bytes kV1Example =
    hex("01 00 00 00 00 00 40 EB C4 2D 02 53 31 00 02 4F 70 01 81 01 54 04 54 65 6D 70 01 43 0A 02 "
        "00 00 00 40 03 00 00 00 3F 00 00 00 40 00 19 B9");

const Bytes kCalExample =
    hex("65 00 80 51 01 00 00 00 00 00 05 50 72 6F 62 65 03 4C 61 62 00 85 E2 01 01 81 01 54 04 54 "
        "65 6D 70 01 43 0A 00 00 00 00 00 00 80 3F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C8 42 "
        "00 00 00 09 06");

const Bytes kHash{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// A refused password gives a null pointer, which callers check before use. Errors in the stored
// bytes are not caught here and reach the test as exceptions.
std::shared_ptr<DeviceConfig> readUser(HidRig& rig, const std::optional<Bytes>& pw = std::nullopt) {
    auto r = rig.proto->read_user_config(pw);
    if (password_refused(r)) return nullptr;
    return std::get<std::shared_ptr<DeviceConfig>>(r);
}

DeviceUserConfig_2 richV2() {
    DeviceUserConfig_2 r;
    r.change_date = DateTime::from_parts(2024, 6, 1, 8, 30, 0);
    r.reserve = 0xA5A5A5A5;
    r.name = "Sensor \xE2\x82\xAC";
    r.password = kHash;
    r.user = "Operator";
    // At 57 bytes per chunk, 180 characters alone fill three chunks (171 bytes) and leave 9 for a
    // fourth.
    r.description = std::string(180, 'd');  // several 57-byte chunks
    // The channels are inserted out of order, so that a test can see the sorting done by pack().
    for (std::int64_t k : {3, 1, 2}) {
        DeviceUserConfig_2::ChannelConfig ch;
        ch.active = k != 2;
        ch.short_ = "C" + std::to_string(k);
        ch.name = "Channel " + std::to_string(k);
        // The split keeps the C from being read as a further digit of the hex escape.
        ch.unit =
            "\xC2\xB0"
            "C";
        ch.display_accuracy = DisplayAccuracy(k, static_cast<std::int64_t>(k % 4));
        ch.conversion_factors.insert_or_assign("a0", -0.5 * static_cast<double>(k));
        ch.conversion_factors.insert_or_assign("a1", 1.25);
        r.channel_data.insert_or_assign(k, ch);
    }
    return r;
}

}  // namespace

TEST(RecordsOnSim, UserConfigVersion2WriteAndReadBack) {
    vornsim::SensorProfile p;
    p.password_hash = kHash;
    HidRig rig(p);
    DeviceUserConfig_2 rec = richV2();
    // A copy is packed for the expected bytes, because packing sorts the channels and the check
    // below must see that the write did this to rec itself.
    const Bytes packed = DeviceUserConfig_2(rec).pack();
    ASSERT_EQ(rig.proto->write_user_config(rec, kHash, kHash), WriteResult::Written);
    EXPECT_EQ(rig.commands->user_config(), packed);
    EXPECT_EQ(rec.channel_data.begin()->first, 1);  // the write's pack sorted the record

    auto back = std::dynamic_pointer_cast<DeviceUserConfig_2>(readUser(rig, kHash));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pack(), packed);
    EXPECT_EQ(back->name, rec.name);
    EXPECT_EQ(back->reserve, 0xA5A5A5A5);
    EXPECT_EQ(back->password, kHash);
    EXPECT_EQ(back->change_date, rec.change_date);
    // The trailer is stored with its low byte first, so the last byte is shifted up by 8.
    EXPECT_EQ(back->crc, packed[packed.size() - 2] | (packed.back() << 8));
    ASSERT_EQ(back->channel_data.size(), 3u);
    EXPECT_FALSE(back->channel_data.at(2).active);
    // Channel 3 was built with -0.5 * 3.
    EXPECT_EQ(back->channel_data.at(3).conversion_factors.at("a0"), -1.5);
    // Channel 3 was built with digits 3 and mode 3 and no fmt; the unpacked record carries the
    // text derived from them.
    EXPECT_EQ(back->channel_data.at(3).display_accuracy.fmt, "0.3g");
    // What the Device writes to the log masks the stored hash.
    const std::string logged = pretty(*back);
    EXPECT_NE(logged.find("- Password: " + std::string(kPasswordMask)), std::string::npos);
}

TEST(RecordsOnSim, UserConfigVersion1WriteAndReadBack) {
    vornsim::SensorProfile p;
    p.user_config = kV1Example;
    // The announced type has to match the stored version-1 bytes.
    p.user_config_id = 1;
    HidRig rig(p);
    auto stored = std::dynamic_pointer_cast<DeviceUserConfig_1>(readUser(rig));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->pack(), kV1Example);
    // Edit as the version-1 page does, write, read again.
    stored->password = "pw";
    stored->channel_data.at(1).res_conv_factors[3] = 0.25;
    stored->channel_data.at(1).conversion_factors.display[0] = 4.0;
    const Bytes packed = DeviceUserConfig_1(*stored).pack();
    ASSERT_EQ(rig.proto->write_user_config(*stored), WriteResult::Written);
    EXPECT_EQ(rig.commands->user_config(), packed);
    auto back = std::dynamic_pointer_cast<DeviceUserConfig_1>(readUser(rig));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->password, "pw");
    // Key 3 was added while key 2 stays absent: gaps between the factor numbers survive the round
    // trip and are not filled with zeros.
    EXPECT_EQ(back->channel_data.at(1).res_conv_factors,
              (std::map<std::int64_t, double>{{0, 0.5}, {1, 2.0}, {3, 0.25}}));
    EXPECT_EQ(back->channel_data.at(1).conversion_factors.display,
              (std::map<std::int64_t, double>{{0, 4.0}}));
    EXPECT_EQ(back->pack(), packed);
}

// Reads a record, changes it, writes it signed and verifies what was stored, then writes it once
// more without a generator.
TEST(RecordsOnSim, CalibrationConfigSignedWriteAndVerification) {
    vornsim::SensorProfile p;
    p.calibration_config = kCalExample;
    HidRig rig(p);
    auto cal =
        std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(rig.proto->read_calibration_config());
    ASSERT_TRUE(cal);
    EXPECT_EQ(cal->_raw, kCalExample);
    // The example has 65 bytes; without the 2 of the empty signature and the 2 of the trailer, 61
    // remain to be signed.
    EXPECT_EQ(cal->_s_offset, 61u);

    // Write inside a signing scope, as the calibration window does.
    cal->description = "recalibrated";
    // Declared outside the scope because the generator fills it by reference and the checks after
    // the scope still need it.
    Bytes signedBytes;
    {
        auto scope = cal->signature_generator([&](const Bytes& b) {
            signedBytes = b;
            return DeviceCalibrationConfig_1::Signature(1, Bytes(64, 0x5A));
        });
        ASSERT_EQ(rig.proto->write_calibration_config(*cal), WriteResult::Written);
    }
    EXPECT_EQ(cal->signature.typ, 1);
    const Bytes stored = rig.commands->calibration_config();
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + static_cast<long>(signedBytes.size())),
              signedBytes);

    auto back =
        std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(rig.proto->read_calibration_config());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->description, "recalibrated");
    auto [sig, bytes] = back->signature_verification();
    EXPECT_EQ(sig, DeviceCalibrationConfig_1::Signature(1, Bytes(64, 0x5A)));
    EXPECT_EQ(bytes, signedBytes);  // exactly what was signed
    // With nullptr the signature that was read is packed again, so the bytes match without any
    // key.
    EXPECT_EQ(back->pack(nullptr), stored);

    // Outside the scope the write keeps the stored signature unchanged.
    ASSERT_EQ(rig.proto->write_calibration_config(*back), WriteResult::Written);
    EXPECT_EQ(rig.commands->calibration_config(), stored);
}

// With no bytes stored, the read falls back to the default record of the announced type. Number 7
// belongs to no record type, so there is nothing to fall back to and the read throws.
TEST(RecordsOnSim, EmptyStoreGivesTheEmptyRecordOfTheAnnouncedType) {
    struct Row {
        std::uint16_t id;
        DeviceConfigId want;
    };
    for (const Row& r :
         {Row{1, DeviceConfigId::UserConfig_1}, Row{2, DeviceConfigId::UserConfig_2}}) {
        vornsim::SensorProfile p;
        p.user_config_id = r.id;
        HidRig rig(p);
        auto rec = readUser(rig);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->identification(), r.want);
        EXPECT_EQ(rec->pack(), DeviceConfig::by_identification(r.id)->pack());
    }
    vornsim::SensorProfile p;
    p.user_config_id = 7;
    HidRig rig(p);
    EXPECT_THROW(readUser(rig), ConfigError);
}

// The rows follow the order of the checks: first the trailer, then the identification, then the
// fields. To reach a later check, the bytes need a trailer that matches.
TEST(RecordsOnSim, RecordErrorsOfStoredBytesReachTheCaller) {
    const Bytes v2 = richV2().pack();
    struct Row {
        const char* name;
        Bytes stored;
        std::function<void(HidRig&)> expect;
    };
    Bytes flipped = v2;
    flipped[40] ^= 0x01;
    // The old trailer is removed before the identification is changed; withTrailer adds the new
    // one in the table.
    Bytes unknown(v2.begin(), v2.end() - 2);
    unknown[0] = 3;
    // The first 30 bytes end inside the record, so with a valid trailer it is the field reader
    // that runs out of data.
    const Bytes cut = withTrailer(Bytes(v2.begin(), v2.begin() + 30));
    const Row rows[] = {
        {"one flipped bit", flipped, [](HidRig& r) { EXPECT_THROW(readUser(r), CrcError); }},
        {"truncated", Bytes(v2.begin(), v2.end() - 5),
         [](HidRig& r) { EXPECT_THROW(readUser(r), CrcError); }},
        {"unknown identification", withTrailer(unknown),
         [](HidRig& r) { EXPECT_THROW(readUser(r), ConfigError); }},
        {"cut with a new trailer", cut, [](HidRig& r) { EXPECT_THROW(readUser(r), DataError); }},
    };
    for (const auto& row : rows) {
        // The checks run inside the row's function, so the trace is what names the row in a
        // failure message.
        SCOPED_TRACE(row.name);
        vornsim::SensorProfile p;
        p.user_config = row.stored;
        HidRig rig(p);
        row.expect(rig);
    }
}

// The transfer is sent step by step because write_user_config packs the record itself and would
// always send a matching trailer.
TEST(RecordsOnSim, SensorRefusesATransferWhoseTrailerDoesNotMatch) {
    vornsim::SensorProfile p;
    const Bytes before = richV2().pack();
    p.user_config = before;
    HidRig rig(p);
    Bytes bad = DeviceUserConfig_2().pack();
    bad.back() ^= 0xFF;
    auto [start, rs] = rig.proto->write_user_config_start(2, static_cast<int>(bad.size()));
    ASSERT_TRUE(start);
    auto [data, rd] = rig.proto->write_user_config_data(bad);
    ASSERT_TRUE(data);
    auto [end, re] = rig.proto->write_user_config_end();
    ASSERT_TRUE(end);
    // Start and data are answered normally; the mismatch shows only in the status of the end step,
    // so a caller has to check that one too.
    EXPECT_EQ(end->status, 7);  // Crc_Error
    // The refused transfer must not have replaced the record stored before.
    EXPECT_EQ(rig.commands->user_config(), before);
}

TEST(RecordsOnSim, PackFailureSendsNothing) {
    HidRig rig;
    DeviceUserConfig_2 rec;
    rec.channel_data.insert_or_assign(200, DeviceUserConfig_2::ChannelConfig());
    EXPECT_THROW(rig.proto->write_user_config(rec), ChannelNumberError);
    DeviceCalibrationConfig_1 cal;
    cal.channel_data.insert_or_assign(1, DeviceCalibrationConfig_1::ChannelConfig());
    EXPECT_THROW(rig.proto->write_calibration_config(cal), PackError);
    // Both records fail in pack(), one for channel number 200 and one for missing range ends.
    // Packing comes before the first request, so no half-finished transfer is left on the sensor.
    EXPECT_EQ(rig.sensor->requestCount(), 0u);
}
