// The viewer's device record: identification against the simulated sensor,
// the channel getters, the value formats, the capability JSON.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "tests/viewer/fake_bus.h"
#include "viewer/log.h"
#include "viewer/zezuver/vorndevice/vorndevice.h"

using namespace vornviewer;
using namespace vornviewer::vorndevice;
using viewertest::SimBus;

namespace {

// One row of the table: a format, a value and the exact text expected for them.
struct FmtCase {
    const char* fmt;
    float v;
    const char* text;
};

// "%g" gives the shortest digits that read back as the same float, not the six digits of printf:
// 1234567 stays 1.234567e+06. The exponent form starts below 0.0001 and is in use from 1e6 on. NaN
// and the infinities have fixed texts whatever the format.
TEST(FmtChValue, GoldenTable) {
    const FmtCase cases[] = {
        {"%0.2f", 21.456f, "21.46"},
        {"%0.2f", 21.5f, "21.50"},
        {"%0.0f", 2.5f, "2"},  // exact tie: to even, like printf
        {"%0.1f", -0.04f, "-0.0"},
        {"%0.7f", 1.0f / 3.0f, "0.3333333"},
        {"%0.3e", 1234.56f, "1.235e+03"},
        {"%0.0e", 5e-9f, "5e-09"},
        {"%0.2e", 0.0f, "0.00e+00"},
        {"%g", 3.1415927f, "3.1415927"},
        {"%g", 0.1f, "0.1"},
        {"%g", 1234567.0f, "1.234567e+06"},
        {"%g", 0.00001f, "1e-05"},
        {"%g", 0.0001f, "0.0001"},
        {"%g", 100000.0f, "100000"},
        {"%g", 1e6f, "1e+06"},
        {"%g", 123456789.0f, "1.2345679e+08"},
        {"%g", 0.0f, "0"},
        {"%g", -21.5f, "-21.5"},
        {"%g", 1e-40f, "1e-40"},
        {"%g", std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {"%0.2f", std::numeric_limits<float>::infinity(), "+Inf"},
        {"%0.2e", -std::numeric_limits<float>::infinity(), "-Inf"},
    };
    // All rows share this one line, so the message adds the format and value to tell which row
    // failed.
    for (const auto& c : cases) EXPECT_EQ(formatValue(c.fmt, c.v), c.text) << c.fmt << " " << c.v;
}

// Captures the log at info level and builds a simulated sensor from a profile for each
// identification.
class DeviceRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink captures this, so TearDown() must put the old one back before the fixture is
        // destroyed.
        oldSink_ = setLogSink([this](std::string_view l) { log_.emplace_back(l); });
        oldLevel_ = logLevel();
        setLogLevel(LogLevel::Info);
    }
    void TearDown() override {
        setLogSink(oldSink_);
        setLogLevel(oldLevel_);
    }
    // Returns null when the sensor gets no record. The bus stays in bus_, so a test can look
    // afterwards at the requests the sensor received.
    std::shared_ptr<const VornDevice> identify(vornsim::SensorProfile p) {
        bus_ = std::make_shared<SimBus>(std::move(p));
        return VornDevice::CreateVornDevice(zezuver::Zezuver::CreateZezuver(bus_));
    }
    std::shared_ptr<SimBus> bus_;
    LogSink oldSink_;
    LogLevel oldLevel_;
    std::vector<std::string> log_;
};

TEST_F(DeviceRecord, IdentifiesTheSimulatedSensor) {
    auto p = vornsim::default_sensor_profile();
    // The top bit is set on purpose: the record keeps the low 31 bits, so 0x80000005 becomes 5.
    p.serial = 0x80000005;
    p.fw_major = 1;
    p.fw_minor = 12;
    p.sw_desc = "abc";
    p.conversion_time_ms = 150;
    p.page_size = 20;  // several pages for Description and Capabilities
    auto d = identify(p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Serial, 5u);
    EXPECT_EQ(d->CapClass, 2);
    EXPECT_EQ(d->Name, p.sensor_name);
    EXPECT_EQ(d->NbChannels, 2);
    EXPECT_EQ(d->SwVersString(), "v1.12 (abc)");
    EXPECT_EQ(d->ChName(0), "Temperature");
    // The degree sign in UTF-8. The literal is split because "\xB0C" would be read as one hex
    // escape.
    EXPECT_EQ(d->ChUnit(0),
              "\xC2\xB0"
              "C");
    EXPECT_EQ(d->ChFmt(0), "%0.2f");
    EXPECT_EQ(d->ChFmt(1), "%0.1f");
    EXPECT_EQ(d->ConversionTime(), std::chrono::milliseconds(150));
    EXPECT_EQ(d->PauseTime(), std::chrono::milliseconds(100));
    EXPECT_EQ(d->Address(), "sim/bus0");
    EXPECT_EQ(d->FmtChValue(0, 21.456f), "21.46");
    // A value beyond the declared channels: "%g" and empty texts.
    EXPECT_EQ(d->FmtChValue(2, 1234567.0f), "1.234567e+06");
    EXPECT_EQ(d->ChName(2), "");
    EXPECT_EQ(d->ChUnit(2), "");
    EXPECT_EQ(d->ChFmt(2), "");
    // The hash: the first 4 bytes of the hash answer.
    ASSERT_TRUE(d->CapClassHash());
    // The bytes stand in the order in which they arrived; the JSON below carries the same four in
    // Base64, 34 12 78 56 as "NBJ4Vg==".
    EXPECT_EQ(*d->CapClassHash(), (Bytes{0x34, 0x12, 0x78, 0x56}));
    auto capJson = d->CapabilitiesAsJson();
    std::string cj(capJson.begin(), capJson.end());
    // rfind() with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the record open.
    EXPECT_EQ(cj.rfind(R"({"hash":"NBJ4Vg==","class":2,"value":{"version":1,)", 0), 0u) << cj;

    // The identification log: the record's JSON indented by two blanks, at info.
    ASSERT_FALSE(log_.empty());
    const std::string& line = log_.back();
    EXPECT_NE(line.find("level=info"), std::string::npos);
    // In a raw string \n and \" are literal backslash sequences, just as the log line escapes the
    // JSON inside its quoted msg.
    EXPECT_NE(line.find(R"(msg="{\n  \"Serial\": 5,\n  \"CapClass\": 2,\n  \"Name\": \"Tw4\",)"),
              std::string::npos)
        << line;
    // The same record without indentation; here the whole text is compared, so the order of the
    // keys counts too.
    EXPECT_EQ(
        *d->MarshalJSON(),
        R"({"Serial":5,"CapClass":2,"Name":"Tw4","NbChannels":2,"Description":{"SwMinor":12,)"
        R"("SwMajor":1,"PrintNumber":42,"SwNumber":263,"HwConfig":3,"ProdData":0,"SwDesc":"abc",)"
        R"("Dict":{"Bootloader":{"SwNumber":5,"SwMinor":2,"SwMajor":1,"Desc":"bl"}}}})");
}

TEST_F(DeviceRecord, SerialMaskKeepsThirtyOneBits) {
    auto p = vornsim::default_sensor_profile();
    // All 31 low bits are set and must survive. Together with 0x80000005 above, this pins the mask
    // from both sides.
    p.serial = 0x7FFFFFFF;
    auto d = identify(p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Serial, 0x7FFFFFFFu);
}

TEST_F(DeviceRecord, EmptySoftwareDescriptionWithoutDictionaryIsIdentified) {
    auto p = vornsim::default_sensor_profile();
    p.sw_desc = "";
    p.bootloader.present = false;
    p.uid.reset();
    auto d = identify(p);
    ASSERT_TRUE(d);
    // The parentheses stay even when the description between them is empty.
    EXPECT_EQ(d->SwVersString(), "v0.11 ()");
    EXPECT_TRUE(d->Description.Dict.empty());
}

TEST_F(DeviceRecord, OtherClassesAndRefusalsGetNoRecord) {
    auto hub = vornsim::default_sensor_profile();
    hub.device_class = 3;
    EXPECT_FALSE(identify(hub));
    // All four identification exchanges were made: Discover, Description, hash, class record.
    std::set<int> cmds;
    // The set folds repeated commands, so the four exchanges show up as three command numbers.
    for (const auto& r : bus_->sensor->requests()) cmds.insert(r.cmd);
    EXPECT_EQ(cmds, (std::set<int>{1, 4, 5}));

    EXPECT_FALSE(identify(vornsim::bootloader_profile()));

    // A refused page in the middle of the Description read: no record.
    auto p = vornsim::default_sensor_profile();
    p.page_size = 10;
    // The bus is built here and not by identify(), because the fault must be in place before
    // identification starts.
    bus_ = std::make_shared<SimBus>(p);
    bus_->commands->inject({vornsim::CmdFaultKind::Status, 4, -1, 13, 1});
    EXPECT_FALSE(VornDevice::CreateVornDevice(zezuver::Zezuver::CreateZezuver(bus_)));
}

TEST(DeviceRecordJson, CapabilitiesWithNaNCurrentGiveEmptyBytes) {
    zezuver::CapabilitiesClass cap;
    cap.Class = 2;
    cap.Value = zezuver::CapabilitiesClass2{};
    // JSON has no number for infinity, so the whole result is empty rather than a record with a
    // gap.
    cap.Value->IdleCurrent = std::numeric_limits<float>::infinity();
    // No Zezuver is needed: these getters work from the class record alone.
    VornDevice d(nullptr, cap);
    EXPECT_TRUE(d.CapabilitiesAsJson().empty());
    VornDevice none(nullptr, std::nullopt);
    EXPECT_TRUE(none.CapabilitiesAsJson().empty());
    // Without any class record the text is empty, unlike a channel beyond the declared ones, which
    // falls back to "%g".
    EXPECT_EQ(none.FmtChValue(0, 1.0f), "");
    EXPECT_EQ(none.ConversionTime(), std::chrono::milliseconds(0));
    EXPECT_EQ(none.PauseTime(), std::chrono::milliseconds(0));
    EXPECT_FALSE(none.CapClassHash());
}

// The age of a sample is the difference of the two counters in steps of 1/32 ms: 100 - 68 = 32
// steps give 1 ms. The counters wrap at 16 bits, so 36 - 65500 counts as 72 steps, which is 2250
// µs.
TEST(FastMode, SampleTimes) {
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    EXPECT_EQ(t - FastMode::sampleTime(t, 100, 68), std::chrono::milliseconds(1));
    EXPECT_EQ(t - FastMode::sampleTime(t, 36, 65500), std::chrono::microseconds(2250));
}

}  // namespace
