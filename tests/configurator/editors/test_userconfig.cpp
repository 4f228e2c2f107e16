// The editor pages against a fake sensor: the factory, the form, setup and
// fill_in of both versions, the password rule and the all-or-nothing fill.
#include <QCheckBox>
#include <QDir>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTranslator>
#include <QVBoxLayout>

#include "configurator/channelconfig_1.h"
#include "configurator/channelconfig_2.h"
#include "configurator/lightstyle.h"
#include "editors_test.h"
#include "records.h"

using editors_test::child;
using editors_test::error_of;
using editors_test::FakeDevice;
using editors_test::three_channel_sensor;
using editors_test::type;
using vornlib::Bytes;
using vornlib::DeviceUserConfig_1;
using vornlib::DeviceUserConfig_2;

namespace {

// Two hex digits make one byte, so the 20-digit hashes in the password table become 10 bytes, the
// length of the password in record_2().
Bytes from_hex(const char* text) {
    const QByteArray b = QByteArray::fromHex(text);
    return Bytes(b.begin(), b.end());
}

// Entries for channels 1 and 3 only: on a three-channel sensor the gap at 2 exercises the fallback
// to the capabilities' texts, and channel 3 without a short name exercises it for a single field.
std::shared_ptr<DeviceUserConfig_2> record_2() {
    auto r = std::make_shared<DeviceUserConfig_2>();
    r->name = "Lab sensor";
    r->user = "ana";
    r->description = "bench 3";
    // A filler that no expected result equals, so a test can tell whether fill_in replaced the
    // password or left it alone.
    r->password = Bytes(10, 0xAB);
    DeviceUserConfig_2::ChannelConfig c1;
    c1.active = true;
    c1.short_ = "Ta";
    c1.name = "Air";
    c1.unit = "K";
    // The 32-bit float nearest to -273.15, written as a double; it therefore survives packing
    // without a change.
    c1.conversion_factors["a0"] = -273.1499938964844;
    r->channel_data[1] = c1;
    DeviceUserConfig_2::ChannelConfig c3;
    c3.name = "Pressure 2";
    c3.display_accuracy = vornlib::DisplayAccuracy(1, 1);
    r->channel_data[3] = c3;
    return r;
}

// The version-1 counterpart, again with a gap at channel 2. Channel 1 has a name but no short
// name, channel 3 a short name but no name.
std::shared_ptr<DeviceUserConfig_1> record_1() {
    auto r = std::make_shared<DeviceUserConfig_1>();
    r->name = "Old sensor";
    r->adjusting_user = "bo";
    r->password = "kept";
    r->description = "shelf";
    DeviceUserConfig_1::ChannelConfig c1;
    c1.active = true;
    c1.name = "Air";
    c1.conversion_factors.base = {{1, 2.0}};
    // Agrees with the base stage above: with a1 = 2 and the other stages at their defaults the
    // resulting cubic is 2x.
    c1.res_conv_factors = {{1, 2.0}};
    r->channel_data[1] = c1;
    DeviceUserConfig_1::ChannelConfig c3;
    c3.short_ = "P2";
    r->channel_data[3] = c3;
    return r;
}

// n is the channel number, counted from 1, while cc() counts from 0. at() throws for a channel
// without an editor, but the cast is unchecked: Editor must be the class that belongs to the
// page's version.
template <typename Editor>
Editor* editor(const Userconfig_Base& page, int n) {
    return static_cast<Editor*>(page.cc().at(static_cast<std::size_t>(n) - 1));
}

// Takes the record by value, so the dates are blanked in a copy and the caller's record keeps
// them. Used where two records should agree in everything but the time of writing.
Bytes packed_without_dates(DeviceUserConfig_1 r) {
    r.change_date = {};
    r.adjusting_date = {};
    return r.pack();
}

// --- Factory and form ------------------------------------------------------------

TEST(NewUserConfig, PageByIdentification) {
    auto p1 = new_user_config(1);
    auto p2 = new_user_config(2);
    ASSERT_NE(dynamic_cast<Userconfig_1*>(p1.get()), nullptr);
    ASSERT_NE(dynamic_cast<Userconfig_2*>(p2.get()), nullptr);
    // Without a Qt parent the returned smart pointer is the page's only owner.
    EXPECT_EQ(p1->parent(), nullptr);
    // An identification without a page gives a null pointer, not an exception, so callers have to
    // test the result.
    EXPECT_EQ(new_user_config(101), nullptr);
    EXPECT_EQ(new_user_config(0), nullptr);
}

TEST(UserconfigForm, FreshPage) {
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        auto page = new_user_config(id);
        // Both versions carry this object name; what tells the pages apart is their class.
        EXPECT_EQ(page->objectName(), "Userconfig_1");
        EXPECT_EQ(page->windowTitle(), "Form");
        EXPECT_TRUE(page->cc().empty());
        auto* editors = child<QVBoxLayout>(page.get(), "verticalLayout_2");
        // A new page has no channel editors; they come with setup(), once the number of channels
        // is known.
        EXPECT_EQ(editors->count(), 0);
        // Keeps the editors together at the top when the page is taller than they need, instead of
        // spreading them over its height.
        EXPECT_EQ(editors->alignment(), Qt::AlignTop);
        EXPECT_EQ(child<QLineEdit>(page.get(), "le_sensorName")->placeholderText(), "Sensor Name");
        EXPECT_EQ(child<QLineEdit>(page.get(), "le_user")->placeholderText(), "");
        EXPECT_EQ(child<QLineEdit>(page.get(), "le_description")->placeholderText(), "");
        EXPECT_EQ(page->sensor_name() + page->user() + page->description(), "");
        auto* form = child<QFormLayout>(page.get(), "formLayout");
        // Rows count from 0, so this is the label of the second row.
        EXPECT_EQ(qobject_cast<QLabel*>(form->itemAt(1, QFormLayout::LabelRole)->widget())->text(),
                  "User");
        EXPECT_TRUE(child<QScrollArea>(page.get(), "scrollArea")->widgetResizable());
    }
}

TEST(UserconfigForm, GermanCatalogue) {
    QTranslator de;
    ASSERT_TRUE(de.load(":/i18n/de.qm"));
    // Must be in place before the page is built, because the labels fetch their texts during
    // construction.
    QCoreApplication::installTranslator(&de);
    auto page = new_user_config(2);
    // The page keeps the texts it has already fetched. Taking the translator out at once leaves
    // the application in English for the tests that follow.
    QCoreApplication::removeTranslator(&de);
    EXPECT_EQ(child<QLabel>(page.get(), "label")->text(), "Name");
    EXPECT_EQ(child<QLabel>(page.get(), "label_3")->text(), "Benutzer");
    EXPECT_EQ(child<QLabel>(page.get(), "label_2")->text(), "Beschreibung");
    // The placeholder stays English under the German translator, unlike the three labels above.
    EXPECT_EQ(child<QLineEdit>(page.get(), "le_sensorName")->placeholderText(), "Sensor Name");
}

// --- setup -------------------------------------------------------------------

TEST(UserconfigSetup, ThreeChannelsWithEntriesOneAndThree) {
    auto rec = record_2();
    // An entry beyond the sensor's three channels; it must not produce a fourth editor.
    rec->channel_data[5] = DeviceUserConfig_2::ChannelConfig{};
    FakeDevice d = three_channel_sensor(rec);
    Userconfig_2 page;
    page.setup(d);
    // An ASSERT, since the lines below index into the list and would run past its end if editors
    // were missing.
    ASSERT_EQ(page.cc().size(), 3u);
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(child<QLabel>(page.cc()[n - 1], "le_channel")->text(), QString::number(n));
    EXPECT_EQ(page.sensor_name(), "Lab sensor");
    EXPECT_EQ(page.user(), "ana");
    EXPECT_EQ(page.description(), "bench 3");
    // Channel 1: its record over the capabilities' texts.
    auto* e1 = editor<Channelconfig_2>(page, 1);
    EXPECT_EQ(e1->short_name(), "Ta");
    EXPECT_EQ(e1->short_name_ph(), "T");
    EXPECT_EQ(e1->unit(), "K");
    EXPECT_EQ(e1->unit_ph(), QString::fromUtf8("°C"));
    EXPECT_EQ(e1->a0(), -273.1499938964844);
    EXPECT_TRUE(e1->active());
    // Channel 2: no entry, the capabilities' texts as texts and placeholders.
    auto* e2 = editor<Channelconfig_2>(page, 2);
    EXPECT_EQ(e2->short_name(), "RH");
    EXPECT_EQ(e2->name(), "Humidity");
    EXPECT_EQ(e2->name_ph(), "Humidity");
    EXPECT_EQ(e2->unit(), "%");
    // A coefficient without a value in the record leaves its field blank; the default is not
    // written out as a number.
    EXPECT_EQ(child<QLineEdit>(e2, "le_a0")->text(), "");
    // Channel 3: an empty short name in the record leaves the capabilities' one.
    auto* e3 = editor<Channelconfig_2>(page, 3);
    EXPECT_EQ(e3->short_name(), "P");
    EXPECT_EQ(e3->name(), "Pressure 2");
    EXPECT_EQ(e3->disp_mode(), 1);
    // Stacked from the top, in channel order.
    page.resize(600, 900);
    // Layouts hand out the final positions once the page is shown and its events have run; the y
    // values compared below mean nothing before that.
    page.show();
    QApplication::processEvents();
    EXPECT_LT(e1->y(), e2->y());
    EXPECT_LT(e2->y(), e3->y());
    // y() is relative to the parent widget, so the order checked above holds only among children
    // of the same container.
    EXPECT_EQ(e1->parentWidget(), page.findChild<QWidget*>("scrollAreaWidgetContents"));
}

TEST(UserconfigSetup, VersionOneShowsAdjustingUser) {
    FakeDevice d = three_channel_sensor(record_1());
    Userconfig_1 page;
    page.setup(d);
    // A version-1 page fills its user field from adjusting_user.
    EXPECT_EQ(page.user(), "bo");
    EXPECT_EQ(page.description(), "shelf");
    auto* e1 = editor<Channelconfig_1>(page, 1);
    EXPECT_EQ(e1->short_name(), "T");  // the capabilities' text: the record's is empty
    EXPECT_EQ(e1->name(), "Air");
    // A whole number is shown with its decimal part: 2 becomes "2.0".
    EXPECT_EQ(child<QLineEdit>(e1, "le_a1")->text(), "2.0");
    EXPECT_EQ(child<QLineEdit>(e1, "le_a0")->text(), "");
    EXPECT_EQ(editor<Channelconfig_1>(page, 3)->short_name(), "P2");
}

TEST(UserconfigSetup, ChannelsTheCapabilitiesDoNotDescribe) {
    FakeDevice d = three_channel_sensor(record_2());
    // The channel count is a separate value and stays at three, so the page still makes three
    // editors. Only the texts behind channels 2 and 3 are gone, and what the record itself says
    // must still appear.
    d.caps.resize(1);  // channels 2 and 3 unnamed
    Userconfig_2 page;
    page.setup(d);
    EXPECT_EQ(editor<Channelconfig_2>(page, 2)->name(), "");
    EXPECT_EQ(editor<Channelconfig_2>(page, 2)->short_name_ph(), "");
    EXPECT_EQ(editor<Channelconfig_2>(page, 3)->name(), "Pressure 2");
}

TEST(UserconfigSetup, RefusesWhatItCannotShow) {
    // The change is applied to a sensor that would otherwise suit the page, so each message has a
    // single cause.
    const struct {
        const char* name;
        int page;
        std::function<void(FakeDevice&)> change;
        const char* message;
    } rows[] = {
        {"no channel count", 2, [](FakeDevice& d) { d.channels.reset(); },
         "the sensor's number of channels is not known (no capabilities read)"},
        {"no record", 2, [](FakeDevice& d) { d.record.reset(); },
         "no user configuration has been read from the sensor"},
        {"version 1 on the version-2 page", 2, [](FakeDevice& d) { d.record = record_1(); },
         "a version-2 page cannot show a version-1 record"},
        {"version 2 on the version-1 page", 1, [](FakeDevice& d) { d.record = record_2(); },
         "a version-1 page cannot show a version-2 record"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The cast gives both branches one type; shared pointers to two different record classes
        // have no common type for the conditional operator.
        FakeDevice d = three_channel_sensor(
            r.page == 1 ? std::shared_ptr<vornlib::DeviceConfig>(record_1()) : record_2());
        r.change(d);
        auto page = new_user_config(r.page);
        // Pins the exception type as well as the whole message.
        EXPECT_EQ(error_of<vornconfig::EditorError>([&] { page->setup(d); }), r.message);
        // The checks come before anything is shown: after a refusal the page has no editors and no
        // texts.
        EXPECT_TRUE(page->cc().empty());
        EXPECT_EQ(page->sensor_name(), "");
    }
}

// Walks the count through 2, 4, 1 and 0. Editors are added when the count grows but not destroyed
// when it falls: the surplus ones are hidden and stay in cc(), so the size of cc() does not tell
// how many channels are in use.
TEST(UserconfigSetup, MakesAndHidesEditors) {
    Userconfig_2 page;
    page._set_nb_of_channel_configs(2);
    // isHidden() and not isVisible(): the page has not been shown, so no child is visible yet,
    // whereas isHidden() reports only what was hidden explicitly.
    for (auto* e : page.cc()) EXPECT_FALSE(e->isHidden());
    page._set_nb_of_channel_configs(4);
    ASSERT_EQ(page.cc().size(), 4u);
    EXPECT_EQ(child<QLabel>(page.cc()[3], "le_channel")->text(), "4");
    page._set_nb_of_channel_configs(1);
    ASSERT_EQ(page.cc().size(), 4u);
    EXPECT_FALSE(page.cc()[0]->isHidden());
    for (int k = 1; k < 4; ++k) EXPECT_TRUE(page.cc()[k]->isHidden()) << k;
    page._set_nb_of_channel_configs(0);
    for (auto* e : page.cc()) EXPECT_TRUE(e->isHidden());
}

// A stored version-1 record whose cubic overflows: the page still shows every
// channel, the overflow goes to standard error, and the Write refuses it.
TEST(UserconfigSetup, OverflowingCubicOfAStoredChannel) {
    auto rec = record_1();
    // The float nearest to 1e20 is about 1.00000002004e20. Its square is the
    // 1.0000000400817551e+40 in the message, which is why the text does not show a round 1e+40.
    rec->channel_data[1].conversion_factors.base[1] = static_cast<double>(1e20f);
    rec->channel_data[1].conversion_factors.adjusting[2] = 1.0;  // k2 = 1e40
    FakeDevice d = three_channel_sensor(rec);
    Userconfig_1 page;
    // The capture has to enclose setup(), which reports the overflow on standard error and does
    // not throw.
    testing::internal::CaptureStderr();
    page.setup(d);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "channel 1: resulting cubic overflows: k2 = 1.0000000400817551e+40 is beyond the "
              "range of a 32-bit float\n");
    EXPECT_EQ(editor<Channelconfig_1>(page, 3)->short_name(), "P2");  // went on
    // The coefficients as entered stay visible even though no cubic can be formed from them, so a
    // user can correct them.
    EXPECT_EQ(child<QLineEdit>(page.cc()[0], "le_b2")->text(), "1.0");

    DeviceUserConfig_1 target = *rec;
    const Bytes before = packed_without_dates(target);
    // The same text as above without the line break: what setup() merely reports is an exception
    // in fill_in().
    EXPECT_EQ(error_of<vornconfig::EditorError>([&] { page.fill_in(d, target, {}); }),
              "channel 1: resulting cubic overflows: k2 = 1.0000000400817551e+40 is beyond the "
              "range of a 32-bit float");
    EXPECT_EQ(packed_without_dates(target), before);
    // The comparison above blanks the dates, so the change date needs a check of its own: a
    // refused fill must not stamp it.
    EXPECT_EQ(target.change_date, rec->change_date);
}

// --- fill_in -----------------------------------------------------------------

TEST(UserconfigFillIn, VersionTwoCopiesThePage) {
    auto rec = record_2();
    rec->channel_data[5] = DeviceUserConfig_2::ChannelConfig{};
    rec->channel_data[5].name = "beyond";
    FakeDevice d = three_channel_sensor(rec);
    Userconfig_2 page;
    page.setup(d);
    // Spaces at either end belong to the name; fill_in takes the text over untrimmed.
    editors_test::retype(child<QLineEdit>(&page, "le_sensorName"), "  Renamed ");
    editors_test::retype(child<QLineEdit>(&page, "le_user"), "cy");
    editors_test::retype(child<QLineEdit>(&page, "le_description"), "moved");
    QTest::mouseClick(child<QPushButton>(page.cc()[2], "but_reset"), Qt::LeftButton);

    // rec is the record the fake device holds, and target a separate copy of it. The last checks
    // of this test rely on the two being distinct objects.
    DeviceUserConfig_2 target = *rec;
    // Taken before the fill, so the stamped date cannot be earlier. The comparison allows equality
    // because both readings may fall into the same microsecond.
    const auto t0 = vornlib::DateTime::now_utc();
    page.fill_in(d, target, {});
    EXPECT_EQ(target.name, "  Renamed ");
    EXPECT_EQ(target.user, "cy");
    EXPECT_EQ(target.description, "moved");
    EXPECT_GE(target.change_date.unix_micros(), t0.unix_micros());
    // The copy started with ten bytes of 0xAB, so an empty password shows that fill_in cleared it.
    EXPECT_EQ(target.password, Bytes{});  // firmware 0.11
    ASSERT_TRUE(target.channel_data.contains(1));
    EXPECT_EQ(target.channel_data.at(1).short_, "Ta");
    // Channel 2 had no entry: it gets one, from the capabilities' texts.
    ASSERT_TRUE(target.channel_data.contains(2));
    EXPECT_EQ(target.channel_data.at(2).name, "Humidity");
    EXPECT_FALSE(target.channel_data.contains(3));  // reset: removed
    // Channels without an editor are passed over by fill_in, so an entry at 5 is neither changed
    // nor removed.
    EXPECT_EQ(target.channel_data.at(5).name, "beyond");
    // The device's own record is not touched: the caller sends the copy.
    EXPECT_EQ(rec->name, "Lab sensor");
    EXPECT_TRUE(rec->channel_data.contains(3));
}

TEST(UserconfigFillIn, IntoTheDevicesOwnRecordAndTwice) {
    auto rec = record_2();
    FakeDevice d = three_channel_sensor(rec);
    Userconfig_2 page;
    page.setup(d);
    // Without a target, fill_in works on the record the device holds, which is the object rec
    // points to.
    page.fill_in(d);
    // Channel 2 had no entry until this fill. The second fill below therefore updates an entry
    // where the first one had to create it.
    EXPECT_EQ(rec->channel_data.at(2).short_, "RH");
    const auto first = rec->change_date;
    editor<Channelconfig_2>(page, 2)->set_name(QString("Dew"));
    page.fill_in(d);
    EXPECT_EQ(rec->channel_data.at(2).name, "Dew");
    EXPECT_GE(rec->change_date.unix_micros(), first.unix_micros());
}

// An Active channel whose texts came empty: an unedited Write keeps it.
TEST(UserconfigFillIn, ActiveChannelWithEmptyTextsIsKept) {
    auto rec = std::make_shared<DeviceUserConfig_2>();
    DeviceUserConfig_2::ChannelConfig c;
    c.active = true;
    rec->channel_data[1] = c;
    FakeDevice d = three_channel_sensor(rec);
    // Without the capabilities there are no texts to fall back on, so channel 1 has nothing but
    // its Active mark to keep it in the record, and channel 2 has nothing at all.
    d.caps.clear();
    Userconfig_2 page;
    page.setup(d);
    DeviceUserConfig_2 target = *rec;
    page.fill_in(d, target, {});
    ASSERT_TRUE(target.channel_data.contains(1));
    EXPECT_TRUE(target.channel_data.at(1).active);
    EXPECT_FALSE(target.channel_data.contains(2));  // clear: nothing to store
}

// Firmware up to and including 0.7 stores the hash. Versions compare part by part as numbers:
// 0.6.9 is below 0.7 because 6 < 7 decides before the 9 is looked at, while 0.7.1 is already above
// it and stores no hash.
TEST(UserconfigFillIn, VersionTwoPasswordByFirmware) {
    const struct {
        const char* firmware;
        vornconfig::Password password;
        const char* stored;
    } rows[] = {
        {"0.7", "secret", "c28570c03d8a81d734f0"},
        {"0.6.9", "secret", "c28570c03d8a81d734f0"},
        {"0", "secret", "c28570c03d8a81d734f0"},
        {"0.7", std::nullopt, ""},
        {"0.7", "", ""},
        {"0.7.1", "secret", ""},
        {"0.8", "secret", ""},
        {"1.0", "secret", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.firmware);
        auto rec = record_2();
        FakeDevice d = three_channel_sensor(rec);
        d.firmware = r.firmware;
        // The hash depends on the serial number too, so it is fixed here to match the hashes in
        // the table; another value would need other hashes.
        d.serial = 12345678;
        Userconfig_2 page;
        page.setup(d);
        DeviceUserConfig_2 target = *rec;
        page.fill_in(d, target, r.password);
        // Every row starts from the ten filler bytes of record_2(), so the old password is seen to
        // go even where no new one is given.
        EXPECT_EQ(target.password, from_hex(r.stored));
    }
}

TEST(UserconfigFillIn, VersionOneKeepsThePasswordAndWritesTheDates) {
    auto rec = record_1();
    FakeDevice d = three_channel_sensor(rec);
    Userconfig_1 page;
    page.setup(d);
    editors_test::retype(child<QLineEdit>(&page, "le_user"), "dee");
    editors_test::retype(child<QLineEdit>(&page, "le_description"), "new shelf");
    child<QCheckBox>(page.cc()[2], "cb_clear")->click();
    DeviceUserConfig_1 target = *rec;
    const auto t0 = vornlib::DateTime::now_utc();
    // The password given here has no effect on a version-1 record; the one already in it stays.
    page.fill_in(d, target, QString("plain"));
    EXPECT_EQ(target.password, "kept");
    EXPECT_EQ(target.adjusting_user, "dee");
    EXPECT_EQ(target.description, "new shelf");
    EXPECT_GE(target.change_date.unix_micros(), t0.unix_micros());
    EXPECT_GE(target.adjusting_date.unix_micros(),
              target.change_date.unix_micros());  // read after the channels
    EXPECT_FALSE(target.channel_data.contains(3));
    ASSERT_TRUE(target.channel_data.contains(2));
    using M = std::map<std::int64_t, double>;
    // All four coefficients are written, zeros included, although the record came with only the
    // entry for k1. The result is 0 + 2x + 0 + 0.
    EXPECT_EQ(target.channel_data.at(1).res_conv_factors,
              (M{{0, 0.0}, {1, 2.0}, {2, 0.0}, {3, 0.0}}));
    // A cleared channel without an entry stays without one.
    DeviceUserConfig_1 again = target;
    // The clear box is still ticked while entry 3 is already gone, so removing a missing entry
    // must be harmless and must not create one.
    page.fill_in(d, again, {});
    EXPECT_FALSE(again.channel_data.contains(3));
}

// A failure on the way leaves the record as it was: no half-filled record
// can be sent.
TEST(UserconfigFillIn, AllOrNothing) {
    const struct {
        const char* name;
        // Receives the device as well as the page, because one row breaks the firmware version and
        // not a field.
        std::function<void(Userconfig_2&, FakeDevice&)> spoil;
        const char* message;
    } rows[] = {
        {"a0 with a decimal comma",
         [](Userconfig_2& p, FakeDevice&) { child<QLineEdit>(p.cc()[1], "le_a0")->setText("2,5"); },
         "channel 2: a0 is not a number: '2,5'"},
        {"a1 a lone point",
         [](Userconfig_2& p, FakeDevice&) { child<QLineEdit>(p.cc()[2], "le_a1")->setText("."); },
         "channel 3: a1 is not a number: '.'"},
        {"firmware version unreadable", [](Userconfig_2&, FakeDevice& d) { d.firmware = "0.x"; },
         "invalid version part: 'x'"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto rec = record_2();
        FakeDevice d = three_channel_sensor(rec);
        Userconfig_2 page;
        page.setup(d);
        // A valid edit made first. Were the record filled field by field as the page is read, this
        // name would be in the target by the time the bad value is met.
        editors_test::retype(child<QLineEdit>(&page, "le_sensorName"), "changed");
        r.spoil(page, d);
        DeviceUserConfig_2 target = *rec;
        const Bytes before = target.pack();
        // No exception type is named here, unlike in the setup tests; the message alone is
        // compared.
        EXPECT_EQ(error_of([&] { page.fill_in(d, target, "pw"); }), r.message);
        // The dates are deliberately left in this comparison, so a date stamped before the failure
        // would show as well.
        EXPECT_EQ(target.pack(), before);
        EXPECT_EQ(target.name, "Lab sensor");
    }
}

TEST(UserconfigFillIn, RefusesARecordOfTheOtherVersion) {
    FakeDevice d = three_channel_sensor(record_2());
    Userconfig_2 page;
    page.setup(d);
    DeviceUserConfig_1 other;
    // The page accepts only a record of its own version as a target, even when the device holds a
    // matching one.
    EXPECT_THROW(page.fill_in(d, other, {}), vornconfig::EditorError);
    // A copy of the device: resetting its record pointer leaves d with its record. With no record
    // there is nothing for the short form of fill_in to write into.
    FakeDevice none = d;
    none.record.reset();
    EXPECT_THROW(page.fill_in(none), vornconfig::EditorError);
}

// --- Layout ------------------------------------------------------------------

// A version-1 record of `channels` channels whose coefficients are 32-bit
// floats that no short decimal gives (0.1, 1.8, ...): each field shows every
// digit of the double ("0.10000000149011612"), and every number of the cubic
// has the longest text such a float can have (sign, "0.000", 17 digits:
// "-0.00025676508084870875").
std::shared_ptr<DeviceUserConfig_1> long_numbers_record(int channels) {
    using editors_test::f32;
    auto r = std::make_shared<DeviceUserConfig_1>();
    r->name = "Field sensor";
    r->adjusting_user = "cy";
    for (int n = 1; n <= channels; ++n) {
        DeviceUserConfig_1::ChannelConfig c;
        c.active = n % 2 == 1;
        c.display_accuracy = vornlib::DisplayAccuracy(3, 1);
        // The three maps are the stages behind the a, b and c fields. They give values to a0, a1,
        // b0 to b3, c0 and c1, the eight fields the layout test examines; the other fields stay
        // blank. f32 rounds to a 32-bit float and so produces the long decimal text.
        c.conversion_factors =
            vornlib::ConversionFactors({{0, f32(0.1 * n + 0.01)}, {1, f32(1.1)}},
                                       {{0, f32(0.3)}, {1, f32(1.7)}, {2, f32(0.9)}, {3, f32(1.3)}},
                                       {{0, f32(-0.0001)}, {1, f32(-0.00012)}});
        r->channel_data[n] = c;
    }
    return r;
}

// The width the main window's editor frame gives a page at the window's own
// size (570 wide).
constexpr int kPageWidth = 550;

// The version-1 page of the record above for a sensor of `channels`
// channels, its texts in German when `german`, styled as the program styles
// its windows and shown at the main window's width.
std::unique_ptr<Userconfig_1> long_numbers_page(int channels, bool german) {
    FakeDevice d;
    d.record = long_numbers_record(channels);
    d.channels = channels;
    for (int n = 1; n <= channels; ++n) {
        const std::string k = std::to_string(n);
        // The unit is split in two because a hex escape takes in every hex digit that follows:
        // written in one piece, the C would become part of the escape for the second byte of the
        // degree sign.
        d.caps.push_back({"T" + k, "Temperature " + k,
                          "\xC2\xB0"
                          "C"});
    }
    QTranslator de;
    if (german) {
        EXPECT_TRUE(de.load(":/i18n/de.qm"));
        // Installed before the page is made and removed only after setup(), since the channel
        // editors are created there and fetch their texts too.
        QCoreApplication::installTranslator(&de);
    }
    auto page = std::make_unique<Userconfig_1>();
    page->setup(d);
    QCoreApplication::removeTranslator(&de);
    // Applied before the page is shown and measured, because a style sheet can change padding and
    // fonts and with them the widths under test.
    page->setStyleSheet(vornconfig::light_style_sheet());
    page->resize(kPageWidth, 760);
    page->show();
    // EXPECT, since an ASSERT returns without a value and cannot be used in a function that
    // returns the page.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    (void)page->grab();  // lays out and paints every field
    return page;
}

// Every editor fits the scroll area's width (no horizontal scroll bar; the
// header's boxes, the display controls, the last coefficient fields and the
// cubic inside the viewport, the cubic wrapped at full height), at any
// channel count and in both languages; every coefficient field shows its
// text from the start.
TEST(UserconfigLayout, VersionOneEditorsWithinTheScrollArea) {
    for (const bool german : {false, true}) {
        // A longer stack of editors can bring up the vertical scroll bar, which takes width from
        // the viewport; the limits below are therefore read from the viewport and not from the
        // page.
        for (const int channels : {1, 3, 8}) {
            SCOPED_TRACE((german ? "de, " : "en, ") + std::to_string(channels) + " channels");
            const std::unique_ptr<Userconfig_1> page = long_numbers_page(channels, german);
            auto* area = child<QScrollArea>(page.get(), "scrollArea");
            const QWidget* viewport = area->viewport();
            EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
            EXPECT_LE(area->widget()->width(), viewport->width());
            for (Channelconfig_Base* e : page->cc()) {
                SCOPED_TRACE(child<QLabel>(e, "le_channel")->text().toStdString());
                // An editor cannot shrink below this width, so a larger minimum would push the
                // content past the right edge.
                EXPECT_LE(e->minimumSizeHint().width(), viewport->width());
                for (const char* name : {"cb_clear", "cb_active", "cb_disp_mode", "sp_disp_digits",
                                         "le_b3", "le_a3", "le_c3", "coefs"}) {
                    const QWidget* w = child<QWidget>(e, name);
                    // Turns the position inside nested widgets into viewport coordinates, so that
                    // every control can be held against the same two edges.
                    const QRect r(w->mapTo(viewport, QPoint(0, 0)), w->size());
                    EXPECT_GE(r.left(), 0) << name;
                    // QRect::right() is the last column inside the rectangle, left + width - 1. In
                    // a viewport 500 wide a control may thus reach column 499.
                    EXPECT_LE(r.right(), viewport->width() - 1) << name;
                }
                auto* cubic = child<QLabel>(e, "coefs");
                // The height a wrapped label needs depends on its width; with less than this, the
                // last lines of the cubic would be cut off.
                EXPECT_GE(cubic->height(), cubic->heightForWidth(cubic->width()));
                for (const char* f :
                     {"le_a0", "le_a1", "le_b0", "le_b1", "le_b2", "le_b3", "le_c0", "le_c1"}) {
                    auto* field = child<QLineEdit>(e, f);
                    // Guards the case itself: a text that fits its field can never be scrolled,
                    // and the cursor checks below would pass without proving anything.
                    ASSERT_GT(field->fontMetrics().horizontalAdvance(field->text()), field->width())
                        << f << ": the case needs a text wider than its field";
                    // The text is not scrolled: the cursor stands at the
                    // field's left edge, before the first digit.
                    EXPECT_EQ(field->cursorPosition(), 0) << f;
                    // The cursor rectangle is in the field's own coordinates. Position 0 would lie
                    // far to the left if the text were scrolled to its end, so both the position
                    // and the place are checked; a quarter of the width leaves room for frame and
                    // padding.
                    EXPECT_LT(field->inputMethodQuery(Qt::ImCursorRectangle).toRect().left(),
                              field->width() / 4)
                        << f;
                }
            }
        }
    }
}

// --- Screenshots (under Xvfb; see CMakeLists.txt) --------------------------------

TEST(Screenshot, BothPages) {
    // The pictures are made only when a target directory is given; an ordinary run reports the
    // test as skipped.
    const QByteArray dir = qgetenv("VORN_SCREENSHOT_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "VORN_SCREENSHOT_DIR not set";
    // The pictures are meant to come from a real X11 display; another platform plugin can render
    // fonts and sizes differently.
    EXPECT_EQ(QGuiApplication::platformName(), "xcb");
    // Creates missing parent directories too and succeeds when the directory is already there.
    QDir().mkpath(QString::fromLocal8Bit(dir));
    for (int id : {1, 2}) {
        FakeDevice d = three_channel_sensor(
            id == 1 ? std::shared_ptr<vornlib::DeviceConfig>(record_1()) : record_2());
        auto page = new_user_config(id);
        page->setup(d);
        // Channel 2 has no entry in the record, so this puts a coefficient other than the default,
        // and a negative one, into the picture.
        if (id == 1) editor<Channelconfig_1>(*page, 2)->set_c1(-1.0);
        page->resize(623, 760);
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        // Lets events that are still queued run after the window is exposed, so the grab shows the
        // settled page.
        QTest::qWait(50);
        const QString file =
            QDir(QString::fromLocal8Bit(dir)).filePath(QString("userconfig_%1.png").arg(id));
        // save() takes the image format from the file's suffix and returns false when the file
        // cannot be written.
        EXPECT_TRUE(page->grab().save(file)) << file.toStdString();
    }
}

// The version-1 page of long numbers as the main window shows it, in both
// languages: nothing cut off on the right, the cubic wrapped, every field
// from its start.
TEST(Screenshot, VersionOneLongNumbers) {
    const QByteArray dir = qgetenv("VORN_SCREENSHOT_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "VORN_SCREENSHOT_DIR not set";
    QDir().mkpath(QString::fromLocal8Bit(dir));
    for (const bool german : {false, true}) {
        // Already styled, sized and shown by the helper, and holding its German texts although the
        // translator has been removed again.
        const std::unique_ptr<Userconfig_1> page = long_numbers_page(3, german);
        QTest::qWait(50);
        // The language is part of the name, so the second picture does not overwrite the first.
        const QString file =
            QDir(QString::fromLocal8Bit(dir))
                .filePath(QString("userconfig_1_long_numbers_%1.png").arg(german ? "de" : "en"));
        EXPECT_TRUE(page->grab().save(file)) << file.toStdString();
    }
}

}  // namespace
