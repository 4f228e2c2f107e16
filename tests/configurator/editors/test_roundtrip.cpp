// The pages on a real Device and the simulated sensor: read a record, show
// it, fill a copy and write it; the sensor then holds the same record but
// for the dates (and the version-2 password, empty from firmware 0.8 on).
// Failures of the write leave the sensor and the Device's record untouched.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "configurator/channelconfig_1.h"
#include "configurator/channelconfig_2.h"
#include "editors_test.h"
#include "records.h"
#include "tests/sim/sim_adapter.h"
#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_profile.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

using editors_test::child;
using editors_test::error_of;
using editors_test::f32;
using editors_test::record_1;
using editors_test::record_2;
using editors_test::retype;
using editors_test::three_channel_profile;
using editors_test::without_dates;
using vornlib::Bytes;
using vornlib::DeviceConfig;
using vornlib::DeviceUserConfig_1;
using vornlib::DeviceUserConfig_2;
using vornlib::WriteResult;

namespace {

// A three-channel simulated sensor holding `record`, behind a closed HID
// adapter, and a Device over it that has read identity and user configuration.
struct Sensor {
    std::shared_ptr<vornsim::SimBackend> backend = std::make_shared<vornsim::SimBackend>();
    std::shared_ptr<vornsim::SimSensor> sensor = std::make_shared<vornsim::SimSensor>();
    std::shared_ptr<vornsim::SimCommands> commands;
    std::shared_ptr<vornconfig::Device> device;

    // Reads in the order a page depends on: setup() needs the channel count from the capabilities
    // and the user configuration record, so both must be on the Device before page() is called.
    // The steps use EXPECT because the ASSERT macros return from the function and cannot stand in
    // a constructor. fw_minor is the y of firmware 0.y, 11 unless a test asks for another.
    explicit Sensor(const Bytes& record, std::uint16_t fw_minor = 11) {
        commands = std::make_shared<vornsim::SimCommands>(three_channel_profile(record, fw_minor));
        sensor->setCommandHandler(commands);
        backend->setMaxReadWait(std::chrono::milliseconds(20));
        auto proto = std::make_shared<vornlib::VornProtocol>(
            vornsim::closedHidAdapter(backend, backend->attach(sensor)));
        // The protocol's pauses go through this function; doing nothing here keeps them from
        // costing the tests real time.
        proto->set_sleep_function([](double) {});
        device = std::make_shared<vornconfig::Device>(proto, [](const QString&, const auto&) {});
        EXPECT_TRUE(device->cmd_discover());
        EXPECT_TRUE(device->cmd_description());
        EXPECT_TRUE(device->cmd_capabilities_hash());
        EXPECT_TRUE(device->cmd_capabilities());
        EXPECT_NE(device->cmd_read_user_config(), nullptr);
    }

    /// The page of the record read, set up.
    std::unique_ptr<Userconfig_Base> page() const {
        // The record's identification selects the page class, so a version-1 record gets a
        // Userconfig_1 and a version-2 record a Userconfig_2.
        auto p = new_user_config(static_cast<int>(device->user_config()->identification()));
        EXPECT_NE(p, nullptr);
        if (p) p->setup(*device);
        return p;
    }

    /// Fills a copy of the record and writes it, as the main window does.
    template <typename Rec>
    WriteResult write(Userconfig_Base& page, const vornconfig::Password& password = {}) {
        // The copy keeps the Device's own record out of reach of fill_in. Rec must be the type of
        // the record read: the cast to a reference throws std::bad_cast otherwise. When fill_in
        // throws, the write command below it is not reached.
        auto copy = std::make_shared<Rec>(dynamic_cast<const Rec&>(*device->user_config()));
        page.fill_in(*device, *copy, password);
        return device->cmd_write_user_config(copy, {}, password);
    }

    // Unpacks the bytes the simulated sensor holds at this moment, so a test compares what arrived
    // there and not an object from the writing side.
    std::shared_ptr<DeviceConfig> stored() const {
        return DeviceConfig::unpack(commands->user_config());
    }
};

TEST(EditorRoundTrip, VersionOneUnedited) {
    Sensor s(record_1());
    auto page = s.page();
    ASSERT_EQ(page->cc().size(), 3u);
    // The label shows the cubic as k0 + k1 x + k2 x squared + k3 x cubed with every digit of each
    // number; the escapes are the multiplication dot and the superscripts 2 and 3.
    EXPECT_EQ(child<QLabel>(page->cc()[0], "coefs")->text(),
              QString::fromUtf8("<b>2.2263123989105225</b> + <b>0.6942187547683716</b>\u22C5x + "
                                "<b>0.008984374813735485</b>\u22C5x\u00B2 + "
                                "<b>0.0009765625</b>\u22C5x\u00B3"));
    // A version-1 record has its own password text, and the one passed here must not replace it:
    // the record still says "kept" below.
    ASSERT_EQ(s.write<DeviceUserConfig_1>(*page, QString("ignored")), WriteResult::Written);
    const auto stored = s.stored();
    // Both sides go through unpack and lose their dates, because fill_in stamps the time of the
    // write into the record.
    EXPECT_EQ(without_dates(*stored), without_dates(*DeviceConfig::unpack(record_1())));
    EXPECT_EQ(dynamic_cast<const DeviceUserConfig_1&>(*stored).password, "kept");
    // Dates are compared here too: after a successful write the Device's record packs to the same
    // bytes as the sensor's.
    EXPECT_EQ(s.device->user_config()->pack(), stored->pack());
}

TEST(EditorRoundTrip, VersionOneEdited) {
    Sensor s(record_1());
    auto page = s.page();
    auto* e1 = static_cast<Channelconfig_1*>(page->cc()[0]);
    retype(child<QLineEdit>(e1, "le_a0"), "0");  // now the default: left out
    retype(child<QLineEdit>(e1, "le_b2"), "0.5");
    // Return makes the line edit emit editingFinished, as it does when a user confirms the entry.
    QTest::keyClick(child<QLineEdit>(e1, "le_b2"), Qt::Key_Return);
    child<QCheckBox>(page->cc()[2], "cb_clear")->click();
    ASSERT_EQ(s.write<DeviceUserConfig_1>(*page), WriteResult::Written);

    const auto held = s.stored();
    const auto& stored = dynamic_cast<const DeviceUserConfig_1&>(*held);
    // Ticking the clear box of the third editor removes that channel's whole entry, not just its
    // texts.
    EXPECT_FALSE(stored.channel_data.contains(3));
    // Entry 5 lies beyond the three channels and has no editor, so the write must carry it through
    // unchanged.
    EXPECT_EQ(stored.channel_data.at(5).name, "beyond");
    const auto& c1 = stored.channel_data.at(1);
    using M = std::map<std::int64_t, double>;
    // Only a1 is left in the base stage, since a0 was set to its default 0. Values travel as
    // 32-bit floats; 1.25 and the 0.5 below are exact in that format, so plain equality holds.
    EXPECT_EQ(c1.conversion_factors.base, (M{{1, f32(1.25)}}));
    EXPECT_EQ(c1.conversion_factors.adjusting.at(2), 0.5);
    // A coefficient may be missing from the stored cubic, in which case its default counts. The
    // four results, k0 to k3, must equal those the editor computed.
    for (std::int64_t k = 0; k < 4; ++k) {
        const auto it = c1.res_conv_factors.find(k);
        const double got =
            it == c1.res_conv_factors.end() ? vornlib::coefficient_default(k) : it->second;
        EXPECT_EQ(got, e1->coefs()[static_cast<std::size_t>(k)]) << "k" << k;
    }
    // The label has to follow the edits as well: its text starts with the new constant term in
    // bold.
    const QString shown = child<QLabel>(e1, "coefs")->text();
    EXPECT_TRUE(shown.startsWith("<b>" + Channelconfig_Base::coefficient_text(e1->coefs()[0])));
}

TEST(EditorRoundTrip, VersionTwoUnedited) {
    Sensor s(record_2());
    auto page = s.page();
    ASSERT_EQ(s.write<DeviceUserConfig_2>(*page, QString("pw")), WriteResult::Written);
    auto want = std::dynamic_pointer_cast<DeviceUserConfig_2>(DeviceConfig::unpack(record_2()));
    want->password.clear();  // firmware 0.11 keeps no hash in the record
    EXPECT_EQ(without_dates(*s.stored()), without_dates(*want));
}

// With firmware 0.7 the version-2 record still takes the password hash. The hash is made from the
// password and the serial number, so the expected value uses the serial number the Device read.
TEST(EditorRoundTrip, VersionTwoOnFirmwareSevenStoresTheHash) {
    Sensor s(record_2(), 7);
    auto page = s.page();
    ASSERT_EQ(s.write<DeviceUserConfig_2>(*page, QString("secret")), WriteResult::Written);
    EXPECT_EQ(dynamic_cast<const DeviceUserConfig_2&>(*s.stored()).password,
              vornconfig::create_password_hash(QString("secret"), s.device->serial_nb()));
}

TEST(EditorRoundTrip, VersionTwoEdited) {
    Sensor s(record_2());
    auto page = s.page();
    QTest::mouseClick(child<QPushButton>(page->cc()[1], "but_reset"), Qt::LeftButton);
    retype(child<QLineEdit>(page->cc()[2], "le_a1"), "2.5");
    ASSERT_EQ(s.write<DeviceUserConfig_2>(*page), WriteResult::Written);
    const auto held = s.stored();
    const auto& stored = dynamic_cast<const DeviceUserConfig_2&>(*held);
    // The reset button of the second editor empties that channel, and the write then drops its
    // entry.
    EXPECT_FALSE(stored.channel_data.contains(2));
    // Version 2 keys its coefficients by name, "a1", where version 1 uses a map of numbers for
    // each stage.
    EXPECT_EQ(stored.channel_data.at(3).conversion_factors.at("a1"), 2.5);
    EXPECT_EQ(stored.channel_data.at(5).name, "beyond");
}

// Each is refused before anything reaches the sensor; the sensor keeps its
// bytes and the Device the record it read.
TEST(EditorRoundTrip, FailedWritesChangeNothing) {
    // Each row spoils one thing on a page that has been set up. Only the start of the error text
    // is compared, so a row may leave out a number at its end.
    const struct {
        const char* name;
        bool version_1;
        std::function<void(Userconfig_Base&)> edit;
        const char* message;  ///< start of the error text
    } rows[] = {
        {"a0 beyond the float range", false,
         [](Userconfig_Base& p) { retype(child<QLineEdit>(p.cc()[0], "le_a0"), "1e39"); },
         "float too large to pack with f format"},
        {"sensor name of 300 bytes", false,
         [](Userconfig_Base& p) {
             // One byte per character in UTF-8, hence 300 bytes. setText does not consult a
             // validator, so this and the other setText rows get their text into the field
             // whatever it is.
             child<QLineEdit>(&p, "le_sensorName")->setText(QString(300, QChar('n')));
         },
         ""},
        {"coefficient text that is no number", false,
         [](Userconfig_Base& p) { child<QLineEdit>(p.cc()[1], "le_a1")->setText("1,5"); },
         "channel 2: a1 is not a number: '1,5'"},
        {"resulting cubic beyond the float range", true,
         [](Userconfig_Base& p) {
             // Each of the three numbers fits a 32-bit float, but the cubic needs b2 times a1
             // squared, 1 * (1e20 * 1e20) = 1e40, and the largest such float is about 3.4e38.
             auto* e = p.cc()[0];
             child<QLineEdit>(e, "le_a1")->setText("1e20");
             child<QLineEdit>(e, "le_b2")->setText("1");
             child<QLineEdit>(e, "le_c1")->setText("1");
         },
         "channel 1: resulting cubic overflows: k2 = "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new sensor and page for each row, so no edit carries over into the next one.
        const Bytes original = r.version_1 ? record_1() : record_2();
        Sensor s(original);
        auto page = s.page();
        // Holds the record object itself, to tell later whether the Device still has the same one;
        // the packed bytes below would show a change made inside it.
        const auto held = s.device->user_config();
        const Bytes held_bytes = held->pack();
        r.edit(*page);
        const std::string error = error_of([&] {
            // The record type is a template argument and must be known at compile time, hence a
            // branch and not a value from the table.
            if (r.version_1)
                s.write<DeviceUserConfig_1>(*page);
            else
                s.write<DeviceUserConfig_2>(*page);
        });
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test. The name row has no text to match, so for it the two checks below are what
        // demand an error.
        EXPECT_EQ(error.rfind(r.message, 0), 0u) << error;
        EXPECT_NE(error, "no error");
        EXPECT_NE(error, "");
        EXPECT_EQ(s.commands->user_config(), original);
        // Compares pointers: the Device must keep the very record it read, not an equal
        // replacement.
        EXPECT_EQ(s.device->user_config(), held);
        EXPECT_EQ(held->pack(), held_bytes);
    }
}

}  // namespace
