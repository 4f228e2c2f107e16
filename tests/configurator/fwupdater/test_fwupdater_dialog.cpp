// The dialog's construction, its show, hide and close handling with the
// firmware choice and its texts, the progress bar, and the press of Ok up to
// the download.
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <functional>

#include "tests/configurator/fwupdater/fwupdater_rig.h"
#include "tests/configurator/visual_order.h"

using vtest::Rig;
using vtest::set_variants;
using vtest::variant;

namespace {

// Drives the dialog as the main window would and reads back what it shows. A typical test builds a
// fresh Rig, attaches a simulated sensor, reads it with select() so that the window's device is
// known, and then calls show(), at which point the dialog picks a firmware variant and fills its
// heading, status line and Ok button. Changes to the sensor list or the profile therefore have to
// come before show(), and a visible dialog has to be hidden and shown again to choose anew. Some
// tests skip the network and call _download_done or _progress directly.
const QString kUpdatePrompt = "Press <i>Update</i> to proceed or <i>Close</i> to cancel";
const QString kInstallPrompt = "Press <i>Install</i> to proceed or <i>Close</i> to cancel";

// Changes only the minor number of the default profile, so at_version(9) is a sensor running 0.9.
vornsim::SensorProfile at_version(int minor) {
    auto p = vornsim::default_sensor_profile();
    p.fw_minor = static_cast<std::uint16_t>(minor);
    return p;
}

// The state before any showing: Ok is still enabled here, and it is the showing that decides
// whether it stays so.
TEST(FwUpdaterDialog, Construction) {
    Rig t;
    EXPECT_FALSE(t.dlg->isVisible());
    EXPECT_TRUE(t.dlg->isWindow());
    EXPECT_FALSE(t.dlg->isModal());
    EXPECT_EQ(t.dlg->parent(), t.mw.get());
    EXPECT_EQ(t.dlg->windowTitle(), "Kiv VornConfigurator - Firmware Update");
    EXPECT_FALSE(t.dlg->windowIcon().isNull());
    EXPECT_EQ(t.ok()->text(), "Update");
    EXPECT_EQ(t.close()->text(), "Close");
    EXPECT_TRUE(t.ok()->isEnabled());
    EXPECT_EQ(t.status(), "");
    EXPECT_FALSE(t.dlg->_serial);
    EXPECT_FALSE(t.dlg->device);
    EXPECT_FALSE(t.dlg->_fw_archive);
}

TEST(FwUpdaterDialog, NoSensorOffersNothing) {
    Rig t;
    // Both values are planted so that the test can tell what a showing resets (the bar) from what
    // it leaves alone (the status).
    t.dlg->ui->progress->setValue(40);
    t.dlg->ui->status->setText("from before");
    t.show();
    EXPECT_EQ(t.label(), "no device available");
    EXPECT_FALSE(t.ok()->isEnabled());
    EXPECT_EQ(t.ok()->text(), "Update");
    EXPECT_EQ(t.status(), "from before");         // left as it was
    EXPECT_EQ(t.dlg->ui->progress->value(), -1);  // reset: no progress shown
    // A listed sensor that is not read counts as none.
    std::string path;
    t.attach(vornsim::default_sensor_profile(), &path);
    // device_for() only builds the Device and sends no command; select() would read the sensor and
    // defeat the case.
    t.mw->dev = t.device_for(path);
    t.hide();
    t.show();
    EXPECT_EQ(t.label(), "no device available");
    EXPECT_FALSE(t.ok()->isEnabled());
}

TEST(FwUpdaterDialog, ApplicationModeOffersTheNewerVariant) {
    Rig t;
    std::string path;
    t.attach(vornsim::default_sensor_profile(), &path);
    t.select(path);
    t.show();
    EXPECT_EQ(t.label(),
              "<h1>Tw4</h1>\n<h3>VTH-2</h3>\n<p>\nCurrent version: <tt>0.11</tt> - Available "
              "version: <tt>0.12</tt></p>");
    EXPECT_EQ(t.status(), kUpdatePrompt);
    EXPECT_EQ(t.ok()->text(), "Update");
    EXPECT_TRUE(t.ok()->isEnabled());
    // Guards the dereferences below, which are undefined on an empty optional.
    ASSERT_TRUE(t.dlg->_new_variant);
    EXPECT_EQ((*t.dlg->_new_variant)["version"], "0.12");
    // A copy: merging the sensor list afterwards changes nothing of it.
    t.mw->tree["VTH-2"]["firmware"]["variants"] = vornconfig::SensorTree::array();
    EXPECT_EQ((*t.dlg->_new_variant)["version"], "0.12");
}

TEST(FwUpdaterDialog, VersionsCompareAsNumbers) {
    // The list holds 0.9 and 0.10. Compared as text, "0.9" would beat "0.10"; as numbers, a sensor
    // at 0.9 gets 0.10, one at 0.10 gets nothing because equal is not newer, and one at 0.11 is
    // already ahead of both.
    struct Case {
        int sensor_minor;
        std::optional<std::string> offered;
    } cases[] = {{9, "0.10"}, {10, std::nullopt}, {11, std::nullopt}};
    for (const auto& c : cases) {
        Rig t;
        set_variants(t, {variant("0.9"), variant("0.10")});
        std::string path;
        t.attach(at_version(c.sensor_minor), &path);
        t.select(path);
        t.show();
        EXPECT_EQ(t.ok()->isEnabled(), c.offered.has_value()) << c.sensor_minor;
        EXPECT_EQ(t.ok()->text(), "Update");
        if (c.offered) {
            ASSERT_TRUE(t.dlg->_new_variant);
            EXPECT_EQ((*t.dlg->_new_variant)["version"], *c.offered);
        } else {
            EXPECT_FALSE(t.dlg->_new_variant) << c.sensor_minor;
            // Without an offer the status must not invite a press of the disabled button.
            EXPECT_NE(t.status(), kUpdatePrompt);
        }
    }
}

// The default sensor runs 0.11 and matches print number 42. Only variants listing that print
// count, the highest version among them wins, and of two equal ones the first listed is taken.
TEST(FwUpdaterDialog, ChoiceRules) {
    struct Case {
        const char* name;
        std::vector<vornconfig::SensorTree> variants;
        // The address identifies the chosen variant, since two candidates can carry the same
        // version.
        std::optional<std::string> url;  // of the offered variant; none: nothing offered
    } cases[] = {
        {"first_listed_among_equals",
         {variant("0.12", {42}, "https://a/1.zip"), variant("0.12", {42}, "https://a/2.zip")},
         "https://a/1.zip"},
        {"highest_not_last",
         {variant("0.13", {42}, "https://a/13.zip"), variant("0.12", {42}, "https://a/12.zip")},
         "https://a/13.zip"},
        {"other_print_only", {variant("0.13", {43})}, std::nullopt},
        {"incompatible_newer_ignored",
         {variant("0.14", {43}), variant("0.12", {42}, "https://a/12.zip")},
         "https://a/12.zip"},
    };
    for (const auto& c : cases) {
        Rig t;
        set_variants(t, c.variants);
        std::string path;
        t.attach(vornsim::default_sensor_profile(), &path);
        t.select(path);
        t.show();
        EXPECT_EQ(t.ok()->isEnabled(), c.url.has_value()) << c.name;
        if (c.url) {
            ASSERT_TRUE(t.dlg->_new_variant) << c.name;
            EXPECT_EQ((*t.dlg->_new_variant)["url"], *c.url) << c.name;
        }
    }
}

TEST(FwUpdaterDialog, RejectedVersionOffersNothingAndSaysWhy) {
    Rig t;
    // A version that does not parse must end in a message and a disabled button, even though it is
    // the only variant and its print number fits.
    set_variants(t, {variant("0.1x")});
    std::string path;
    t.attach(vornsim::default_sensor_profile(), &path);
    t.select(path);
    t.show();
    EXPECT_FALSE(t.ok()->isEnabled());
    EXPECT_FALSE(t.dlg->_new_variant);
    EXPECT_EQ(t.status(), "invalid version: '0.1x'");
}

TEST(FwUpdaterDialog, UnknownModelOffersNothing) {
    Rig t;
    auto p = vornsim::default_sensor_profile();
    // No model in the list has this software number, so there is nothing to look variants up
    // under; the status names the number to say which one is unknown.
    p.sw_nb = 999;
    std::string path;
    t.attach(p, &path);
    t.select(path);
    t.show();
    EXPECT_FALSE(t.ok()->isEnabled());
    EXPECT_FALSE(t.dlg->_new_variant);
    EXPECT_TRUE(t.status().contains("999")) << t.status().toStdString();
}

TEST(FwUpdaterDialog, BootloaderModeOffersTheFirstCompatibleVariant) {
    Rig t;
    // Both variants fit the print number by default. The offer is 0.10, the second one, so its own
    // address is what tells it from 0.9.
    set_variants(t, {variant("0.9"), variant("0.10", {42}, "https://a/10.zip")});
    std::string path;
    t.attach(vornsim::bootloader_profile(), &path);
    // The flag makes select() do the bootloader's shorter read: Discover and Description, without
    // the capabilities.
    t.select(path, true);
    t.show();
    // The heading has an empty sensor name and no current version here, only the version to
    // install.
    EXPECT_EQ(t.label(), "<h1></h1>\n<h3>VTH-2</h3>\n<p>Version to install: <tt>0.10</tt></p>");
    EXPECT_EQ(t.status(), kInstallPrompt);
    EXPECT_EQ(t.ok()->text(), "Install");
    EXPECT_TRUE(t.ok()->isEnabled());
    EXPECT_EQ((*t.dlg->_new_variant)["url"], "https://a/10.zip");

    // The next showing for a running sensor reads "Update" again.
    t.hide();
    std::string app;
    t.attach(vornsim::default_sensor_profile(), &app);
    // Needed for the second half: the running sensor is at 0.11, so the earlier 0.9 and 0.10 would
    // leave Ok disabled.
    set_variants(t, {variant("0.12")});
    t.select(app);
    t.show();
    EXPECT_EQ(t.ok()->text(), "Update");
    EXPECT_TRUE(t.ok()->isEnabled());
}

TEST(FwUpdaterDialog, BootloaderWithoutDescriptionOffersNothing) {
    Rig t;
    std::string path;
    t.attach(vornsim::bootloader_profile(), &path);
    t.mw->dev = t.device_for(path);
    // Discover alone tells that this is a bootloader but not which firmware fits it, so Ok stays
    // disabled and even its text does not change to "Install".
    ASSERT_TRUE(t.mw->dev->cmd_discover());  // no Description read
    t.show();
    EXPECT_FALSE(t.ok()->isEnabled());
    EXPECT_FALSE(t.dlg->_new_variant);
    EXPECT_EQ(t.ok()->text(), "Update");
}

TEST(FwUpdaterDialog, BootloaderServingNoApplicationOffersNothing) {
    Rig t;
    auto p = vornsim::bootloader_profile();
    // The Description is read this time, but it announces no application, so there is nothing to
    // match a variant against.
    p.application.present = false;
    std::string path;
    t.attach(p, &path);
    t.select(path, true);
    t.show();
    EXPECT_FALSE(t.ok()->isEnabled());
}

TEST(FwUpdaterDialog, NamesAreEscapedInTheHeading) {
    Rig t;
    // Only the display name changes; the key "VTH-2" stays, so the model is still found.
    t.mw->tree["VTH-2"]["name"] = "VTH<2>";
    auto p = vornsim::default_sensor_profile();
    // The heading is rich text, so unescaped names would turn into markup. Here "&" has to come
    // out as "&amp;" and "<b>" as "&lt;b&gt;".
    p.sensor_name = "<b>Tw&4</b>";
    std::string path;
    t.attach(p, &path);
    t.select(path);
    t.show();
    EXPECT_TRUE(t.label().startsWith("<h1>&lt;b&gt;Tw&amp;4&lt;/b&gt;</h1>\n<h3>VTH&lt;2&gt;</h3>"))
        << t.label().toStdString();
}

// Texts of any length from the sensor list, the sensor or a server keep the
// dialog on the screen; the tool tip of the line that shortened one holds it
// whole.
TEST(FwUpdaterDialog, LongTextsKeepTheDialogOnTheScreen) {
    // One word without a space offers no place to wrap and would push the width; the text made of
    // words below wraps and would push the height instead.
    const std::string word(20000, 'N');
    std::string words;
    while (words.size() < 20000) words += "Sensor name ";
    std::string version = "0.12";
    while (version.size() < 20000) version += ".1";
    const std::string url = "https://127.0.0.1/" + std::string(20000, 'x') + ".zip";
    struct Case {
        const char* name;
        std::function<void(Rig&, vornsim::SensorProfile&)> setup;
        // Left empty where the setup alone produces the long text; the loop calls it only when it
        // is set.
        std::function<void(Rig&)> after_show;
        // The text that has to be found uncut in the tool tip.
        std::string whole;
        bool in_status;
    } cases[] = {
        {"model_name",
         [&](Rig& t, vornsim::SensorProfile&) { t.mw->tree["VTH-2"]["name"] = word; },
         {},
         word,
         false},
        {"model_name_in_words",
         [&](Rig& t, vornsim::SensorProfile&) { t.mw->tree["VTH-2"]["name"] = words; },
         {},
         words,
         false},
        {"offered_version",
         [&](Rig& t, vornsim::SensorProfile&) { set_variants(t, {variant(version)}); },
         {},
         version,
         false},
        {"sensor_name",
         [](Rig&, vornsim::SensorProfile& p) { p.sensor_name = std::string(200, 'S'); },
         {},
         std::string(200, 'S'),
         false},
        {"download_error", [](Rig&, vornsim::SensorProfile&) {},
         [&](Rig& t) {
             // Delivered after the showing, because a showing with an offer writes its own prompt
             // into the status line.
             t.dlg->_download_done(std::make_shared<vornconfig::DownloadError>(
                                       "404 Client Error: Not Found for url: " + url),
                                   nullptr);
         },
         url, true},
        {"list_problem",
         [&](Rig& t, vornsim::SensorProfile& p) {
             // A number outside the sensor list leaves the model unknown, which is when the list's
             // problem turns up in the status.
             p.sw_nb = 4660;
             t.mw->list_problem = QString::fromStdString("could not parse: " + word);
         },
         {},
         word,
         true},
    };
    for (const auto& c : cases) {
        Rig t;
        auto p = vornsim::default_sensor_profile();
        c.setup(t, p);
        std::string path;
        t.attach(p, &path);
        t.select(path);
        t.show();
        if (c.after_show) c.after_show(t);
        // Lets pending layout and resize events run, so that the sizes measured below are the
        // settled ones.
        QApplication::processEvents();
        const QRect screen = t.dlg->screen()->availableGeometry();
        EXPECT_LE(t.dlg->width(), screen.width()) << c.name;
        EXPECT_LE(t.dlg->height(), screen.height()) << c.name;
        // The minimum hint is checked as well as the size: a dialog that fits now would still be
        // forced off the screen later if its layout demanded more.
        EXPECT_LE(t.dlg->minimumSizeHint().width(), screen.width()) << c.name;
        EXPECT_LE(t.dlg->minimumSizeHint().height(), screen.height()) << c.name;
        const QLabel* line = c.in_status ? t.dlg->ui->status : t.dlg->ui->label;
        EXPECT_TRUE(line->toolTip().contains(QString::fromStdString(c.whole))) << c.name;
        // Far below the 20000 characters of the long texts, so an uncut one fails, with room left
        // for the markup and the other words in the line.
        EXPECT_LT(line->text().size(), 3000) << c.name;
    }
}

// The tool tip's lines are one paragraph: a shortened sensor name that opens
// a right-to-left override and never closes it leaves the next line (the
// model name, ending in a number) reading as it is written.
TEST(FwUpdaterDialog, EachTextInTheToolTipKeepsItsOwnDirection) {
    Rig t;
    auto p = vornsim::default_sensor_profile();
    // The name is long enough to be shortened, so it goes into the tool tip, where its open
    // override precedes the model's line.
    p.sensor_name = std::string(200, 'S') + "\xE2\x80\xAE";
    // The digits at the end show the direction: an override leaking into this line would reverse
    // their order on the screen.
    t.mw->tree["VTH-2"]["name"] = std::string(200, 'M') + "4660";
    std::string path;
    t.attach(p, &path);
    t.select(path);
    t.show();
    const QString tip = t.dlg->ui->label->toolTip();
    // The direction check needs the number to be there at all.
    ASSERT_TRUE(tip.contains("4660"));
    EXPECT_EQ(visualorder::readsLeftToRight(tip, true, t.dlg->ui->label->font(), "4660"), true)
        << tip.toStdString();
}

// Peer texts in the status line stay text: markup in a server's words is
// shown, not obeyed.
TEST(FwUpdaterDialog, StatusLineShowsErrorTextsAsText) {
    Rig t;
    std::string path;
    t.attach(vornsim::default_sensor_profile(), &path);
    t.select(path);
    t.show();
    // Has tags and a bare "&": shown as rich text, the tags would vanish from the line or be
    // obeyed.
    const QString text = "500 Server Error: <b>busy</b> & <img src=x> for url: https://a/b";
    t.dlg->_download_done(std::make_shared<vornconfig::DownloadError>(text.toStdString()), nullptr);
    EXPECT_EQ(t.status(), text);
    EXPECT_EQ(t.dlg->ui->status->textFormat(), Qt::PlainText);
    // Shown again, the prompt is the dialog's own rich text.
    t.hide();
    // The text format has to switch back along with the text, or the prompt's <i> tags would
    // appear literally.
    t.show();
    EXPECT_EQ(t.status(), kUpdatePrompt);
    EXPECT_EQ(t.dlg->ui->status->textFormat(), Qt::RichText);
}

TEST(FwUpdaterDialog, StatusOfAnEarlierRunStaysWithoutASensor) {
    Rig t;
    t.dlg->ui->status->setText("bootloader operation successful");
    // Two showings with a hide between them: neither may clear the line while there is no sensor
    // to say something about.
    t.show();
    t.hide();
    t.show();
    EXPECT_EQ(t.status(), "bootloader operation successful");
}

// Each way of dismissing runs on its own Rig, whose handler counts the request and hides the
// dialog. A count of exactly 1 also proves that this hiding does not raise a second request.
TEST(FwUpdaterDialog, EveryDismissalAsksOnce) {
    {
        Rig t;
        t.show();
        QTest::mouseClick(t.close(), Qt::LeftButton);
        EXPECT_EQ(t.close_requests, 1);
        EXPECT_FALSE(t.dlg->isVisible());
    }
    {
        Rig t;
        t.show();
        t.dlg->close();  // the title bar's close button
        QApplication::processEvents();
        EXPECT_EQ(t.close_requests, 1);
        EXPECT_FALSE(t.dlg->isVisible());
    }
    {
        Rig t;
        t.show();
        QTest::keyClick(t.dlg, Qt::Key_Escape);
        EXPECT_EQ(t.close_requests, 1);
        EXPECT_FALSE(t.dlg->isVisible());
    }
    {
        // Without a main window that hides it, the dialog stays: its own code
        // never hides itself.
        Rig t;
        // Removes every connection of this signal, the Rig's hiding handler among them. It has to
        // come before the spy is made, because it would cut the spy off too.
        QObject::disconnect(t.dlg, &FwUpdater::closeRequested, nullptr, nullptr);
        QSignalSpy asked(t.dlg, &FwUpdater::closeRequested);
        t.show();
        QTest::mouseClick(t.close(), Qt::LeftButton);
        QTest::keyClick(t.dlg, Qt::Key_Escape);
        t.dlg->close();
        // One request for each of the three attempts; none is swallowed because an earlier one
        // went unanswered.
        EXPECT_EQ(asked.count(), 3);
        EXPECT_TRUE(t.dlg->isVisible());
    }
}

TEST(FwUpdaterDialog, HidingDropsTheUpdateDevice) {
    Rig t;
    std::string path;
    t.attach(vornsim::bootloader_profile(), &path);
    t.show();
    // Set by hand to stand for an update under way: no sensor is selected, so the showing itself
    // leaves both members empty.
    t.dlg->device = t.device_for(path);
    t.dlg->_serial = "123456";
    t.hide();
    EXPECT_FALSE(t.dlg->device);
    // The attempt ended with it: its bootloader is no longer awaited.
    EXPECT_FALSE(t.dlg->_serial);
}

// With a total, the value is the percentage rounded down: 55 of 1000 is 5.5 and shows 5, and 999
// of 1000 shows 99, so 100 appears only when all is there. A total of 0 counts as complete and so
// avoids a division by zero. Without a total the first number is taken as the percentage, and with
// neither the bar goes back to showing no progress.
TEST(FwUpdaterDialog, Progress) {
    Rig t;
    QProgressBar* bar = t.dlg->ui->progress;
    struct Case {
        std::optional<qint64> x, y;
        int value;
    } cases[] = {
        {30, std::nullopt, 30},
        {55, 1000, 5},
        {1000, 1000, 100},
        {999, 1000, 99},
        {0, 0, 100},
        {7, 0, 100},
        {0, 300, 0},
        {std::nullopt, std::nullopt, -1},
    };
    for (const auto& c : cases) {
        t.dlg->_progress(c.x, c.y);
        EXPECT_EQ(bar->value(), c.value) << c.x.value_or(-1) << "/" << c.y.value_or(-1);
    }
    // Beyond the announced size: handed on, and the bar ignores it.
    t.dlg->_progress(50, 100);
    // This works out to 200, above the bar's maximum; QProgressBar drops values outside its range,
    // so the 50 from the line before remains.
    t.dlg->_progress(2000, 1000);
    EXPECT_EQ(bar->value(), 50);
}

TEST(FwUpdaterDialog, OkWithoutASensorChangesNothing) {
    Rig t;
    std::string path;
    t.attach(vornsim::default_sensor_profile(), &path);
    t.select(path);
    t.show();
    // The sensor goes away between the showing and the click, so Ok is still enabled from the
    // showing and the press itself has to notice.
    t.mw->dev.reset();
    QTest::mouseClick(t.ok(), Qt::LeftButton);
    EXPECT_FALSE(t.ok()->isEnabled());
    // The prompt stays: the press ends before it writes a status of its own.
    EXPECT_EQ(t.status(), kUpdatePrompt);
    EXPECT_FALSE(t.dlg->d);
}

TEST(FwUpdaterDialog, OnlyHttpsAddressesAreDownloaded) {
    for (const std::string url : {"", "http://127.0.0.1:1/fw.zip", "HTTPS://127.0.0.1:1/fw.zip",
                                  "ftp://127.0.0.1/fw.zip", "https:/x"}) {
        Rig t;
        // Version 0.12 is newer than the sensor's 0.11, so Ok is enabled and the click gets as far
        // as the address.
        set_variants(t, {variant("0.12", {42}, url)});
        std::string path;
        t.attach(vornsim::default_sensor_profile(), &path);
        t.select(path);
        t.show();
        QTest::mouseClick(t.ok(), Qt::LeftButton);
        EXPECT_EQ(t.status(), "no download information found") << url;
        EXPECT_FALSE(t.ok()->isEnabled());
        EXPECT_FALSE(t.dlg->d) << url;
    }
    {
        Rig t;
        set_variants(t, {variant("0.12", {42}, "https://127.0.0.1:1/fw.zip")});
        std::string path;
        t.attach(vornsim::default_sensor_profile(), &path);
        t.select(path);
        t.show();
        QTest::mouseClick(t.ok(), Qt::LeftButton);
        // Read straight after the click, before events are processed again, so a quick failure
        // cannot have replaced this text yet.
        EXPECT_EQ(t.status(), "downloading firmware");
        EXPECT_TRUE(t.dlg->d);
        // Port 1 refuses: the error's own text, the button stays disabled.
        EXPECT_TRUE(QTest::qWaitFor([&] { return t.status() != "downloading firmware"; }, 10000));
        EXPECT_FALSE(t.status().isEmpty());
        EXPECT_FALSE(t.ok()->isEnabled());
        // A failed download leaves no archive behind that a later step could take for firmware.
        EXPECT_FALSE(t.dlg->_fw_archive);
    }
}

}  // namespace
