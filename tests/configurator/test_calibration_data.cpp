// The calibration-data file: the written form against a golden file (which
// Debian's python3 json reads back to the same text), the way back with its
// signature, and the import's refusals.
#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "configurator/calibration_data.h"
#include "configurator/ed25519.h"
#include "vornlib/vornlib/json.h"
#include "vornlib/vornlib/vorndevice/config.h"

namespace data = vornconfig::calibration_data;
using vornlib::Bytes;
using vornlib::DateTime;
using vornlib::DeviceCalibrationConfig_1;

namespace {

// The folder is taken from the path the compiler was given for this source file, so the tests need
// the source tree, with its oracles folder, at that same path when they run.
const std::filesystem::path kOracles = std::filesystem::path(__FILE__).parent_path() / "oracles";

// Reads in binary, so the golden file is compared byte for byte with no line-end conversion. A
// file that cannot be opened gives an empty string, which then shows up as a mismatch in the
// comparison.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Puts the hard cases of the text form into one record: microseconds, a non-ASCII name, a line
// break, a NaN factor, and a second channel that leaves its short name, accuracy and factors at
// their defaults. The golden file holds these values, so a change here needs a new golden file.
DeviceCalibrationConfig_1 sample_record() {
    DeviceCalibrationConfig_1 r;
    r.change_date = DateTime::from_parts(2024, 3, 1, 12, 34, 56, 789012);
    r.name = "Tw4 lab";
    r.calibrator = "J\xC3\xBCrgen";
    r.validity = DateTime::from_parts(2025, 1, 31);
    r.description = "line 1\nline 2";
    DeviceCalibrationConfig_1::ChannelConfig t;
    t.active = true;
    t.short_ = "T";
    t.name = "Temperature";
    // The literal is split because C is a hex digit: written in one piece, \xB0C would be read as
    // a single escape.
    t.unit =
        "\xC2\xB0"
        "C";
    t.display_accuracy = vornlib::DisplayAccuracy(2, 1);
    t.conversion_factors["a0"] = 0.5;
    t.conversion_factors["a1"] = 1.00001;
    t.conversion_factors["a2"] = 0.00001;
    t.conversion_factors["a3"] = std::numeric_limits<double>::quiet_NaN();
    t.calibration_range["start"] = -20.0;
    t.calibration_range["end"] = 60.0;
    r.channel_data[1] = t;
    DeviceCalibrationConfig_1::ChannelConfig h;
    h.name = "Humidity";
    h.unit = "%";
    h.calibration_range["start"] = 0.0;
    h.calibration_range["end"] = 0.0;
    r.channel_data[2] = h;
    return r;
}

// The software number 263 is the one the imports below pass to parse(), which refuses a document
// with another.
const data::SensorIdentity kSensor{123456, 263, "0.11 'Tw4 sensor'"};

TEST(CalibrationData, WrittenFormMatchesTheGoldenFile) {
    // pack() also changes the record, as the signed test reads r.signature after it. The document
    // is therefore made from the record as packing without a signer leaves it.
    DeviceCalibrationConfig_1 r = sample_record();
    (void)r.pack(nullptr);
    const std::string text = data::to_text(data::make_document(r, kSensor, {}));
    EXPECT_EQ(text, read_file(kOracles / "calibration_golden.vcal"));
    EXPECT_NE(text.find("\"unit\": \"\\u00b0C\""), std::string::npos);
    EXPECT_NE(text.find("\"a3\": NaN"), std::string::npos);
    EXPECT_NE(text.find("\"a2\": 1e-05"), std::string::npos);
    // Empty points stay on one line as {}, and no line break follows the last brace.
    EXPECT_TRUE(text.ends_with("},\n  \"points\": {}\n}"));
}

TEST(CalibrationData, PythonJsonReadsTheGoldenFileAlike) {
    const auto script = kOracles / "vcal_python_roundtrip.py";
    const auto golden = kOracles / "calibration_golden.vcal";
    // A trivial program is run first, so a machine without the interpreter skips the test.
    // Otherwise a missing python3 would look like a difference in the file.
    if (std::system("/usr/bin/python3 -c 1 > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    EXPECT_EQ(std::system(("/usr/bin/python3 " + script.string() + " " + golden.string()).c_str()),
              0);
}

// The record has no channels at all, yet the points are written: they do not depend on
// channel_data. Channel 1 has an empty list and is left out of the text.
TEST(CalibrationData, PointsInRowOrderAndChannelOrder) {
    DeviceCalibrationConfig_1 r;
    // The rows are given as 3, 1, 2, but std::map keeps its keys sorted, so channel 2 is written
    // before 3. Within a channel the points keep their list order, and -0.0 keeps its sign.
    const std::map<int, data::Points> points{
        {3, {{1.0, 10.0}, {2.5, -0.0}}}, {1, {}}, {2, {{0.1, 7.0}}}};
    const std::string text = data::to_text(data::make_document(r, kSensor, points));
    // If the text had no "points" member, find() would return npos and substr() would throw, which
    // also fails the test.
    const std::string tail = text.substr(text.find("\"points\""));
    EXPECT_EQ(tail,
              "\"points\": {\n"
              "    \"2\": [\n"
              "      {\n"
              "        \"measured\": 0.1,\n"
              "        \"expected\": 7.0\n"
              "      }\n"
              "    ],\n"
              "    \"3\": [\n"
              "      {\n"
              "        \"measured\": 1.0,\n"
              "        \"expected\": 10.0\n"
              "      },\n"
              "      {\n"
              "        \"measured\": 2.5,\n"
              "        \"expected\": -0.0\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}");
}

TEST(CalibrationData, SignedExportImportsAndVerifiesForTheSameSerial) {
    const auto key = vornconfig::ed25519::PrivateKey::generate();
    // What is signed: the serial number (u32 LE), then the record's bytes.
    auto message = [](std::uint32_t serial, const Bytes& d) {
        // Each cast keeps the low eight bits: 123456 is 0x0001E240, so its bytes are 40 E2 01 00.
        Bytes m{static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8),
                static_cast<std::uint8_t>(serial >> 16), static_cast<std::uint8_t>(serial >> 24)};
        m.insert(m.end(), d.begin(), d.end());
        return m;
    };
    // The returned function outlives this call, so it copies the serial number. It holds the key
    // and message by reference and may be used only while both exist in this test.
    auto signer = [&](std::uint32_t serial) {
        return [&key, &message, serial](const Bytes& d) {
            return DeviceCalibrationConfig_1::Signature(1, key.sign(message(serial, d)));
        };
    };
    DeviceCalibrationConfig_1 r = sample_record();
    r.channel_data[1].conversion_factors["a3"] = 0.125;  // NaN packs, but is no value to compare
    // Packing comes before make_document, because it is what puts the signature into the record
    // that is exported.
    const Bytes packed = r.pack(signer(kSensor.serial_number));
    ASSERT_EQ(r.signature.typ, 1);
    const std::string text =
        data::to_text(data::make_document(r, kSensor, {{1, {{1.0, 1.5}, {2.0, 2.5}}}}));

    const data::Imported imp = data::parse(text, 263);
    // Packed again without a signer, the imported record must give the same bytes as the signed
    // original, so nothing was lost or rounded on the way through the text.
    EXPECT_EQ(imp.record->pack(nullptr), packed);
    // The bytes returned here do not include the serial number, so message() has to put it in
    // front again before verifying.
    const auto [sig, signed_bytes] = imp.record->signature_verification();
    EXPECT_TRUE(key.public_key().verify(sig.value, message(kSensor.serial_number, signed_bytes)));
    // With the next serial number the first byte becomes 41 instead of 40, and the same signature
    // no longer verifies: it is tied to one sensor.
    EXPECT_FALSE(
        key.public_key().verify(sig.value, message(kSensor.serial_number + 1, signed_bytes)));
    ASSERT_EQ(imp.points.size(), 1u);
    // Channels go out as int keys and numbers, but come back as text keys and texts, with 1.0
    // still spelled "1.0".
    const std::vector<std::pair<QString, QString>> want{{"1.0", "1.5"}, {"2.0", "2.5"}};
    EXPECT_EQ(imp.points.at("1"), want);
}

// Each refusal row departs from the good document in the member its name gives, so the exception
// can be put down to that member.
TEST(CalibrationData, ImportRefusals) {
    const std::string good_config = R"({"name": "x", "validity": "2030-01-01T00:00:00+00:00"})";
    // The id and sensor pieces bring their own trailing comma, so an empty string leaves the
    // member out and the rest stays valid JSON. The config piece has none, and whatever follows it
    // starts with one.
    auto doc = [&](const std::string& id, const std::string& sensor, const std::string& rest) {
        return "{" + id + sensor + rest + "}";
    };
    const std::string id = R"("id": 101, )";
    const std::string sensor = R"("sensor": {"serial_number": 1, "sw_number": 263}, )";
    const std::string config = R"("config": )" + good_config;

    // Ok means that parse() returns; the others each stand for one exception type.
    enum Kind { Ok, Id, Type, Parse };
    struct Row {
        const char* name;
        std::string text;
        Kind kind;
        // Left empty, the message is not compared and only the exception type counts.
        std::string message;
    };
    // A missing member is reported as its quoted name alone. Points are counted from 1, so the
    // second entry of channel 2 is "point 2 of channel 2". The "no config" row is joined by hand
    // because the sensor piece would leave a comma before the closing brace.
    const Row rows[] = {
        {"good", doc(id, sensor, config), Ok, ""},
        {"id as a real", doc(R"("id": 101.0, )", sensor, config), Ok, ""},
        {"points empty", doc(id, sensor, config + R"(, "points": {})"), Ok, ""},
        {"id 102", doc(R"("id": 102, )", sensor, config), Id, ""},
        {"id as text", doc(R"("id": "101", )", sensor, config), Id, ""},
        {"other software number", doc(id, R"("sensor": {"sw_number": 264}, )", config), Type, ""},
        {"no id", doc("", sensor, config), Parse, "'id'"},
        {"no sensor", doc(id, "", config), Parse, "'sensor'"},
        {"no sw_number", doc(id, R"("sensor": {"serial_number": 1}, )", config), Parse,
         "'sw_number'"},
        {"no config", "{" + id + R"("sensor": {"sw_number": 263}})", Parse, "'config'"},
        {"sensor of the wrong kind", doc(id, R"("sensor": [1], )", config), Parse,
         "'sensor' is not an object"},
        {"not a JSON object", "[1, 2]", Parse, "the document is not a JSON object"},
        {"a date without offset",
         doc(id, sensor, R"("config": {"validity": "2030-01-01T00:00:00"})"), Parse, ""},
        {"a point without expected",
         doc(id, sensor, config + R"(, "points": {"1": [{"measured": 1.0}]})"), Parse,
         "point 1 of channel 1: 'expected'"},
        {"a point value of the wrong kind",
         doc(id, sensor,
             config +
                 R"(, "points": {"2": [{"measured": 1.0, "expected": 2.0}, {"measured": null, "expected": 1}]})"),
         Parse, "point 2 of channel 2: 'measured' is not a number"},
        {"points not an object", doc(id, sensor, config + R"(, "points": [1])"), Parse,
         "'points' is not an object"},
    };
    for (const auto& r : rows) {
        try {
            data::parse(r.text, 263);
            // Reached only when nothing was thrown, so a row that should be refused but is
            // accepted fails here.
            EXPECT_EQ(r.kind, Ok) << r.name;
        } catch (const data::WrongIdError&) {
            EXPECT_EQ(r.kind, Id) << r.name;
        } catch (const data::WrongSensorTypeError&) {
            EXPECT_EQ(r.kind, Type) << r.name;
        } catch (const data::ParseError& e) {
            EXPECT_EQ(r.kind, Parse) << r.name << ": " << e.what();
            if (!r.message.empty()) {
                EXPECT_EQ(e.what(), r.message) << r.name;
            }
        }
    }
    // Invalid JSON and text that is not UTF-8 are parse errors with a text.
    for (const std::string& bad : {std::string("{\"id\": 101,"), std::string("not json"),
                                   std::string("{\"id\": \"\xE4\"}")}) {
        try {
            data::parse(bad, 263);
            ADD_FAILURE() << bad;
        } catch (const data::ParseError& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

// A validity of "soon" is passed over and the default stays, whereas the table above expects a
// date that only lacks its offset to be refused with a ParseError. Channel 4 is read although its
// name and other members are absent.
TEST(CalibrationData, UnreadableMembersKeepTheirDefaults) {
    const auto imp = data::parse(
        R"({"id": 101, "sensor": {"sw_number": 263}, "config": {"validity": "soon", "name": "n",
           "channel_data": {"4": {"unit": "K", "conversion_factors": {"a0": 1.5, "a1": 1.0, "a2": 0.0, "a3": 0.0},
           "calibration_range": {"start": 1.0, "end": 2.0}}}},
           "points": {"4": [{"measured": 1, "expected": "2.5"}], "9": []}})",
        263);
    EXPECT_EQ(imp.record->validity, DeviceCalibrationConfig_1::t0);
    EXPECT_EQ(imp.record->name, "n");
    EXPECT_EQ(imp.record->channel_data.at(4).conversion_factors.at("a0"), 1.5);
    // A whole number keeps its spelling, "1" and not "1.0", and a number given as text is taken
    // over as it is.
    const std::vector<std::pair<QString, QString>> want{{"1", "2.5"}};
    EXPECT_EQ(imp.points.at("4"), want);
    // A channel with an empty list is kept on import, unlike on export, where it is dropped.
    EXPECT_TRUE(imp.points.at("9").empty());
}

}  // namespace
