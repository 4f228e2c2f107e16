// The editor pages in the real main window, for both record versions: a
// Read shows the page of the stored record, the user's edits and a Write
// change the sensor's stored record as expected (and nothing else but the
// dates), and the next Read shows the edits.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "configurator/channelconfig.h"
#include "configurator/channelconfig_1.h"
#include "configurator/userconfig.h"
#include "rig.h"
#include "tests/configurator/editors/editors_test.h"
#include "tests/configurator/editors/records.h"

namespace mwtest {
namespace {

using editors_test::child;
using editors_test::retype;
using editors_test::three_channel_profile;
using editors_test::without_dates;
using vornlib::DeviceConfig;
using vornlib::DeviceUserConfig_1;
using vornlib::DeviceUserConfig_2;

// Each test runs one round: plug a sensor with a known packed record, read_page(), edit through
// the widgets, write(), then compare the stored record with the original changed by hand in the
// same way. A second read_page() shows whether the edits come back from the sensor. The helpers
// expect a three-channel sensor, and channel numbers start at 1 as in the records.
class EditorPages : public MainWindowTest {
  public:
    /// Presses Read: the page of type `Page` is shown in the editor frame.
    template <typename Page>
    Page* read_page() {
        read();
        EXPECT_EQ(status(), "Reading configuration succeeded");
        // The cast checks the page type as well: a page for the other record version gives null
        // here, which callers must test before they go on.
        auto* page = dynamic_cast<Page*>(w->config_ui.get());
        EXPECT_NE(page, nullptr) << "no page of the record's version";
        if (!page) return nullptr;
        // Placed in the shown frame, it shows at the next turn of the event loop.
        EXPECT_TRUE(QTest::qWaitFor([page] { return page->isVisible(); }, 1000));
        EXPECT_TRUE(w->ui->config->isAncestorOf(page));
        // Three editors are expected whatever channels the record holds, so a channel missing from
        // the record still has one.
        EXPECT_EQ(page->cc().size(), 3u);
        EXPECT_EQ(buttons(), (std::vector<bool>{true, true, true, true, true}));
        return page;
    }

    void write() {
        click(w->ui->but_write);
        EXPECT_EQ(status(), "Writing configuration succeeded");
    }

    template <typename Rec>
    static Rec stored_as(const Sensor& s) {
        // A record of another version makes the reference cast throw, which fails the test. The
        // result is returned by value and does not depend on the unpacked object.
        return dynamic_cast<const Rec&>(*DeviceConfig::unpack(s.commands->user_config()));
    }

    static QLineEdit* field(const Userconfig_Base& page, int channel, const char* name) {
        // Channel 1 is editor 0, so field(page, 3, ...) looks in cc().at(2).
        return child<QLineEdit>(page.cc().at(static_cast<std::size_t>(channel) - 1), name);
    }
};

QString coefs_label(const Userconfig_Base& page, int channel) {
    return child<QLabel>(page.cc().at(static_cast<std::size_t>(channel) - 1), "coefs")->text();
}

TEST_F(EditorPages, VersionOneReadEditWriteRead) {
    make_window();
    const vornlib::Bytes original = editors_test::record_1();
    Sensor s = plug(three_channel_profile(original));
    auto* page = read_page<Userconfig_1>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->sensor_name(), "Old sensor");
    EXPECT_EQ(page->user(), "bo");
    EXPECT_EQ(page->description(), "shelf");
    // Channel 3 starts with the record's own unit, "Pa". After it is cleared, the last lines of
    // the test expect "hPa" instead, so the two sources can be told apart.
    EXPECT_EQ(field(*page, 1, "le_name")->text(), "Air");
    EXPECT_EQ(field(*page, 3, "le_unit")->text(), "Pa");
    EXPECT_EQ(coefs_label(*page, 1),
              QString::fromUtf8("<b>2.2263123989105225</b> + <b>0.6942187547683716</b>\u22C5x + "
                                "<b>0.008984374813735485</b>\u22C5x\u00B2 + "
                                "<b>0.0009765625</b>\u22C5x\u00B3"));

    retype(child<QLineEdit>(page, "le_sensorName"), "Bench sensor");
    retype(field(*page, 2, "le_name"), "Moist");
    // This coefficient feeds the cubic of channel 1; the Return key below commits it, so the label
    // is read only after that.
    retype(field(*page, 1, "le_b2"), "0.5");
    QTest::keyClick(field(*page, 1, "le_b2"), Qt::Key_Return);  // the cubic follows
    child<QCheckBox>(page->cc()[2], "cb_clear")->click();
    // The label and the coefficients are saved before the Write: the stored record is compared
    // with `shown`, and the label after the second Read with `cubic`.
    const QString cubic = coefs_label(*page, 1);
    const auto shown = static_cast<Channelconfig_1*>(page->cc()[0])->coefs();
    write();

    // The record as read with exactly these edits; the page's cubic stored.
    auto want = dynamic_cast<const DeviceUserConfig_1&>(*DeviceConfig::unpack(original));
    // `want` starts from the original bytes and gets the same edits by hand, so an unintended
    // change in another field shows up in the comparison below.
    want.name = "Bench sensor";
    want.channel_data.at(2).name = "Moist";
    // Field "le_b2" is index 2 of `adjusting` in a version-1 record; version 2 uses text keys such
    // as "a1" instead.
    want.channel_data.at(1).conversion_factors.adjusting[2] = 0.5;
    want.channel_data.erase(3);
    const auto stored = stored_as<DeviceUserConfig_1>(s);
    const auto& res = stored.channel_data.at(1).res_conv_factors;
    for (std::int64_t k = 0; k < 4; ++k) {
        // A coefficient missing from the stored map counts as its default, so leaving it out and
        // storing the default value both pass.
        const auto it = res.find(k);
        EXPECT_EQ(it == res.end() ? vornlib::coefficient_default(k) : it->second,
                  shown.at(static_cast<std::size_t>(k)))
            << "k" << k;
    }
    // The cubic was just checked against the page, so it is taken over here instead of being
    // calculated again; the comparison below then covers the remaining fields.
    want.channel_data.at(1).res_conv_factors = res;
    EXPECT_EQ(without_dates(stored), without_dates(want));
    // The version-1 record still holds its password text after the Write, whereas the version-2
    // test below expects an empty one.
    EXPECT_EQ(stored.password, "kept");
    // The comparison above leaves the dates out, so they are checked here: a Write has to renew
    // both.
    EXPECT_NE(stored.change_date, want.change_date);
    EXPECT_NE(stored.adjusting_date, want.adjusting_date);
    // The window's own copy must pack to the very bytes the sensor holds, or later edits would
    // start from a record that differs from the stored one.
    EXPECT_EQ(s.commands->user_config(), w->device()->user_config()->pack());

    // The page is fetched again, since the old pointer need not be the one config_ui holds after
    // another Read.
    page = read_page<Userconfig_1>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->sensor_name(), "Bench sensor");
    EXPECT_EQ(field(*page, 2, "le_name")->text(), "Moist");
    EXPECT_EQ(field(*page, 1, "le_b2")->text(), "0.5");
    EXPECT_EQ(coefs_label(*page, 1), cubic);
    // The cleared channel is gone: its editor shows the sensor's own texts.
    EXPECT_EQ(field(*page, 3, "le_name")->text(), "Pressure");
    EXPECT_EQ(field(*page, 3, "le_unit")->text(), "hPa");
    EXPECT_FALSE(child<QCheckBox>(page->cc()[2], "cb_clear")->isChecked());
}

TEST_F(EditorPages, VersionTwoReadEditWriteRead) {
    make_window();
    const vornlib::Bytes original = editors_test::record_2();
    Sensor s = plug(three_channel_profile(original));
    auto* page = read_page<Userconfig_2>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->sensor_name(), "Lab sensor");
    EXPECT_EQ(page->user(), "ana");
    EXPECT_EQ(page->description(), "bench 3");
    EXPECT_EQ(field(*page, 3, "le_unit")->text(), "u3");
    // The expected text is built with the editors' own formatter from the value passed through
    // f32, as 1 + 1/3 has no exact binary form.
    EXPECT_EQ(field(*page, 1, "le_a1")->text(),
              Channelconfig_Base::coefficient_text(editors_test::f32(1.0 + 1 / 3.0)));
    EXPECT_TRUE(child<QCheckBox>(page->cc()[0], "cb_active")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(page->cc()[1], "cb_active")->isChecked());

    // The edits touch different parts on purpose: a text of the record, a coefficient of channel
    // 1, the active flag of channel 3 and a reset of channel 2. Each must leave the others alone.
    retype(child<QLineEdit>(page, "le_user"), "bea");
    retype(field(*page, 1, "le_a1"), "2.5");
    child<QCheckBox>(page->cc()[2], "cb_active")->click();
    QTest::mouseClick(child<QPushButton>(page->cc()[1], "but_reset"), Qt::LeftButton);
    write();

    auto want = dynamic_cast<const DeviceUserConfig_2&>(*DeviceConfig::unpack(original));
    want.user = "bea";
    want.channel_data.at(1).conversion_factors["a1"] = 2.5;
    // Channel 3 is only switched off and stays in the record, while the reset channel 2 is removed
    // from it altogether.
    want.channel_data.at(3).active = false;
    want.channel_data.erase(2);
    want.password.clear();  // firmware 0.11 keeps no hash in the record
    const auto stored = stored_as<DeviceUserConfig_2>(s);
    EXPECT_EQ(without_dates(stored), without_dates(want));
    EXPECT_NE(stored.change_date, want.change_date);
    EXPECT_EQ(s.commands->user_config(), w->device()->user_config()->pack());

    page = read_page<Userconfig_2>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->user(), "bea");
    EXPECT_EQ(field(*page, 1, "le_a1")->text(), "2.5");
    EXPECT_TRUE(child<QCheckBox>(page->cc()[0], "cb_active")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(page->cc()[2], "cb_active")->isChecked());
    // An inactive channel keeps its stored name, unlike the reset channel 2, which falls back to
    // the sensor's texts.
    EXPECT_EQ(field(*page, 3, "le_name")->text(), "Channel 3");
    // The reset channel is gone: its editor shows the sensor's own texts.
    EXPECT_EQ(field(*page, 2, "le_name")->text(), "Humidity");
    EXPECT_EQ(field(*page, 2, "le_unit")->text(), "%");
}

}  // namespace
}  // namespace mwtest
