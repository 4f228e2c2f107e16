// Pictures of the dialog in its main states, for a look by eye: written as
// PNG files under the build tree (run under Xvfb with the xcb platform by the
// test "configurator_fwupdater_screenshots"; offscreen elsewhere).
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>

#include "tests/configurator/fwupdater/fwupdater_rig.h"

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

TEST(FwUpdaterScreens, Offered) {
    ONLY_UNDER_XVFB();
    Rig t;
    std::string path;
    t.attach(vornsim::default_sensor_profile(), &path);
    t.select(path);
    t.show();
    save(t.dlg, "fwupdater-offered");
}

TEST(FwUpdaterScreens, InstallFromTheBootloader) {
    ONLY_UNDER_XVFB();
    Rig t;
    std::string path;
    t.attach(vornsim::bootloader_profile(), &path);
    t.select(path, true);
    t.show();
    save(t.dlg, "fwupdater-install");
}

TEST(FwUpdaterScreens, RunningAndFailed) {
    ONLY_UNDER_XVFB();
    Rig t;
    t.show();
    t.dlg->ui->label->setText(QCoreApplication::translate("FwUpdater",
                                                          "error opening the device in bootloader "
                                                          "mode<br>close and try again"));
    t.dlg->_progress(620, 1000);
    t.dlg->ui->status->setText("write image failed: Error_Validation");
    save(t.dlg, "fwupdater-failed");
}

}  // namespace
