// Ok to the end with a real download: archives served by the local HTTPS
// server of the downloader tests, trusted through the downloader's test hook.
#include <QFile>
#include <functional>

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

// Close, Escape and the title bar's close button each end a download under
// way (the server sends for 5.4 s): it reports nothing, so the sensor is never
// reset, and shown again the dialog offers the variant anew.
TEST_F(FwDownload, EveryDismissalStopsTheDownload) {
    struct Dismissal {
        const char* name;
        std::function<void(Rig&)> dismiss;
    } dismissals[] = {
        {"Close", [](Rig& t) { QTest::mouseClick(t.close(), Qt::LeftButton); }},
        {"Escape", [](Rig& t) { QTest::keyClick(t.dlg, Qt::Key_Escape); }},
        {"title bar", [](Rig& t) { t.dlg->close(); }},
    };
    for (const auto& c : dismissals) {
        Rig t;
        offer(t, server_->https("/drip"));
        std::string path;
        std::shared_ptr<vornsim::SimSensor> sensor;
        auto app = t.attach(vornsim::default_sensor_profile(), &path, &sensor);
        t.select(path);
        const std::size_t requests = sensor->requestCount();
        t.show();
        QTest::mouseClick(t.ok(), Qt::LeftButton);
        ASSERT_EQ(t.status(), "downloading firmware") << c.name;
        ASSERT_TRUE(t.dlg->d) << c.name;
        EXPECT_EQ(t.dlg->d->totalTimeout(), FwUpdater::kDownloadLimitMs) << c.name;
        c.dismiss(t);
        EXPECT_EQ(t.close_requests, 1) << c.name;
        EXPECT_FALSE(t.dlg->isVisible()) << c.name;
        // Cancelled, its worker ended: no result can come any more.
        EXPECT_FALSE(t.dlg->d) << c.name;
        EXPECT_EQ(t.status(), "download cancelled") << c.name;
        QApplication::processEvents();
        EXPECT_EQ(app->reset_count(), 0) << c.name;
        EXPECT_EQ(sensor->requestCount(), requests) << c.name;
        EXPECT_FALSE(t.dlg->_fw_archive) << c.name;
        EXPECT_FALSE(t.dlg->_serial) << c.name;
        t.show();
        EXPECT_TRUE(t.ok()->isEnabled()) << c.name;
    }
}

// A download that drags on ends at its limit with the downloader's text; the
// sensor is not touched.
TEST_F(FwDownload, DownloadThatDragsOnEndsAtItsLimit) {
    Rig t;
    offer(t, server_->https("/drip"));  // 40 bytes in 5.4 s
    t.dlg->download_limit_ms = 1500;
    std::string path;
    std::shared_ptr<vornsim::SimSensor> sensor;
    auto app = t.attach(vornsim::default_sensor_profile(), &path, &sensor);
    t.select(path);
    const std::size_t requests = sensor->requestCount();
    t.show();
    QTest::mouseClick(t.ok(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.status() != "downloading firmware"; }, 10000));
    EXPECT_EQ(t.status(), "timed out: the download of " + server_->https("/drip") +
                              " did not finish within 1.5 s");
    EXPECT_EQ(app->reset_count(), 0);
    EXPECT_EQ(sensor->requestCount(), requests);
    EXPECT_FALSE(t.dlg->_fw_archive);
    EXPECT_FALSE(t.dlg->_serial);
    EXPECT_FALSE(t.ok()->isEnabled());
}

// Minimised and restored by the window system, the dialog goes on with its
// download: its window is not closed.
TEST_F(FwDownload, MinimisingKeepsTheDownload) {
    put("kept.zip", vtest::firmware_zip());
    Rig t;
    offer(t, server_->https("/files/kept.zip"));
    std::string path;
    auto app = t.attach(vornsim::default_sensor_profile(), &path);
    t.select(path);
    t.show();
    QTest::mouseClick(t.ok(), Qt::LeftButton);
    t.dlg->setWindowState(Qt::WindowMinimized);
    QApplication::processEvents();
    t.dlg->setWindowState(Qt::WindowNoState);
    QApplication::processEvents();
    EXPECT_TRUE(t.dlg->d);
    EXPECT_FALSE(t.ok()->isEnabled());  // not offered anew
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->reset_count() == 1; }, 10000))
        << t.status().toStdString();
    EXPECT_EQ(t.status(), "download complete, reboot to bootloader");
}

}  // namespace
