// Ok to the end with a real download: archives served by the local HTTPS
// server of the downloader tests, trusted through the downloader's test hook.
#include <QFile>

#include "configurator/downloader.h"
#include "tests/configurator/device/local_server.h"
#include "tests/configurator/fwupdater/fwupdater_rig.h"
#include "tests/sim/sim_restart.h"

using vtest::Rig;

namespace {

constexpr const char* kSuccess = "bootloader operation successful";

class FwDownload : public vtest::LocalServerTest {
  protected:
    static void put(const QString& name, const QByteArray& bytes) {
        QFile f(server_->files_dir() + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    /// The built-in list's VTH-2 offering 0.12 at `url`.
    static void offer(Rig& t, const QString& url) {
        vtest::set_variants(t, {vtest::variant("0.12", {42}, url.toStdString())});
    }
};

TEST_F(FwDownload, InstallFromTheBootloader) {
    const QByteArray image = vtest::image_bytes(3000);
    put("install.zip", vtest::firmware_zip(image));
    Rig t;
    offer(t, server_->https("/files/install.zip"));
    std::string path;
    auto bl = t.attach(vornsim::bootloader_profile(), &path);
    t.select(path, true);
    t.show();
    ASSERT_EQ(t.ok()->text(), "Install");
    QTest::mouseClick(t.ok(), Qt::LeftButton);
    EXPECT_EQ(t.status(), "downloading firmware");
    EXPECT_FALSE(t.ok()->isEnabled());
    ASSERT_TRUE(t.wait_status("Starting update", 10000)) << t.status().toStdString();
    ASSERT_TRUE(t.wait_status(kSuccess, 5000)) << t.status().toStdString();
    EXPECT_EQ(bl->bootloader().image, vornlib::Bytes(image.begin(), image.end()));
    EXPECT_FALSE(t.ok()->isEnabled());  // one attempt per showing
}

TEST_F(FwDownload, UpdateThroughTheRestart) {
    const QByteArray image = vtest::image_bytes(5000);
    put("update.zip", vtest::firmware_zip(image));
    Rig t;
    offer(t, server_->https("/files/update.zip"));
    vornsim::SimRestarter r(t.backend, vornsim::default_sensor_profile());
    r.set_bootloader_delay(std::chrono::milliseconds(100));
    t.select(r.application_path());
    t.show();
    QTest::mouseClick(t.ok(), Qt::LeftButton);
    ASSERT_TRUE(t.wait_status("download complete, reboot to bootloader", 10000))
        << t.status().toStdString();
    ASSERT_TRUE(t.wait_status(kSuccess, 6000)) << t.status().toStdString();
    EXPECT_EQ(r.bootloader()->bootloader().image, vornlib::Bytes(image.begin(), image.end()));
}

TEST_F(FwDownload, FailuresOfTheDownload) {
    struct Case {
        const char* name;
        QString url;
        QString status_prefix;
    } cases[] = {
        {"not_found", server_->https("/files/none.zip"),
         "404 Client Error: Not Found for url: " + server_->https("/files/none.zip")},
        {"redirect_to_http", server_->https("/to-http"), ""},
    };
    put("update.zip", vtest::firmware_zip());
    for (const auto& c : cases) {
        Rig t;
        offer(t, c.url);
        std::string path;
        auto app = t.attach(vornsim::default_sensor_profile(), &path);
        t.select(path);
        t.show();
        QTest::mouseClick(t.ok(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return t.status() != "downloading firmware"; }, 10000))
            << c.name;
        EXPECT_TRUE(t.status().startsWith(c.status_prefix))
            << c.name << ": " << t.status().toStdString();
        EXPECT_FALSE(t.status().isEmpty()) << c.name;
        EXPECT_EQ(app->reset_count(), 0) << c.name;
        EXPECT_FALSE(t.dlg->_fw_archive) << c.name;
        EXPECT_FALSE(t.ok()->isEnabled()) << c.name;
        // Shown again, the variant is offered again.
        t.hide();
        t.show();
        EXPECT_TRUE(t.ok()->isEnabled()) << c.name;
    }
}

TEST_F(FwDownload, HidingDoesNotStopTheDownload) {
    put("hidden.zip", vtest::firmware_zip());
    Rig t;
    offer(t, server_->https("/files/hidden.zip"));
    std::string path;
    auto app = t.attach(vornsim::default_sensor_profile(), &path);
    t.select(path);
    t.show();
    QTest::mouseClick(t.ok(), Qt::LeftButton);
    t.hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->reset_count() == 1; }, 10000));
    EXPECT_EQ(t.status(), "download complete, reboot to bootloader");
    EXPECT_EQ(t.dlg->_serial, "123456");
}

}  // namespace
