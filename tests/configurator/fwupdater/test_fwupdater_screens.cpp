// Pictures of the dialog in its main states, for a look by eye: written as
// PNG files under the build tree (run under Xvfb with the xcb platform by the
// test "configurator_fwupdater_screenshots"; offscreen elsewhere).
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>

#include "tests/configurator/fwupdater/fwupdater_rig.h"
#include "vornlib/vornlib/vornprotocol/stmblprotocol.h"

using vtest::Rig;

namespace {

// Only on a real X server: the offscreen run of the same program skips them.
#define ONLY_UNDER_XVFB() \
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "pictures are taken under Xvfb"

void save(QWidget* w, const char* name) {
    QApplication::processEvents();
    QDir().mkpath(VORN_SCREENSHOT_DIR);
    const QString file = QString(VORN_SCREENSHOT_DIR) + "/" + name + ".png";
    const QPixmap shot = w->grab();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(file)) << file.toStdString();
}

// The dialog shown for a selected sensor; its path.
std::string shown_for(Rig& t, const vornsim::SensorProfile& p, bool bootloader) {
    std::string path;
    t.attach(p, &path);
    t.select(path, bootloader);
    t.show();
    return path;
}

TEST(FwUpdaterScreens, Offered) {
    ONLY_UNDER_XVFB();
    Rig t;
    shown_for(t, vornsim::default_sensor_profile(), false);
    save(t.dlg, "fwupdater-offered");
}

TEST(FwUpdaterScreens, InstallFromTheBootloader) {
    ONLY_UNDER_XVFB();
    Rig t;
    shown_for(t, vornsim::bootloader_profile(), true);
    save(t.dlg, "fwupdater-install");
}

// A sensor list with a model name and a version of 20 000 characters each:
// both shortened, the dialog as wide as ever.
TEST(FwUpdaterScreens, LongTextsFromTheList) {
    ONLY_UNDER_XVFB();
    Rig t;
    std::string name;
    while (name.size() < 20000) name += "Temperature and humidity ";
    std::string version = "0.12";
    while (version.size() < 20000) version += ".1";
    t.mw->tree["VTH-2"]["name"] = name;
    vtest::set_variants(t, {vtest::variant(version)});
    shown_for(t, vornsim::default_sensor_profile(), false);
    save(t.dlg, "fwupdater-long-texts");
}

// A sensor the built-in list does not know, while the list is still coming.
TEST(FwUpdaterScreens, ListStillDownloading) {
    ONLY_UNDER_XVFB();
    Rig t;
    t.mw->list_downloading = true;
    auto p = vornsim::default_sensor_profile();
    p.sw_nb = 4660;
    shown_for(t, p, false);
    EXPECT_TRUE(
        t.status().endsWith("still being downloaded: close and open this dialog again "
                            "in a moment"));
    save(t.dlg, "fwupdater-list-downloading");
}

// A run the bootloader refuses, as it ends: the install heading stays, the
// bar shows how far the image got, the status line says why.
TEST(FwUpdaterScreens, RefusedImage) {
    ONLY_UNDER_XVFB();
    Rig t;
    const std::string path = shown_for(t, vornsim::bootloader_profile(), true);
    const QByteArray image = vtest::image_bytes(3000);
    t.dlg->device = std::make_shared<vornconfig::Device>(
        std::make_shared<vornlib::StmBlProtocol>(t.device_for(path)->protocol->adapter()),
        [](const QString&, const std::optional<QString>&) {});
    // The description's hash is of another image: refused after the last chunk.
    t.dlg->_fw_archive = vtest::stream_of(
        vtest::make_zip({{"application.dsc", vtest::dsc_for(vtest::image_bytes(2999) + "!")},
                         {"application.dat", image},
                         {"application.json", vtest::meta_for("263")}}));
    t.dlg->_app_sw_number = 263;
    t.dlg->_serial = "123456";
    testing::internal::CaptureStdout();  // the run's own line
    t.dlg->_do_update();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.status(), "write image failed: Error_Validation");
    save(t.dlg, "fwupdater-failed");
}

}  // namespace
