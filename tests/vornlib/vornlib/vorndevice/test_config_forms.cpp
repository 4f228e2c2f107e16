// Text, representation and JSON forms of the configuration records.
// Expected JSON texts were produced with CPython's json.dumps of the same
// data, the layout the calibration files have always had.
#include <gtest/gtest.h>

#include "vornlib/vornlib/vorndevice/config.h"

using namespace vornlib;

namespace {

// Both the whole-record text test and the golden JSON test start from this record, so changing a
// value here means changing both expected strings. Fields left unset matter as well:
// conversion_factors keeps its defaults of 0, 1, 0, 0, and fmt stays empty, giving None in text
// and null in JSON.
DeviceCalibrationConfig_1 calRecord() {
    DeviceCalibrationConfig_1 r;
    r.change_date = DateTime::from_parts(2000, 1, 2);
    r.name = "Probe";
    r.calibrator = "Lab";
    r.validity = DateTime::from_parts(2001, 1, 1);
    DeviceCalibrationConfig_1::ChannelConfig ch;
    ch.active = true;
    ch.short_ = "T";
    ch.name = "Temp";
    ch.unit =
        "\xC2\xB0"
        "C";
    ch.display_accuracy = DisplayAccuracy(2, 1);
    // A new channel already holds start and end without values, so these calls fill existing
    // entries.
    ch.calibration_range.insert_or_assign("start", 0.0);
    ch.calibration_range.insert_or_assign("end", 100.0);
    r.channel_data.insert_or_assign(1, ch);
    // One quote and one backslash: the text form prints both unchanged, the JSON form escapes each
    // with a backslash.
    r.description = "a\"b\\";
    r.signature = DeviceCalibrationConfig_1::Signature(1, {1, 2, 3});
    return r;
}

}  // namespace

TEST(TextForms, ExamplesOfTheSmallRecords) {
    const DisplayAccuracy da(2, 1, "0.2f");
    EXPECT_EQ(da.to_text(), "DisplayAccuracy:: digits: 2, mode: 1, fmt: '0.2f'");
    EXPECT_EQ(da.to_representation(), "DisplayAccuracy(digits=2, mode=1, fmt='0.2f')");
    // An absent fmt prints as a bare None, while a set one is quoted.
    EXPECT_EQ(DisplayAccuracy().to_text(), "DisplayAccuracy:: digits: 0, mode: 0, fmt: None");
    const DeviceCalibrationConfig_1::Signature sig(1, {1, 2, 3});
    EXPECT_EQ(sig.to_text(), "Signature:: typ: 1, value: 0x010203");
    EXPECT_EQ(DeviceCalibrationConfig_1::Signature().to_text(), "Signature:: typ: 0, value: 0x");
    // Each byte gives two lower-case hex digits, so a leading zero byte stays visible; no bytes at
    // all leave just 0x.
    EXPECT_EQ(DeviceCalibrationConfig_1::Signature(0, {0x00, 0xFF}).to_text(),
              "Signature:: typ: 0, value: 0x00ff");
}

TEST(TextForms, WholeRecordWithNestedRecordsAndMaps) {
    // The "Name:: " style applies to the outer record and to a record held directly in a field,
    // such as signature. A record inside a map is printed in its representation form,
    // Name(field=value), as the channel here shows.
    EXPECT_EQ(calRecord().to_text(),
              "DeviceCalibrationConfig_1:: change_date: 2000-01-02 00:00:00+00:00, reserve: 0, "
              "name: 'Probe', calibrator: 'Lab', validity: 2001-01-01 00:00:00+00:00, "
              "channel_data: {1: ChannelConfig(active=True, short='T', name='Temp', "
              "unit='\xC2\xB0"
              "C', display_accuracy=DisplayAccuracy(digits=2, mode=1, fmt=None), "
              "conversion_factors={'a0': 0.0, 'a1': 1.0, 'a2': 0.0, 'a3': 0.0}, "
              "calibration_range={'start': 0.0, 'end': 100.0})}, description: 'a\"b\\', "
              "signature: Signature:: typ: 1, value: 0x010203");
    DeviceUserConfig_2 v2;
    // The fraction is printed only when it is not zero, and then with six digits.
    v2.change_date = DateTime::from_parts(2000, 1, 1, 0, 0, 0, 500000);
    EXPECT_EQ(v2.to_text(),
              "DeviceUserConfig_2:: change_date: 2000-01-01 00:00:00.500000+00:00, reserve: 0, "
              "name: '', password: 0x, user: '', channel_data: {}, description: '', crc: 0");
}

TEST(TextForms, PasswordsAreMasked) {
    DeviceUserConfig_2 v2;
    v2.password = {0xDE, 0xAD};
    EXPECT_NE(v2.to_text().find(std::string("password: ") + std::string(kPasswordMask)),
              std::string::npos);
    // The bytes DE AD would read "dead" in the hex form used for byte fields, so finding it would
    // mean the password leaked.
    EXPECT_EQ(v2.to_text().find("dead"), std::string::npos);
    EXPECT_EQ(v2.to_representation().find("dead"), std::string::npos);
    DeviceUserConfig_1 v1;
    v1.password = "secret";
    EXPECT_EQ(v1.to_text().find("secret"), std::string::npos);
    EXPECT_EQ(v1.to_representation().find("secret"), std::string::npos);
    EXPECT_NE(v1.to_representation().find(std::string("password=") + std::string(kPasswordMask)),
              std::string::npos);
    // An empty text password is not masked but printed as an ordinary empty string.
    v1.password.clear();
    EXPECT_NE(v1.to_text().find("password: ''"), std::string::npos);
}

TEST(Items, FieldListsAndClassNames) {
    // Collects the keys in the order items() yields them, so the comparisons below fix the field
    // order as well as the names. The member short_ is listed under the key "short".
    auto names = [](const Items& i) {
        std::vector<std::string> n;
        for (const auto& [k, v] : i.items()) n.push_back(k);
        return n;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(DisplayAccuracy()), (V{"digits", "mode", "fmt"}));
    EXPECT_EQ(names(DeviceUserConfig_2::ChannelConfig()),
              (V{"active", "short", "name", "unit", "display_accuracy", "conversion_factors"}));
    EXPECT_EQ(names(DeviceUserConfig_1::ChannelConfig()),
              (V{"active", "short", "name", "unit", "display_accuracy", "conversion_factors",
                 "res_conv_factors"}));
    EXPECT_EQ(names(DeviceCalibrationConfig_1()),
              (V{"change_date", "reserve", "name", "calibrator", "validity", "channel_data",
                 "description", "signature"}));
    EXPECT_EQ(names(DeviceUserConfig_1()),
              (V{"change_date", "adjusting_date", "name", "password", "adjusting_user",
                 "channel_data", "description", "crc"}));
    EXPECT_EQ(DeviceCalibrationConfig_1::ChannelConfig().class_name(),
              "DeviceCalibrationConfig_1.ChannelConfig");
    // The class name carries its owner as a prefix, but the text form uses only the last part;
    // "ChannelConfig::" is exactly 15 characters.
    EXPECT_EQ(DeviceCalibrationConfig_1::ChannelConfig().to_text().substr(0, 15),
              "ChannelConfig::");
    EXPECT_EQ(DeviceCalibrationConfig_1::Signature().class_name(),
              "DeviceCalibrationConfig_1.Signature");
    // Channel records own their maps.
    DeviceUserConfig_2::ChannelConfig a, b;
    a.conversion_factors.insert_or_assign("a0", 5.0);
    EXPECT_EQ(b.conversion_factors.at("a0"), 0.0);
    EXPECT_EQ(b.conversion_factors.at("a1"), 1.0);
}

TEST(JsonForm, GoldenCalibrationRecord) {
    // The comparison is exact, covering key order, spacing and number format. The integer channel
    // key 1 becomes the string "1", and the bytes 1, 2, 3 become the base64 text AQID.
    EXPECT_EQ(
        calRecord().to_json(),
        R"({"change_date": "2000-01-02T00:00:00+00:00", "reserve": 0, "name": "Probe", "calibrator": "Lab", "validity": "2001-01-01T00:00:00+00:00", "channel_data": {"1": {"active": true, "short": "T", "name": "Temp", "unit": "\u00b0C", "display_accuracy": {"digits": 2, "mode": 1, "fmt": null}, "conversion_factors": {"a0": 0.0, "a1": 1.0, "a2": 0.0, "a3": 0.0}, "calibration_range": {"start": 0.0, "end": 100.0}}}, "description": "a\"b\\", "signature": {"typ": 1, "value": "AQID"}})");
    EXPECT_EQ(DeviceCalibrationConfig_1::Signature(1, {1, 2, 3}).to_json(),
              R"({"typ": 1, "value": "AQID"})");
    EXPECT_EQ(DeviceCalibrationConfig_1::Signature().to_json(), R"({"typ": 0, "value": ""})");
}

TEST(JsonForm, ValuesAndRefresh) {
    DeviceUserConfig_2 v2;
    v2.change_date = DateTime::from_parts(2000, 1, 1, 0, 0, 0, 500000);
    DeviceUserConfig_2::ChannelConfig ch;
    // Widening the float 0.1f to double keeps its rounding error, so the JSON shows
    // 0.10000000149011612 where a double 0.1 would give 0.1.
    ch.conversion_factors.insert_or_assign("a0", static_cast<double>(0.1f));
    // Channel 2 goes in before channel 1 so that insertion order and sorted order differ.
    v2.channel_data.insert_or_assign(2, ch);
    v2.channel_data.insert_or_assign(1, DeviceUserConfig_2::ChannelConfig());
    const std::string plain = v2.to_json();
    EXPECT_NE(plain.find(R"("change_date": "2000-01-01T00:00:00.500000+00:00")"),
              std::string::npos);
    EXPECT_NE(plain.find(R"("a0": 0.10000000149011612, "a1": 1.0)"), std::string::npos);
    EXPECT_LT(plain.find("\"2\":"), plain.find("\"1\":"));  // no refresh: map order as it is
    // The refresh through the record's own pack sorts the channels first.
    const std::string refreshed = v2.to_json(Items::JsonPack::Own);
    EXPECT_LT(refreshed.find("\"1\":"), refreshed.find("\"2\":"));
    // A record type without pack converts without complaint.
    DeviceCalibrationConfig_1::ChannelConfig cc;
    EXPECT_NO_THROW(cc.to_json(Items::JsonPack::Own));
    // A callable refresh runs once; a wrong-kind failure is passed over,
    // any other failure leaves to_json.
    int calls = 0;
    v2.to_json([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    // Without an offset the date is written with no suffix, and the refresh through pack must
    // still not make to_json throw.
    v2.change_date = DateTime::from_parts(2023, 5, 1, 12, 0, 0, 0, std::nullopt);
    EXPECT_NO_THROW(v2.to_json(Items::JsonPack::Own));
    EXPECT_NE(v2.to_json().find(R"("change_date": "2023-05-01T12:00:00")"), std::string::npos);
    // The range of this channel has no values yet. Packing it raises PackError, which to_json lets
    // through, whereas a plain conversion writes the gaps as null.
    DeviceCalibrationConfig_1 unfilled;
    unfilled.channel_data.insert_or_assign(1, DeviceCalibrationConfig_1::ChannelConfig());
    EXPECT_THROW(unfilled.to_json(Items::JsonPack::Own), PackError);
    EXPECT_NE(unfilled.to_json().find(R"("calibration_range": {"start": null, "end": null})"),
              std::string::npos);
    // _first false: the map itself.
    const ValueMap m = DisplayAccuracy(1, 2).to_json_map();
    EXPECT_EQ(m.size(), 3u);
    // An unset field keeps its key in the map and holds none, so the size is 3 either way.
    EXPECT_TRUE(m.at(ValueKey(std::string("fmt"))).is_none());
    // Writer settings pass through.
    EXPECT_EQ(DeviceCalibrationConfig_1::Signature().to_json(JsonSettings{2}),
              "{\n  \"typ\": 0,\n  \"value\": \"\"\n}");
}

TEST(IsoDateTime, ReadsWhatTheConverterWrites) {
    // Offsets are in seconds: 3600 is +01:00 and -5400 is -01:30, where the sign covers hours and
    // minutes alike. The 7 microseconds need zero padding, .000007, to survive the round trip.
    const DateTime samples[] = {DeviceConfig::t0, DateTime::from_parts(2000, 1, 1, 0, 0, 0, 500000),
                                DateTime::from_parts(2023, 5, 1, 12, 30, 5, 0, 3600),
                                DateTime::from_parts(2023, 5, 1, 12, 30, 5, 7, -5400),
                                DateTime::from_parts(2023, 5, 1, 12, 30, 5, 0, std::nullopt)};
    for (const auto& dt : samples) {
        const DateTime back = _datetimeFromIsoFormat(dt.isoformat());
        EXPECT_EQ(back, dt) << dt.isoformat();
        // Comparing the text too pins the offset itself, not just the moment in time.
        EXPECT_EQ(back.isoformat(), dt.isoformat());
    }
    EXPECT_EQ(_datetimeFromIsoFormat("2000-01-01T00:00:00Z"), DeviceConfig::t0);
    EXPECT_EQ(_datetimeFromIsoFormat("2000-01-01 00:00:00+00:00"), DeviceConfig::t0);
    // A date alone means midnight without an offset, which is distinct from midnight UTC.
    EXPECT_EQ(_datetimeFromIsoFormat("2000-01-01"),
              DateTime::from_parts(2000, 1, 1, 0, 0, 0, 0, std::nullopt));
    EXPECT_EQ(_datetimeFromIsoFormat("2000-01-01T05:06Z"), DateTime::from_parts(2000, 1, 1, 5, 6));
    // Fraction digits count from the left, so .5 is 500000 microseconds and not 5.
    EXPECT_EQ(_datetimeFromIsoFormat("2000-01-01T00:00:00.5Z").microsecond(), 500000);
    // Besides impossible values such as 30 February, the reader refuses an unknown separator, an
    // offset without a colon, more than six fraction digits and trailing characters, all with the
    // same exception type.
    for (const char* bad : {"", "2000-13-01", "2000-02-30T00:00:00", "2000-01-01T25:00",
                            "2000-01-01X00:00", "2000-01-01T00:00:00+0100", "yesterday",
                            "2000-01-01T00:00:00.1234567Z", "2000-01-01T00:00:00 "})
        EXPECT_THROW(_datetimeFromIsoFormat(bad), std::invalid_argument) << bad;
}
