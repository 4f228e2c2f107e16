// A Close ends the attempt whole: after the Reset, a bootloader that turns up
// later receives nothing of it, its time-out writes nothing into a later
// showing, and the next sensor's update gets its run. The tests play the
// sensors' restarts themselves (the application leaves USB, its bootloader
// comes), so each step happens when the test says.
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "configurator/downloader.h"
#include "tests/configurator/fwupdater/fwupdater_rig.h"

using vtest::Rig;

namespace {

constexpr const char* kSuccess = "bootloader operation successful";
constexpr const char* kRebooting = "download complete, reboot to bootloader";

/// Firmware downloads that each hold their archive until the test lets it
/// go (or the dialog cancels them).
class HeldDownloads {
  public:
    explicit HeldDownloads(QByteArray archive) : archive_(std::move(archive)) {
        previous_ = vornconfig::setDownloaderFactory([this](const QString& url) {
            auto gate = std::make_shared<std::atomic<bool>>(true);
            {
                std::lock_guard lock(mutex_);
                gates_.push_back(gate);
            }
            return std::make_unique<vtest::HeldDownloader>(url, archive_, gate);
        });
    }
    ~HeldDownloads() { vornconfig::setDownloaderFactory(previous_); }

    /// Lets the `n`-th download (from 0) deliver its archive.
    void release(std::size_t n) {
        std::lock_guard lock(mutex_);
        ASSERT_LT(n, gates_.size());
        *gates_[n] = false;
    }
    std::size_t made() const {
        std::lock_guard lock(mutex_);
        return gates_.size();
    }

  private:
    QByteArray archive_;
    vornconfig::DownloaderFactory previous_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<std::atomic<bool>>> gates_;
};

/// The paths of the devices that hot-plug reports announced, as the dialog
/// hears them: connected after the dialog's showing, so a report seen here
/// has reached the dialog before.
class Announced {
  public:
    explicit Announced(Rig& t) {
        QObject::connect(t.mw->e(), &vornlib::HidEnumerator::devicesChanged, t.mw.get(),
                         [this](const QList<vornlib::HidDeviceInfo>& added,
                                const QList<vornlib::HidDeviceInfo>&) {
                             for (const auto& info : added) paths_.push_back(info.path);
                         });
    }
    bool wait_for(const std::string& path, int ms = 5000) {
        return QTest::qWaitFor(
            [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); }, ms);
    }

  private:
    std::vector<std::string> paths_;
};

/// A sensor's bootloader coming onto USB, as the restart after a Reset
/// brings it: the same serial, product "Tw4 Bootloader".
struct Bootloader {
    std::shared_ptr<vornsim::SimCommands> commands;
    std::shared_ptr<vornsim::SimSensor> sensor;
    std::string path;
};

Bootloader bootloader_appears(Rig& t, std::uint32_t serial) {
    Bootloader b;
    b.commands =
        t.attach(vornsim::bootloader_profile(serial), &b.path, &b.sensor, "Tw4 Bootloader");
    return b;
}

/// Nothing of the dialog's attempt is armed: no run and no time-out to come.
bool nothing_armed(const FwUpdater& dlg) {
    const auto timers = dlg.findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
    return std::none_of(timers.begin(), timers.end(), [](QTimer* t) { return t->isActive(); });
}

TEST(FwUpdaterClose, CloseAfterTheResetSendsNothingToTheBootloader) {
    Rig t;
    std::string app_path;
    auto app = t.attach(vornsim::default_sensor_profile(), &app_path);
    t.select(app_path);
    t.show();
    t.dlg->_download_done(nullptr, vtest::stream_of(vtest::firmware_zip()));
    ASSERT_EQ(app->reset_count(), 1);
    ASSERT_EQ(t.status(), kRebooting);
    QTest::mouseClick(t.close(), Qt::LeftButton);
    ASSERT_FALSE(t.dlg->isVisible());
    // The sensor restarts: off USB, and out of the main window's selection.
    t.backend->remove(app_path);
    t.mw->dev.reset();
    t.show();
    EXPECT_EQ(t.label(), "no device available");
    Announced announced(t);
    const Bootloader bl = bootloader_appears(t, 123456);
    ASSERT_TRUE(announced.wait_for(bl.path));
    // Not taken over: not even a Discover reached it, and nothing is armed.
    EXPECT_EQ(bl.sensor->requestCount(), 0u);
    EXPECT_FALSE(t.dlg->device);
    EXPECT_NE(t.status(), "Bootloader activated, starting update");
    EXPECT_TRUE(nothing_armed(*t.dlg));
    EXPECT_FALSE(t.dlg->_serial);
    EXPECT_FALSE(t.dlg->_fw_archive);
    // Left in its bootloader, the sensor is offered Install as any other.
    t.hide();
    t.select(bl.path, true);
    t.show();
    EXPECT_EQ(t.ok()->text(), "Install");
    EXPECT_TRUE(t.ok()->isEnabled());
    EXPECT_TRUE(bl.commands->bootloader().commands.empty());
}

// A's update closed right after its Reset, then B's: while B's archive
// downloads, A's time-out comes due and then A's bootloader turns up. Neither
// touches B's showing, and B gets its run.
TEST(FwUpdaterClose, AClosedUpdateLeavesTheNextSensorItsRun) {
    const QByteArray image = vtest::image_bytes(1200);
    HeldDownloads downloads(vtest::firmware_zip(image));
    Rig t;
    std::string a_path, b_path;
    auto [a, b] = t.attach_two(&a_path, &b_path);

    t.select(a_path);
    t.show();
    QTest::mouseClick(t.ok(), Qt::LeftButton);
    ASSERT_EQ(t.status(), "downloading firmware");
    downloads.release(0);
    ASSERT_TRUE(t.wait_status(kRebooting, 5000)) << t.status().toStdString();
    ASSERT_EQ(a->reset_count(), 1);
    // Due after A's time-out, which comes 3 s after the Reset.
    QTimer a_timeout_due;
    a_timeout_due.setSingleShot(true);
    a_timeout_due.setTimerType(Qt::PreciseTimer);
    bool due = false;
    QObject::connect(&a_timeout_due, &QTimer::timeout, [&] { due = true; });
    a_timeout_due.start(3300);
    QTest::mouseClick(t.close(), Qt::LeftButton);
    t.backend->remove(a_path);

    t.select(b_path);
    t.show();
    QTest::mouseClick(t.ok(), Qt::LeftButton);
    ASSERT_EQ(downloads.made(), 2u);
    ASSERT_EQ(t.status(), "downloading firmware");
    ASSERT_TRUE(QTest::qWaitFor([&] { return due; }, 6000));
    EXPECT_EQ(t.status(), "downloading firmware");
    Announced announced(t);
    const Bootloader a_bl = bootloader_appears(t, 123456);
    ASSERT_TRUE(announced.wait_for(a_bl.path));
    EXPECT_EQ(a_bl.sensor->requestCount(), 0u);
    EXPECT_EQ(t.status(), "downloading firmware");

    downloads.release(1);
    ASSERT_TRUE(t.wait_status(kRebooting, 5000)) << t.status().toStdString();
    ASSERT_EQ(b->reset_count(), 1);
    EXPECT_EQ(t.dlg->_serial, "777");
    t.backend->remove(b_path);
    const Bootloader b_bl = bootloader_appears(t, 777);
    ASSERT_TRUE(t.wait_status(kSuccess, 8000)) << t.status().toStdString();
    EXPECT_EQ(b_bl.commands->bootloader().image, vornlib::Bytes(image.begin(), image.end()));
    EXPECT_TRUE(b_bl.commands->bootloader().left);
    EXPECT_EQ(a_bl.sensor->requestCount(), 0u);
    EXPECT_TRUE(t.log.lines().empty());
}

}  // namespace
