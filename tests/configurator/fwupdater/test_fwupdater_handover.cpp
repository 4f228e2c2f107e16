// From the end of the download to the update run: the sensor already in its
// bootloader, the Reset and the restarted bootloader reached through hot-plug
// reports, the time-out, and what is taken over and what is not.
#include <algorithm>
#include <thread>

#include "configurator/downloader.h"
#include "tests/configurator/fwupdater/fwupdater_rig.h"
#include "tests/sim/sim_restart.h"

using vtest::Rig;
using vtest::stream_of;

namespace {

// Status text that ends a completed run. Tests wait for it, and some compare it again later to
// prove that neither a time-out nor a second run has written over it.
constexpr const char* kSuccess = "bootloader operation successful";

// Builds a hot-plug record without attaching anything to the backend, so a test can announce a
// sensor that differs from the one at that path. The cast assigns the base part alone; members
// that HidDeviceInfo itself adds keep their defaults.
vornlib::HidDeviceInfo record(const std::string& path, const std::string& serial,
                              const std::string& product) {
    vornlib::HidDeviceInfo info;
    static_cast<vornhid::DeviceInfo&>(info) =
        vornsim::SimBackend::sensorInfo(path, serial, product);
    return info;
}

// Emits the main window's signal directly, with an empty list of removals, then processes pending
// events. Callers can check the takeover right after it returns, while the run itself, a second
// later, still has to be waited for.
void report(Rig& t, const QList<vornlib::HidDeviceInfo>& added) {
    emit t.mw->e()->devicesChanged(added, {});
    QApplication::processEvents();
}

// Calls _download_done directly with no error and a finished archive, so no server is needed. As
// the selected sensor is in its bootloader already, there is no Reset and no hot-plug report to
// wait for: the run goes over the adapter that the main window holds.
TEST(FwUpdaterHandOver, SensorAlreadyInItsBootloader) {
    Rig t;
    std::string path;
    auto bl = t.attach(vornsim::bootloader_profile(), &path);
    auto selected = t.select(path, true);
    t.show();
    const QByteArray image = vtest::image_bytes(700);
    t.dlg->_download_done(nullptr, stream_of(vtest::firmware_zip(image)));
    EXPECT_EQ(t.status(), "Starting update");
    ASSERT_TRUE(t.dlg->device);
    // The main window's adapter, shared.
    EXPECT_EQ(t.dlg->device->protocol->adapter(), selected->protocol->adapter());
    EXPECT_EQ(t.dlg->_app_sw_number, 263);
    // An empty _serial means that no bootloader is awaited, so hot-plug reports during this run
    // are ignored.
    EXPECT_FALSE(t.dlg->_serial);
    EXPECT_TRUE(t.wait_status(kSuccess, 3000)) << t.status().toStdString();
    const auto rec = bl->bootloader();
    EXPECT_EQ(rec.image, vornlib::Bytes(image.begin(), image.end()));
    // A matching image alone would not prove a complete run: the new firmware must also be applied
    // and the bootloader left.
    EXPECT_TRUE(rec.applied);
    EXPECT_TRUE(rec.left);
    EXPECT_EQ(t.dlg->ui->progress->value(), 100);
    // The shared adapter is closed again, as the main window keeps it.
    EXPECT_FALSE(selected->protocol->adapter()->is_open());
}

TEST(FwUpdaterHandOver, RestartIntoTheBootloaderAndBack) {
    Rig t;
    vornsim::SimRestarter r(t.backend, vornsim::default_sensor_profile());
    // The delays set the timeline: Reset at once, bootloader on the bus after 200 ms, run one
    // second after its takeover, application back 50 ms after the bootloader is left.
    r.set_bootloader_delay(std::chrono::milliseconds(200));
    r.set_application_delay(std::chrono::milliseconds(50));
    t.select(r.application_path());
    t.show();
    const QByteArray image = vtest::image_bytes(2000);
    const auto t0 = std::chrono::steady_clock::now();
    t.dlg->_download_done(nullptr, stream_of(vtest::firmware_zip(image)));
    EXPECT_EQ(t.status(), "download complete, reboot to bootloader");
    // The serial is kept as decimal text. It is the key by which the restarted bootloader is
    // recognised in later reports, because its path differs from the application's.
    EXPECT_EQ(t.dlg->_serial, "123456");
    EXPECT_EQ(t.dlg->_app_sw_number, 263);
    EXPECT_EQ(r.application()->reset_count(), 1);
    EXPECT_EQ(r.application()->last_reset_code(), 10);
    ASSERT_TRUE(t.wait_status("Bootloader activated, starting update", 3000))
        << t.status().toStdString();
    EXPECT_TRUE(t.mw->lines.contains("- Serial number: 123456 (0x1e240)"));
    EXPECT_TRUE(t.mw->lines.contains("- Device class: 1 'Bootloader_1'"));
    ASSERT_TRUE(t.wait_status(kSuccess, 3000)) << t.status().toStdString();
    // 200 ms until the bootloader appears plus the one-second pause before the run gives 1200 ms;
    // an earlier success would mean that the pause was skipped.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
    EXPECT_FALSE(t.dlg->_serial);
    EXPECT_EQ(r.bootloader()->bootloader().image, vornlib::Bytes(image.begin(), image.end()));
    // The application restarts only after the bootloader has been left, so its start is waited for
    // separately from the success text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.application_starts() == 1; }, 2000));
    auto back = t.device_for(r.application_path());
    ASSERT_TRUE(back->cmd_description());
    EXPECT_EQ(back->version_str(), "0.12");
    EXPECT_TRUE(t.log.lines().empty());
    // The time-out after the Reset comes later and stays silent.
    QTest::qWait(std::max<int>(0, 3200 - int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - t0)
                                                 .count())));
    // Read at least 3200 ms after t0: had the checks above taken 1500 ms, the wait would be
    // another 1700 ms. By then the time-out has fired, and without a guard it would have replaced
    // the success text with "Activating bootloader failed".
    EXPECT_EQ(t.status(), kSuccess);
}

TEST(FwUpdaterHandOver, LateBootloaderIsStillTakenOver) {
    Rig t;
    vornsim::SimRestarter r(t.backend, vornsim::default_sensor_profile());
    // 3600 ms lies beyond the time-out after the Reset. The first wait below ends at 3500 ms, so
    // the failure text must come from the time-out alone, before any bootloader is on the bus. The
    // time-out must leave _serial set, or the late report would find nothing awaited.
    r.set_bootloader_delay(std::chrono::milliseconds(3600));
    t.select(r.application_path());
    t.show();
    t.dlg->_download_done(nullptr, stream_of(vtest::firmware_zip()));
    ASSERT_TRUE(t.wait_status("Activating bootloader failed", 3500)) << t.status().toStdString();
    ASSERT_TRUE(t.wait_status("Bootloader activated, starting update", 3000))
        << t.status().toStdString();
    EXPECT_TRUE(t.wait_status(kSuccess, 3000)) << t.status().toStdString();
}

TEST(FwUpdaterHandOver, WhichReportsAreTaken) {
    Rig t(false);
    std::string path;
    t.attach(vornsim::bootloader_profile(), &path, nullptr, "Tw4 Bootloader");
    t.show();
    // The number of opens is the measure here: a report that is not taken must not even open the
    // device, so the count stays the same.
    const int opens = t.backend->totalOpens();
    // Nothing awaited: nothing taken.
    report(t, {record(path, "123456", "Tw4 Bootloader")});
    EXPECT_EQ(t.backend->totalOpens(), opens);
    // Setting _serial by hand puts the dialog into the waiting state without a download or a
    // Reset.
    t.dlg->_serial = "123456";
    // All four records carry the path of a bootloader that can be opened, so a wrong match would
    // show as one more open. The serial has to match as text: "0123456" and "0x1e240" denote the
    // same number and are still refused.
    report(t, {record(path, "123456", "Tw4"),              // the application coming back
               record(path, "654321", "Tw4 bootloader"),   // another sensor's bootloader
               record(path, "0123456", "Tw4 bootloader"),  // the serial as text
               record(path, "0x1e240", "Tw4 bootloader")});
    EXPECT_EQ(t.backend->totalOpens(), opens);
    EXPECT_EQ(t.status(), "");
    // The product name is matched without regard to case, while the serial is exactly the awaited
    // text.
    report(t, {record(path, "123456", "TW4 BOOTLOADER")});
    EXPECT_EQ(t.backend->totalOpens(), opens + 1);
    EXPECT_EQ(t.status(), "Bootloader activated, starting update");
    ASSERT_TRUE(t.dlg->device);
    EXPECT_TRUE(t.dlg->device->is_bootloader());
    // Its own adapter, opened at once and left open.
    EXPECT_TRUE(t.dlg->device->protocol->adapter()->is_open());
}

// The bootloader drops off the bus and comes back (at another path) within
// the second before the run: one run, with the Device opened last, and
// nothing after its success, also once the bootloader has left for good.
TEST(FwUpdaterHandOver, BootloaderBackBeforeTheRunGetsOneRun) {
    Rig t(false);
    // Commands and sensor are created outside the backend so that the same pair can be attached
    // twice. What the bootloader receives over both connections then ends up in one record.
    auto commands = std::make_shared<vornsim::SimCommands>(vornsim::bootloader_profile());
    auto sensor = std::make_shared<vornsim::SimSensor>();
    sensor->setCommandHandler(commands);
    const auto info = [](const std::string& path) {
        return vornsim::SimBackend::sensorInfo(path, "123456", "Tw4 bootloader");
    };
    const std::string first = t.backend->attach(sensor, info(""));
    t.show();
    const QByteArray image = vtest::image_bytes(900);
    // These three fields are the state in which a download and its Reset leave the dialog; set by
    // hand, they let the test begin at the report.
    t.dlg->_serial = "123456";
    t.dlg->_fw_archive = stream_of(vtest::firmware_zip(image));
    t.dlg->_app_sw_number = 263;
    report(t, {record(first, "123456", "Tw4 bootloader")});
    ASSERT_EQ(t.status(), "Bootloader activated, starting update");
    // Removal and return both happen before the first report's second is over, so the run it armed
    // is still pending. The second report must replace that run, not add another, and the old path
    // can no longer be opened.
    t.backend->remove(first);
    const std::string again = t.backend->attach(sensor, info(""));
    report(t, {record(again, "123456", "Tw4 bootloader")});
    ASSERT_EQ(t.status(), "Bootloader activated, starting update");
    ASSERT_TRUE(t.wait_status(kSuccess, 5000)) << t.status().toStdString();
    // The application starts: its bootloader is gone.
    t.backend->remove(again);
    QTest::qWait(1300);  // past the second report's second
    EXPECT_EQ(t.status(), kSuccess);
    const std::vector<int> sent = commands->bootloader().commands;
    // A second run would double these counts, giving four Begins, two Applies and two Leaves.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 1), 2);   // Begin: description, image
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 4), 1);   // Apply
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 10), 1);  // Leave
    EXPECT_EQ(commands->bootloader().image, vornlib::Bytes(image.begin(), image.end()));
    EXPECT_TRUE(t.log.lines().empty());
}

TEST(FwUpdaterHandOver, HotPlugSlotIsConnectedInPairs) {
    Rig t(false);
    std::string path;
    t.attach(vornsim::bootloader_profile(), &path);
    t.dlg->_serial = "123456";
    const int opens = t.backend->totalOpens();
    report(t, {record(path, "123456", "Tw4 bootloader")});  // hidden: not connected
    EXPECT_EQ(t.backend->totalOpens(), opens);
    // If show connected the slot and hide failed to disconnect it, these rounds would pile up
    // connections, and the single report below could open the device up to four times instead of
    // once.
    for (int i = 0; i < 3; ++i) {
        t.show();
        t.hide();
    }
    t.show();
    // _serial is set again after each show or hide, so that whether the device is opened depends
    // on the connection alone.
    t.dlg->_serial = "123456";
    report(t, {record(path, "123456", "Tw4 bootloader")});
    EXPECT_EQ(t.backend->totalOpens(), opens + 1);
    t.hide();
    t.dlg->_serial = "123456";
    report(t, {record(path, "123456", "Tw4 bootloader")});
    EXPECT_EQ(t.backend->totalOpens(), opens + 1);
}

TEST(FwUpdaterHandOver, BootloaderThatCannotBeOpened) {
    Rig t(false);
    std::string path;
    t.attach(vornsim::bootloader_profile(), &path);
    t.show();
    // A known status text is put in place to show that a failed opening changes the heading and
    // leaves the status line as it was.
    t.dlg->ui->status->setText("download complete, reboot to bootloader");
    t.dlg->_serial = "123456";
    t.backend->setOpenRefused(path, true);
    const auto t0 = std::chrono::steady_clock::now();
    report(t, {record(path, "123456", "Tw4 bootloader"), record(path, "123456", "Tw4 bootloader")});
    // One record tried for about a second; the second record not at all.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    // Trying both records would take about two seconds, so an upper bound of 1900 ms tells one
    // attempt from two. The retries block the caller, which is why the time can be measured around
    // report.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    EXPECT_EQ(t.label(), "error opening the device in bootloader mode<br>close and try again");
    EXPECT_EQ(t.status(), "download complete, reboot to bootloader");
    EXPECT_FALSE(t.dlg->device);
    // The heading says it: nothing in the log.
    EXPECT_TRUE(t.log.lines().empty());
    // Still waiting: the next report is tried again.
    t.backend->setOpenRefused(path, false);
    // _serial is not set again here: the failed attempt must have kept it, otherwise this report
    // would be ignored.
    report(t, {record(path, "123456", "Tw4 bootloader")});
    EXPECT_EQ(t.status(), "Bootloader activated, starting update");
}

// A matching report only leads to the opening. The run is armed after the sensor itself has
// answered the Discover with the awaited serial and a bootloader class; each case breaks one of
// these conditions.
TEST(FwUpdaterHandOver, RunIsArmedOnlyForTheAwaitedBootloader) {
    struct Case {
        const char* name;
        std::function<void(vornsim::SensorProfile&, vornsim::SimCommands&)> setup;
        bool unplug_at_discover = false;
    } cases[] = {
        {"discover_unanswered",
         [](vornsim::SensorProfile&, vornsim::SimCommands& c) {
             c.inject(vornsim::CmdFault{vornsim::CmdFaultKind::NoAnswer, 1});
         }},
        {"other_serial_on_the_bus",
         [](vornsim::SensorProfile& p, vornsim::SimCommands&) { p.serial = 999; }},
        {"no_bootloader_class",
         [](vornsim::SensorProfile& p, vornsim::SimCommands&) { p.device_class = 2; }},
        // The adapter fails under the Discover.
        {"unplugged_at_discover", [](vornsim::SensorProfile&, vornsim::SimCommands&) {}, true},
    };
    for (const auto& c : cases) {
        Rig t(false);
        auto p = vornsim::bootloader_profile();
        auto commands = std::make_shared<vornsim::SimCommands>(p);
        // setup may edit the local profile after the commands were built from it. set_profile
        // passes the edits on; without it the cases that change the serial or the class would test
        // an ordinary bootloader.
        c.setup(p, *commands);
        commands->set_profile(p);
        auto sensor = std::make_shared<vornsim::SimSensor>();
        sensor->setCommandHandler(commands);
        const std::string path = t.backend->attach(
            sensor, vornsim::SimBackend::sensorInfo("", "123456", "Tw4 bootloader"));
        // The handler is replaced by one that detaches the sensor when the Discover (command 1)
        // arrives and then still forwards the request. The same commands object goes on recording,
        // so the check for bootloader commands holds for this case too.
        if (c.unplug_at_discover)
            sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
                [&t, path, commands](const vornsim::Request& r) {
                    if (r.cmd == 1) t.backend->remove(path);
                    return commands->handle(r);
                }));
        t.show();
        t.dlg->_serial = "123456";
        // Archive and software number are supplied so that nothing but the failed check can be the
        // reason why no run follows.
        t.dlg->_fw_archive = stream_of(vtest::firmware_zip());
        t.dlg->_app_sw_number = 263;
        report(t, {record(path, "123456", "Tw4 bootloader")});
        EXPECT_EQ(t.status(), "Activating bootloader failed") << c.name;
        QTest::qWait(1300);  // no update run follows
        EXPECT_EQ(t.status(), "Activating bootloader failed") << c.name;
        // 1300 ms outlasts the one-second pause, so a run armed by mistake would have sent its
        // first command by now.
        EXPECT_TRUE(commands->bootloader().commands.empty()) << c.name;
        // The dialog goes on waiting for this serial, as it does after the time-out.
        EXPECT_EQ(t.dlg->_serial, "123456");
        // The status line says it: nothing in the log.
        EXPECT_TRUE(t.log.lines().empty()) << c.name;
    }
}

// The Reset's outcome is not decisive: a sensor may restart without having answered. Both blocks
// therefore expect the normal waiting status first, and the failure text only from the time-out.
TEST(FwUpdaterHandOver, UnansweredOrFailedResetStillArmsTheTimeOut) {
    {
        Rig t;
        std::string path;
        auto app = t.attach(vornsim::default_sensor_profile(), &path);
        t.select(path);
        app->inject(vornsim::CmdFault{vornsim::CmdFaultKind::NoAnswer, 7});
        t.show();
        t.dlg->_download_done(nullptr, stream_of(vtest::firmware_zip()));
        EXPECT_EQ(t.status(), "download complete, reboot to bootloader");
        EXPECT_EQ(t.dlg->_serial, "123456");
        EXPECT_TRUE(t.wait_status("Activating bootloader failed", 4500));
        EXPECT_TRUE(t.log.lines().empty());
    }
    {
        Rig t;
        std::string path;
        t.attach(vornsim::default_sensor_profile(), &path);
        t.select(path);
        t.show();
        // The sensor is removed after select and show, so the dialog has already offered the
        // update when the device disappears.
        t.backend->remove(path);  // unplugged: the Reset's adapter cannot open
        t.dlg->_download_done(nullptr, stream_of(vtest::firmware_zip()));
        EXPECT_EQ(t.status(), "download complete, reboot to bootloader");
        EXPECT_TRUE(t.wait_status("Activating bootloader failed", 4500));
        EXPECT_TRUE(t.log.lines().empty());
    }
}

// The dialog is tied to the sensor that was selected when it was shown. If the selection is
// cleared or moves to another sensor during the download, neither one may be reset; the counts of
// both are checked to rule out a Reset of the wrong sensor.
TEST(FwUpdaterHandOver, OnlyTheOfferedSensorIsRestarted) {
    for (bool deselect : {false, true}) {
        Rig t;
        std::string a, b;
        auto [first, second] = t.attach_two(&a, &b);
        t.select(a);
        t.show();
        if (deselect)
            t.mw->dev.reset();
        else
            t.select(b);
        t.dlg->_download_done(nullptr, stream_of(vtest::firmware_zip()));
        EXPECT_EQ(t.status(), "no device available");
        EXPECT_EQ(first->reset_count(), 0);
        EXPECT_EQ(second->reset_count(), 0);
        EXPECT_FALSE(t.dlg->_serial);
        // The archive itself passed its check and is kept, unlike a refused one; what is missing
        // is the sensor.
        EXPECT_TRUE(t.dlg->_fw_archive);
    }
}

TEST(FwUpdaterHandOver, ArchiveIsCheckedBeforeTheSensorIsTouched) {
    const auto cases = vtest::archive_cases();
    // A case counts as refused when it has a status that does not start with "write ". Those with
    // that prefix pass the archive check and can fail only later, in the run, so they belong with
    // the good archives here. The status is tested before it is dereferenced, as good cases may
    // have none.
    const auto refused = [](const vtest::ArchiveCase& c) {
        return c.status && !c.status->startsWith("write ");
    };
    for (bool bootloader : {false, true}) {
        const char* road = bootloader ? "/bootloader" : "/reset";
        const auto profile =
            bootloader ? vornsim::bootloader_profile() : vornsim::default_sensor_profile();
        // A refused archive leaves nothing behind, so one dialog takes them all.
        {
            Rig t(false);
            std::string path;
            std::shared_ptr<vornsim::SimSensor> sensor;
            auto commands = t.attach(profile, &path, &sensor);
            t.select(path, bootloader);
            // Taken after select, so that requests sent by the selection do not count; from here
            // on a single further request fails the test.
            const std::size_t requests = sensor->requestCount();
            for (const auto& c : cases) {
                if (!refused(c)) continue;
                const std::string name = c.name + std::string(road);
                t.show();
                // The log belongs to the Rig and grows from case to case, so each case is measured
                // against the count just before it: exactly one new line.
                const std::size_t lines = t.log.lines().size();
                testing::internal::CaptureStdout();
                t.dlg->_download_done(nullptr, stream_of(c.archive));
                const std::string out = testing::internal::GetCapturedStdout();
                EXPECT_TRUE(t.status().startsWith(*c.status))
                    << name << ": " << t.status().toStdString();
                const auto logged = t.log.lines();
                ASSERT_EQ(logged.size(), lines + 1) << name;
                EXPECT_EQ(logged.back(), vtest::archive_log_line(t.status())) << name;
                // Only the software number mismatch prints to standard output, namely the two
                // numbers; each other refusal must print nothing.
                EXPECT_EQ(out, *c.status == "Software number mismatch, abort" ? "264 263\n" : "")
                    << name;
                // Nothing sent, nothing awaited or kept, no update device.
                EXPECT_EQ(sensor->requestCount(), requests) << name;
                EXPECT_FALSE(t.dlg->_serial) << name;
                EXPECT_FALSE(t.dlg->_fw_archive) << name;
                EXPECT_FALSE(t.dlg->device) << name;
                t.hide();
            }
            QTest::qWait(150);  // past the start of any run armed by mistake
            EXPECT_EQ(sensor->requestCount(), requests) << road;
            EXPECT_EQ(commands->reset_count(), 0) << road;
        }
        // A good archive goes on as before.
        for (const auto& c : cases) {
            if (refused(c)) continue;
            const std::string name = c.name + std::string(road);
            // An accepted archive leaves a pending run or an awaited serial behind, so each of
            // these cases needs a Rig of its own.
            Rig t(false);
            std::string path;
            auto commands = t.attach(profile, &path);
            t.select(path, bootloader);
            t.show();
            testing::internal::CaptureStdout();
            t.dlg->_download_done(nullptr, stream_of(c.archive));
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;
            EXPECT_EQ(t.status(),
                      bootloader ? "Starting update" : "download complete, reboot to bootloader")
                << name;
            // The Reset is sent before _download_done returns, so the count can be read without
            // waiting. A sensor already in its bootloader gets none.
            EXPECT_EQ(commands->reset_count(), bootloader ? 0 : 1) << name;
            EXPECT_TRUE(t.dlg->_fw_archive) << name;
            EXPECT_TRUE(t.log.lines().empty()) << name;
        }
    }
}

TEST(FwUpdaterHandOver, DownloadErrorIsShownAsWorded) {
    Rig t;
    std::string path;
    t.attach(vornsim::default_sensor_profile(), &path);
    t.select(path);
    t.show();
    // With an error set there is no archive. The error's text goes to the status line unchanged,
    // and no Reset follows, so no serial is awaited.
    t.dlg->_download_done(
        std::make_shared<vornconfig::DownloadError>("404 Client Error: Not Found for url: x"),
        nullptr);
    EXPECT_EQ(t.status(), "404 Client Error: Not Found for url: x");
    EXPECT_FALSE(t.dlg->_fw_archive);
    EXPECT_FALSE(t.dlg->_serial);
}

TEST(FwUpdaterHandOver, HiddenBeforeTheRunSendsNothing) {
    Rig t;
    std::string path;
    auto bl = t.attach(vornsim::bootloader_profile(), &path);
    t.select(path, true);
    t.show();
    t.dlg->_download_done(nullptr, stream_of(vtest::firmware_zip()));
    // The run starts shortly after _download_done returns, not within it, which leaves room to
    // hide the dialog first. 400 ms is well past that start; the status keeps its last text and
    // the bootloader receives no command.
    t.hide();
    QTest::qWait(400);
    EXPECT_EQ(t.status(), "Starting update");
    EXPECT_TRUE(bl->bootloader().commands.empty());
}

}  // namespace
