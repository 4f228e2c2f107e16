// The update run against the simulated bootloader: its outcome table,
// archives made by the test (stored, deflated, misplaced, missing, damaged,
// oversize, no ZIP), the metadata check, the progress bar and the adapter's
// state afterwards.
#include <QSignalSpy>
#include <algorithm>

#include "tests/configurator/fwupdater/fwupdater_rig.h"
#include "vornlib/vornlib/vornprotocol/stmblprotocol.h"

using vtest::image_bytes;
using vtest::make_zip;
using vtest::Member;
using vtest::Rig;

namespace {

// Each test builds an UpdateRun, calls its go() to run the dialog's update once on the calling
// thread, then compares three records: the status text, the commands the simulated bootloader
// noted, and the log. The run checks archive and metadata before it sends anything, then transfers
// the description, then the image, then applies and leaves. The awaited serial doubles as a
// marker: it survives a failure up to Apply and is cleared once Apply has been accepted. Faults
// are injected, or handlers swapped, after construction and before go().
constexpr const char* kSuccess = "bootloader operation successful";
// Put into the status beforehand, so a run that ends without writing a status is seen.
constexpr const char* kBefore = "Starting update";

/// A dialog whose update device is a bootloader on the simulated backend
/// (its own closed adapter), with an archive and the awaited numbers set.
struct UpdateRun {
    Rig t;
    std::string path;
    std::shared_ptr<vornsim::SimSensor> sensor;
    // Stays reachable when a test puts another handler in front of it, so commands() still shows
    // what the bootloader itself received.
    std::shared_ptr<vornsim::SimCommands> bl;
    std::shared_ptr<vornlib::AbstractZezuVerAdapter> adapter;

    explicit UpdateRun(const QByteArray& archive,
                       vornsim::SensorProfile p = vornsim::bootloader_profile()) {
        // Fills path and sensor through the pointers; device_for() below needs the path, so
        // attaching comes first.
        bl = t.attach(p, &path, &sensor);
        t.show();
        auto d = t.device_for(path);
        // The same adapter goes into the dialog's new device, so is_open() in the tests tells the
        // state of the one the run uses.
        adapter = d->protocol->adapter();
        t.dlg->device = std::make_shared<vornconfig::Device>(
            std::make_shared<vornlib::StmBlProtocol>(adapter),
            [](const QString&, const std::optional<QString>&) {});
        t.dlg->_fw_archive = vtest::stream_of(archive);
        t.dlg->_app_sw_number = 263;
        t.dlg->_serial = "123456";
        // Set last, after show() and the assignments.
        t.dlg->ui->status->setText(kBefore);
    }
    QString go() {
        t.dlg->_do_update();
        return t.status();
    }
    std::vector<int> commands() const { return bl->bootloader().commands; }
    // Counts requests at the sensor, whatever their command. It can hold only because the
    // constructor sends none either.
    bool sent_nothing() const { return sensor->requestCount() == 0; }
};

TEST(FwUpdaterRun, Success) {
    const QByteArray image = image_bytes(1000);
    UpdateRun r(vtest::firmware_zip(image));
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.go(), kSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "263 263\n");
    // 1 is Begin, 2 Data, 3 End, 4 Apply and 10 Leave. The description takes 1, 2, 3 with a single
    // Data; the 1000-byte image then needs 19 Data requests, which means 53 to 55 bytes in a full
    // one.
    std::vector<int> expected{1, 2, 3, 1};
    expected.insert(expected.end(), 19, 2);
    expected.insert(expected.end(), {3, 4, 10});
    EXPECT_EQ(r.commands(), expected);
    EXPECT_EQ(r.bl->bootloader().image, vornlib::Bytes(image.begin(), image.end()));
    // Cleared by success, which is why the serial has to be set again for the second go() below.
    EXPECT_FALSE(r.t.dlg->_serial);
    EXPECT_TRUE(r.t.log.lines().empty());
    EXPECT_FALSE(r.adapter->is_open());  // the scope opened it and closed it again
    // Nothing else of the dialog changed.
    EXPECT_TRUE(r.t.dlg->_fw_archive);
    EXPECT_TRUE(r.t.dlg->device);
    EXPECT_EQ(r.t.dlg->_app_sw_number, 263);
    // One update, one run: a run that comes due after the success (a second
    // timer, a bootloader announced again) sends nothing.
    const std::size_t requests = r.sensor->requestCount();
    // With the serial back in place, its absence cannot be what holds the second run back; having
    // succeeded already must be.
    r.t.dlg->_serial = "123456";
    EXPECT_EQ(r.go(), kSuccess);
    EXPECT_EQ(r.sensor->requestCount(), requests);
}

// The failed run has already read from the archive stream, so the second one succeeds only if it
// does not carry on from where the first stopped. The serial has to survive the failure too.
TEST(FwUpdaterRun, RunAfterAFailureReadsTheArchiveFromItsStart) {
    const QByteArray image = image_bytes(1000);
    UpdateRun r(vtest::firmware_zip(image));
    // The image's second Data request goes unanswered: nothing applied.
    r.bl->inject(vornsim::CmdFault{vornsim::CmdFaultKind::NoAnswer, 13, 2, 0, 2});
    EXPECT_EQ(r.go(), "write image failed: rx: no answer");
    EXPECT_EQ(r.t.dlg->_serial, "123456");
    // The bootloader comes back: the next run sends everything again.
    EXPECT_EQ(r.go(), kSuccess);
    EXPECT_EQ(r.bl->bootloader().image, vornlib::Bytes(image.begin(), image.end()));
}

// A handler in front of the bootloader that asks for another run while the
// first one sends its image, as a timer or a hot-plug report might if the
// run ever let events through.
TEST(FwUpdaterRun, NoRunStartsInsideARun) {
    UpdateRun r(vtest::firmware_zip(image_bytes(1000)));
    int nested = 0;
    r.sensor->setCommandHandler(
        std::make_shared<vornsim::FunctionHandler>([&r, &nested](const vornsim::Request& q) {
            // The emptiness test guards data[0]. Only Data requests reach the counter, and the
            // increment comes after the comparison: 0 is the description's, 1 to 3 the image's
            // first three. The nested call therefore comes once, at the image's third Data, before
            // that request is answered.
            if (q.cmd == 13 && !q.data.empty() && q.data[0] == 2 && nested++ == 3)
                r.t.dlg->_do_update();
            return r.bl->handle(q);
        }));
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.go(), kSuccess);
    // The archive's line once: the nested call ran nothing, not even the checks.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "263 263\n");
    // commands() returns a new vector at each call, so begin() and end() must come from one kept
    // copy.
    const auto cmds = r.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 1), 2);   // Begin: description, image
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 4), 1);   // Apply
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 10), 1);  // Leave
}

// Counterpart to Success: the run closes the adapter only if it was the one to open it.
TEST(FwUpdaterRun, OpenAdapterStaysOpen) {
    UpdateRun r(vtest::firmware_zip());
    r.adapter->open();
    EXPECT_EQ(r.go(), kSuccess);
    EXPECT_TRUE(r.adapter->is_open());
}

TEST(FwUpdaterRun, Archives) {
    for (const auto& c : vtest::archive_cases()) {
        UpdateRun r(c.archive);
        const QString got = r.go();
        if (!c.status) {
            EXPECT_EQ(got, kSuccess) << c.name;
            continue;
        }
        // Only the start is compared, so a case may leave out the variable tail of a message.
        EXPECT_TRUE(got.startsWith(*c.status)) << c.name << ": " << got.toStdString();
        // A "write " failure comes from the transfer, after the archive passed its checks, so
        // requests were sent and the assertions below do not apply.
        if (got.startsWith("write ")) continue;
        EXPECT_TRUE(r.sent_nothing()) << c.name;
        const auto lines = r.t.log.lines();
        // ASSERT, because lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], vtest::archive_log_line(got)) << c.name;
        EXPECT_EQ(r.t.dlg->_serial, "123456") << c.name;
    }
}

// The printed line gives the archive's number first, then the awaited one. Text "263" prints just
// like the number 263 and still does not match, whereas 263.0 does; so the comparison cannot be
// made on the printed form.
TEST(FwUpdaterRun, SoftwareNumberByValue) {
    struct Case {
        const char* name;
        QString sw_json;
        std::optional<int> awaited;
        bool matches;
        const char* out;  // the standard-output line
    } cases[] = {
        {"equal", "263", 263, true, "263 263\n"},
        {"as_real", "263.0", 263, true, "263 263\n"},
        {"as_text", "\"263\"", 263, false, "263 263\n"},
        {"other", "264", 263, false, "264 263\n"},
        {"null", "null", 263, false, "None 263\n"},
        {"nothing_awaited", "263", std::nullopt, false, "263 None\n"},
    };
    for (const auto& c : cases) {
        const QByteArray image = image_bytes(100);
        // Only the metadata's number varies; description and image fit each other in each case, so
        // a mismatch comes from application.json alone.
        UpdateRun r(make_zip({{"application.dsc", vtest::dsc_for(image)},
                              {"application.dat", image},
                              {"application.json", vtest::meta_for(c.sw_json)}}));
        r.t.dlg->_app_sw_number = c.awaited;
        testing::internal::CaptureStdout();
        const QString got = r.go();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
        if (c.matches) {
            EXPECT_EQ(got, kSuccess) << c.name;
            continue;
        }
        EXPECT_EQ(got, "Software number mismatch, abort") << c.name;
        EXPECT_TRUE(r.sent_nothing()) << c.name;
        EXPECT_EQ(r.t.log.lines(),
                  std::vector<std::string>{"ERROR:sw number in update's metadata does not match"})
            << c.name;
    }
}

struct StepCase {
    const char* name;
    // Runs on a finished UpdateRun, so it may replace the archive as well as inject a fault.
    std::function<void(UpdateRun&)> setup;
    QString status;
    std::vector<int> last_commands;  // the end of the command list
    // True from the point where Apply has been accepted, even if Leave then fails.
    bool serial_cleared;
};

TEST(FwUpdaterRun, Steps) {
    using vornsim::CmdFault;
    using vornsim::CmdFaultKind;
    const StepCase cases[] = {
        {"description_refused",
         [](UpdateRun& r) {
             const QByteArray image = image_bytes(100);
             // The metadata says 263 and passes the dialog's own check; the description says 264,
             // so it is the bootloader that refuses, at End, and no Begin for the image follows.
             r.t.dlg->_fw_archive =
                 vtest::stream_of(make_zip({{"application.dsc", vtest::dsc_for(image, 12, 264)},
                                            {"application.dat", image},
                                            {"application.json", vtest::meta_for("263")}}));
         },
         "write description failed: Error_SwNumber",
         {1, 2, 3},
         false},
        {"image_refused",
         [](UpdateRun& r) {
             const QByteArray image = image_bytes(100);
             // The description is made for other content of the same 100 bytes' length. The
             // refusal shows after the second Data, and no End is sent.
             r.t.dlg->_fw_archive = vtest::stream_of(
                 make_zip({{"application.dsc", vtest::dsc_for(image_bytes(99) + "!")},
                           {"application.dat", image},
                           {"application.json", vtest::meta_for("263")}}));
         },
         "write image failed: Error_Validation",
         {3, 1, 2, 2},
         false},
        {"image_unanswered",
         // The image's second Data request (the description has one).
         [](UpdateRun& r) {
             // The description's Data and the image's first pass. The unanswered third is not
             // noted by the bootloader, so the list ends with one Data after Begin.
             r.bl->inject(CmdFault{CmdFaultKind::NoAnswer, 13, 2, 0, 2});
         },
         "write image failed: rx: no answer",
         {3, 1, 2},
         false},
        {"apply_ok_wait",
         [](UpdateRun& r) {
             // Ok_Wait counts as a failure for Apply, while leave_ok_wait below shows it accepted
             // for Leave.
             r.bl->inject(CmdFault{CmdFaultKind::BlStatus, 13, 4, 6});
         },
         "applying update failed: Ok_Wait",
         {3, 4},
         false},
        {"apply_bus_error",
         [](UpdateRun& r) {
             // Fails at command level, before the bootloader notes it: the list ends at End,
             // without the 4 that apply_ok_wait has.
             r.bl->inject(CmdFault{CmdFaultKind::Status, 13, 4, 13});
         },
         "applying update failed: Cmd_Error",
         {2, 3},
         false},
        {"leave_refused",
         [](UpdateRun& r) {
             // The update is already applied here, so the serial is cleared although the run
             // reports an error.
             r.bl->inject(CmdFault{CmdFaultKind::BlStatus, 13, 10, 50});
         },
         "starting application failed: Error",
         {4, 10},
         true},
        {"leave_ok_wait",
         [](UpdateRun& r) {
             r.bl->inject(CmdFault{CmdFaultKind::BlStatus, 13, 10, 6});
         },
         kSuccess,
         {4, 10},
         true},
        {"end_polled",
         [](UpdateRun& r) {
             // A not-ready answer to End is no failure; the run goes on to Apply and Leave.
             r.bl->inject(CmdFault{CmdFaultKind::NotReady, 13, 3, 2});
         },
         kSuccess,
         {4, 10},
         true},
    };
    for (const auto& c : cases) {
        UpdateRun r(vtest::firmware_zip(image_bytes(100)));
        c.setup(r);
        EXPECT_EQ(r.go(), c.status) << c.name;
        const auto cmds = r.commands();
        // Keeps the iterator subtraction below from reaching before the start of the list.
        ASSERT_GE(cmds.size(), c.last_commands.size()) << c.name;
        EXPECT_EQ(std::vector<int>(cmds.end() - c.last_commands.size(), cmds.end()),
                  c.last_commands)
            << c.name;
        EXPECT_EQ(!r.t.dlg->_serial, c.serial_cleared) << c.name;
        EXPECT_FALSE(r.adapter->is_open()) << c.name;
        if (c.status != kSuccess) {
            const auto lines = r.t.log.lines();
            ASSERT_FALSE(lines.empty()) << c.name;
            // Only the last line is compared; a failing step may log others before it.
            EXPECT_EQ(lines.back(), "ERROR:" + c.status.toStdString()) << c.name;
        }
    }
}

// A handler in front of the bootloader that unplugs the sensor at its
// sixth Data request, as a cable pulled mid-image.
class Unplugger final : public vornsim::CommandHandler {
  public:
    Unplugger(std::shared_ptr<vornsim::SimCommands> inner, vornsim::SimBackend& backend,
              std::string path)
        : inner_(std::move(inner)), backend_(backend), path_(std::move(path)) {}
    std::optional<vornsim::Answer> handle(const vornsim::Request& r) override {
        // Counts before comparing, so 6 is the sixth Data overall: one for the description, then
        // the image's fifth of 19. Equality makes the removal happen once; the request itself is
        // still passed on.
        if (r.cmd == 13 && !r.data.empty() && r.data[0] == 2 && ++data_ == 6)
            backend_.remove(path_);
        return inner_->handle(r);
    }

  private:
    std::shared_ptr<vornsim::SimCommands> inner_;
    // Not owned: the backend must outlive this handler's last request.
    vornsim::SimBackend& backend_;
    std::string path_;
    int data_ = 0;
};

TEST(FwUpdaterRun, UnpluggedMidImage) {
    UpdateRun r(vtest::firmware_zip(image_bytes(1000)));
    r.sensor->setCommandHandler(std::make_shared<Unplugger>(r.bl, *r.t.backend, r.path));
    const QString got = r.go();
    EXPECT_TRUE(got.startsWith("write image failed: ")) << got.toStdString();
    // The reason after the prefix is left open, but it must not be empty.
    EXPECT_GT(got.size(), QString("write image failed: ").size());
    EXPECT_EQ(r.t.dlg->_serial, "123456");
    EXPECT_FALSE(r.adapter->is_open());
}

// valueChanged fires only on a change. The description's single chunk jumps to 100; the image's
// first of 19 chunks gives 1/19, about 5.3 %, shown as 5. No 0 appears between them, and the
// sorted check starts at the second value to leave out that drop.
TEST(FwUpdaterRun, ProgressRestartsForTheImage) {
    UpdateRun r(vtest::firmware_zip(image_bytes(1000)));
    QSignalSpy values(r.t.dlg->ui->progress, &QProgressBar::valueChanged);
    EXPECT_EQ(r.go(), kSuccess);
    std::vector<int> v;
    for (const auto& args : values) v.push_back(args.at(0).toInt());
    // The 42-byte description in one chunk, then the image from 5 % on.
    ASSERT_GE(v.size(), 3u);
    EXPECT_EQ(v[0], 100);
    EXPECT_EQ(v[1], 5);
    EXPECT_EQ(v.back(), 100);
    EXPECT_TRUE(std::is_sorted(v.begin() + 1, v.end()));
}

// The three blocks fix the order of the checks: a missing or unreadable archive is reported first,
// and the missing device only once the archive has passed.
TEST(FwUpdaterRun, WithoutAnUpdateDeviceNothingIsSent) {
    {
        // Said, not left at "Starting update" for good.
        UpdateRun r(vtest::firmware_zip());
        r.t.dlg->device.reset();
        EXPECT_EQ(r.go(),
                  "update not started: no connection to the bootloader, close and try again");
        EXPECT_TRUE(r.sent_nothing());
        // This outcome goes to the status alone, unlike the archive errors, which are logged too.
        EXPECT_TRUE(r.t.log.lines().empty());
    }
    {
        // The archive checks still run.
        UpdateRun r("no zip");
        r.t.dlg->device.reset();
        EXPECT_EQ(r.go(), "the firmware archive is no ZIP archive");
    }
    {
        UpdateRun r(vtest::firmware_zip());
        r.t.dlg->_fw_archive.reset();
        EXPECT_EQ(r.go(), "no firmware archive");
        EXPECT_TRUE(r.sent_nothing());
    }
}

}  // namespace
