// What may happen to the value window's sensor and main window while its
// reader waits for a conversion: the sensor unplugged and its Device dropped
// by the main window, or the main window destroyed. Meant for the sanitizer
// tree (label "sanitize"): no use after free, no abort of a running thread.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <memory>

#include "configurator/measvaldialog.h"
#include "tests/configurator/measval/measval_rig.h"

using measvaltest::kReadCurrentData;
using measvaltest::kTrigger;
using measvaltest::profile;
using measvaltest::Rig;
using measvaltest::TestMainWindow;

namespace {

constexpr int kConversionMs = 500;

// A shown window whose first read now waits for its 500 ms conversion; the
// Device belongs to the main window alone. `product_wait`: the protocol's own
// wait, which the stop ends; otherwise the rig's, which the stop outlasts.
struct Waiting {
    explicit Waiting(bool product_wait = false) {
        rig.read_capabilities();
        if (product_wait) rig.product_wait();
        main->device_ = std::move(rig.device);
        dlg = new MeasValDialog(main.get());
        main->show();
        dlg->show();
        EXPECT_TRUE(QTest::qWaitFor([&] { return rig.log->count(kTrigger) == 1; }, 5000));
        EXPECT_EQ(rig.log->count(kReadCurrentData), 0u) << "the read is still waiting";
    }

    Rig rig{profile(4, kConversionMs, 100)};
    std::unique_ptr<TestMainWindow> main = std::make_unique<TestMainWindow>();
    MeasValDialog* dlg = nullptr;
};

TEST(MeasValLifetime, SensorUnpluggedAndDeviceDroppedWhileAReadWaits) {
    Waiting w;
    std::weak_ptr<vornconfig::Device> device = w.main->device_;
    QSignalSpy closed(w.dlg, &MeasValDialog::closeRequested);
    // What the main window does on the removal: the entry and its Device
    // leave its table, the selection changes, the value window is closed.
    ASSERT_TRUE(w.rig.backend->remove(w.rig.path));
    w.main->device_.reset();
    // The wait ends and the read meets the unplugged sensor before the close.
    QTest::qWait(kConversionMs + 200);
    w.dlg->close();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(device.expired()) << "the window let go of the Device once stopped";
    EXPECT_EQ(w.rig.log->count(kReadCurrentData), 0u) << "the read failed on the unplugged sensor";
    // Shown again without a device: nothing left of the old showing runs.
    w.dlg->show();
    EXPECT_EQ(w.dlg->reader(), nullptr);
    w.dlg->close();
    EXPECT_EQ(closed.count(), 2);
}

class MeasValLifetimeWait : public ::testing::TestWithParam<bool> {};

TEST_P(MeasValLifetimeWait, MainWindowDestroyedWhileAReadWaits) {
    Waiting w(GetParam());
    std::weak_ptr<vornconfig::Device> device = w.main->device_;
    bool signalled = false;
    QObject::connect(w.dlg, &MeasValDialog::closeRequested, [&] { signalled = true; });
    w.main.reset();
    EXPECT_FALSE(signalled);
    EXPECT_TRUE(device.expired());
    EXPECT_EQ(w.rig.log->count(kReadCurrentData), 0u) << "no read after the stop";
}

// The same removal with the window closed during the wait: the stop ends
// the wait (the protocol's) or follows it (the rig's), and no read follows.
TEST_P(MeasValLifetimeWait, SensorUnpluggedDeviceDroppedAndWindowClosedWhileAReadWaits) {
    Waiting w(GetParam());
    std::weak_ptr<vornconfig::Device> device = w.main->device_;
    QSignalSpy closed(w.dlg, &MeasValDialog::closeRequested);
    ASSERT_TRUE(w.rig.backend->remove(w.rig.path));
    w.main->device_.reset();
    w.dlg->close();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(device.expired()) << "the window let go of the Device once stopped";
    EXPECT_EQ(w.rig.log->count(kReadCurrentData), 0u) << "no read after the stop";
    w.dlg->show();
    EXPECT_EQ(w.dlg->reader(), nullptr);
    w.dlg->close();
    EXPECT_EQ(closed.count(), 2);
}

INSTANTIATE_TEST_SUITE_P(Wait, MeasValLifetimeWait, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Product" : "Rig"; });

TEST(MeasValLifetime, MainWindowDestroyedAfterTheSensorWasUnplugged) {
    Waiting w;
    ASSERT_TRUE(w.rig.backend->remove(w.rig.path));
    w.main.reset();
    SUCCEED();
}

}  // namespace
