// The Write flow, the sensor-list download and the calibration window's
// opening.
#include <QTextDocument>
#include <QTimer>

#include "configurator/calibration.h"
#include "configurator/pre_calibration_dialog.h"
#include "rig.h"
#include "ui_calibration.h"
#include "ui_pre_calibration_dialog.h"

namespace mwtest {
namespace {

using Write = MainWindowTest;
using vornconfig::create_password_hash;

// The start is clamped to the size, so a step shorter than expected gives an empty result and a
// failed comparison instead of reading past the end. The tests use it to cut off the bytes in
// front of a password hash: 1 in Write_End, 5 in Write_Start.
Bytes tail(const Bytes& b, std::size_t from) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(std::min(from, b.size())), b.end());
}

// A read sensor, "Protect with password" ticked, Write pressed: the
// new-password prompt is open and nothing was sent yet.
Sensor start_protected_write(Write& t) {
    // The order matters: the tick needs a sensor that was read, and the requests are cleared after
    // the read so that whatever is recorded from here on was caused by Write. The helper returns a
    // value, so it can only use EXPECT; ASSERT needs a function returning void.
    t.make_window();
    Sensor s = t.plug(profile());
    t.read();
    t.w->ui->cb_pass_prot->setChecked(true);
    s.sensor->clearRequests();
    t.click(t.w->ui->but_write);
    EXPECT_TRUE(s.sensor->requests().empty());
    return s;
}

// With the box unticked there is no new password to ask for and the sensor has none, so a single
// click runs the whole transfer and both the start and the end step carry no hash.
TEST_F(Write, UntickedWritesAtOnceWithEmptyHashes) {
    make_window();
    Sensor s = plug(profile());
    read();
    // Taken before the write, to show below that success replaces the held record.
    const auto as_read = w->device()->user_config();
    s.sensor->clearRequests();
    click(w->ui->but_write);
    EXPECT_EQ(status(), "Writing configuration succeeded");
    ASSERT_EQ(s.steps(kWriteStart).size(), 1u);
    EXPECT_EQ(s.steps(kWriteStart)[0].size(), 5u);  // sub-command, ident, length: no hash
    ASSERT_FALSE(s.steps(kWriteEnd).empty());
    EXPECT_EQ(s.steps(kWriteEnd).back(), Bytes{kWriteEnd});
    EXPECT_TRUE(s.commands->password_hash().empty());
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false, false}));
    EXPECT_FALSE(dialog().isVisible());
    // The sensor took the page's copy, which is the held record now.
    EXPECT_NE(w->device()->user_config(), as_read);
    // Both sides hold the same bytes, so a later look at the held record shows what the sensor
    // really stores without reading it again.
    EXPECT_EQ(s.commands->user_config(), w->device()->user_config()->pack());
}

// The hash travels in the last step: Write_End is its sub-command byte followed by the hash of the
// new password. The sensor keeps it, which the second read proves.
TEST_F(Write, TickedAsksForTheNewPasswordAndProtectsWithIt) {
    Sensor s = start_protected_write(*this);
    EXPECT_EQ(dialog().text(), "Enter a password to protect the new configuration");
    answer("neu");
    // The hash depends on the serial number as well as the password, so the expected value has to
    // be made with the serial of the plugged profile.
    const Bytes hash = create_password_hash(QString("neu"), 123456);
    EXPECT_EQ(status(), "Writing configuration succeeded");
    EXPECT_EQ(tail(s.steps(kWriteEnd).back(), 1), hash);
    EXPECT_EQ(s.commands->password_hash(), hash);
    EXPECT_FALSE(w->ui->cb_pass_prot->isChecked());
    // The prompt forgets the password once the write is through.
    EXPECT_EQ(dialog().password(), "");

    // From now on the empty password is refused and the new one taken.
    read();
    // The read sent no password of its own accord, even though this window has just set it; the
    // prompt has to supply it.
    EXPECT_EQ(status(), "Error getting user config: wrong password");
    answer("neu");
    EXPECT_EQ(status(), "Reading configuration succeeded");
}

// Two passwords are in play: "neu", which is to protect the new configuration, and "alt", which
// unlocks the present one. The window has to hold the first while it asks, possibly several times,
// for the second.
TEST_F(Write, RefusalAsksForTheCurrentPasswordAndKeepsTheNewOne) {
    make_window();
    auto p = profile();
    const Bytes current = create_password_hash(QString("alt"), p.serial);
    p.password_hash = current;
    Sensor s = plug(p);
    read();
    answer("alt");
    ASSERT_EQ(status(), "Reading configuration succeeded");
    const auto as_read = w->device()->user_config();

    // Having unlocked the read with "alt" does not carry over to the write: the first attempt
    // below is refused and the prompt changes its question.
    w->ui->cb_pass_prot->setChecked(true);
    click(w->ui->but_write);
    answer("neu");
    EXPECT_EQ(status(), "Wrong password to unlock current configuration");
    EXPECT_EQ(dialog().text(), "Enter the password to unlock the current configuration");
    EXPECT_TRUE(w->ui->cb_pass_prot->isChecked());
    EXPECT_EQ(w->device()->user_config(), as_read);  // a refused write keeps the record as read
    EXPECT_EQ(s.commands->password_hash(), current);

    // A wrong answer changes nothing and leaves the prompt ready for another try.
    answer("nochmal-falsch");
    EXPECT_EQ(status(), "Wrong password to unlock current configuration");
    // Forgets the refused attempts, so that index 0 of the start steps below is the accepted one.
    s.sensor->clearRequests();
    answer("alt");
    EXPECT_EQ(status(), "Writing configuration succeeded");
    // The first 5 bytes are sub-command, ident and length; what follows is the hash that unlocks
    // the sensor.
    EXPECT_EQ(tail(s.steps(kWriteStart)[0], 5), current);
    // "neu" was typed once, before two refusals, and is still the password that gets set.
    EXPECT_EQ(s.commands->password_hash(), create_password_hash(QString("neu"), p.serial));
    EXPECT_FALSE(w->ui->cb_pass_prot->isChecked());
}

// Cancelling sends nothing and leaves the form as it was, so the next press of Write starts over
// with the question for the new password.
TEST_F(Write, CancelKeepsTheTick) {
    Sensor s = start_protected_write(*this);
    cancel();
    EXPECT_TRUE(s.sensor->requests().empty());
    EXPECT_TRUE(w->ui->cb_pass_prot->isChecked());
    EXPECT_TRUE(w->ui->but_write->isEnabled());
    click(w->ui->but_write);
    EXPECT_EQ(dialog().text(), "Enter a password to protect the new configuration");
}

// A failure reported by the sensor unticks the box, unlike a cancelled prompt or a refused
// password, which both keep the tick. Write stays enabled and the record as read is kept, so the
// user can try again.
TEST_F(Write, AFailedWriteKeepsWriteEnabledAndUnticks) {
    make_window();
    Sensor s = plug(profile());
    read();
    const auto as_read = w->device()->user_config();
    w->ui->cb_pass_prot->setChecked(true);
    // Together with the loop this queues 31 refusals of the end step, so further tries at that
    // step would be refused as well.
    s.commands->inject({vornsim::CmdFaultKind::TransferStatus, kUserConfig, kWriteEnd, 9});
    for (int i = 0; i < 30; ++i)
        s.commands->inject({vornsim::CmdFaultKind::TransferStatus, kUserConfig, kWriteEnd, 9});
    click(w->ui->but_write);
    answer("neu");
    EXPECT_EQ(status(), "Writing configuration failed: Write_End: Validation_Error");
    EXPECT_TRUE(w->ui->but_write->isEnabled());
    EXPECT_FALSE(w->ui->cb_pass_prot->isChecked());
    EXPECT_EQ(w->device()->user_config(), as_read);
}

// A step the sensor refuses or leaves unanswered: the failure names the step
// and the status (or what was wrong with the answer).
struct RefusedRow {
    // Becomes the last part of the test's name.
    const char* name;
    std::uint8_t step;
    int status;   ///< the step's status byte; 0: no answer
    int answers;  ///< how many answers get it
    // The part after "Writing configuration failed: ", which is the same for both windows.
    const char* shown;
};

// GoogleTest finds this by argument lookup in the type's namespace and prints the row's name in
// reports; without it a failing row would show as raw bytes.
void PrintTo(const RefusedRow& row, std::ostream* os) {
    *os << row.name;
}

// The number of answers has to cover every try made at that step, or a later good answer would let
// the write succeed; Not_Ready and the missing answer therefore come ten times. Status 77 has no
// name, so the number itself is shown. Step 2 is a data chunk, which shows that a refusal in the
// middle of the transfer is named too.
const RefusedRow kRefused[] = {
    {"OkLater", kWriteEnd, 2, 1, "Write_End: Ok_Later"},
    {"SizeError", kWriteEnd, 6, 1, "Write_End: Size_Error"},
    {"IdentError", kWriteEnd, 4, 1, "Write_End: Ident_Error"},
    {"ValidationError", kWriteEnd, 9, 1, "Write_End: Validation_Error"},
    {"TenTimesNotReady", kWriteEnd, 3, 10, "Write_End: Not_Ready"},
    {"UnknownStatus", kWriteEnd, 77, 1, "Write_End: status 77"},
    {"RefusedChunk", 2, 7, 1, "Write_Data: Crc_Error"},
    {"NoAnswerToTheStart", kWriteStart, 0, 10, "Write_Start: rx: no answer"},
};

// The command is a parameter so that one table serves the user configuration and the calibration
// record. Each fault queued covers one answer: the row with ten Not_Ready answers queues ten. A
// status of 0 is never sent as a status byte but turned into silence.
void inject_refusal(Sensor& s, int cmd, const RefusedRow& row) {
    for (int i = 0; i < row.answers; ++i) {
        if (row.status == 0)
            s.commands->inject({vornsim::CmdFaultKind::NoAnswer, cmd, row.step});
        else
            s.commands->inject({vornsim::CmdFaultKind::TransferStatus, cmd, row.step, row.status});
    }
}

// Two tests share this fixture, so the 8 rows give 16 runs.
class Refused : public MainWindowTest, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(Refused, TheFailureNamesTheStepAndStatus) {
    const RefusedRow& row = GetParam();
    make_window();
    Sensor s = plug(profile());
    read();
    // Queued after the read, so that only the write meets the faults. The box is unticked, so the
    // click goes straight to the transfer with no prompt.
    inject_refusal(s, kUserConfig, row);
    click(w->ui->but_write);
    EXPECT_EQ(status(), QString("Writing configuration failed: ") + row.shown);
    EXPECT_TRUE(w->ui->but_write->isEnabled());
    // The next write, answered Ok all through, says nothing of the last one.
    s.commands->clear_faults();
    click(w->ui->but_write);
    EXPECT_EQ(status(), "Writing configuration succeeded");
}

// The calibration window has its own status bar and reports through the log as well, where the
// handler puts the logger's name in front: the same text appears bare in one and after
// "calibration:" in the other.
TEST_P(Refused, TheCalibrationWindowNamesThemToo) {
    const RefusedRow& row = GetParam();
    Sensor s = calibrating();
    ASSERT_NE(w->_calibUi, nullptr);
    // 18 is the command the calibration record is written with.
    inject_refusal(s, 18, row);
    w->_calibUi->_write();
    const QString text = QString("Writing configuration failed: ") + row.shown;
    EXPECT_EQ(w->_calibUi->_statusbar->currentMessage(), text);
    ASSERT_FALSE(colored_lines("red").isEmpty());
    EXPECT_EQ(colored_lines("red").last(), "calibration:" + text);
    s.commands->clear_faults();
    w->_calibUi->_write();
    EXPECT_EQ(w->_calibUi->_statusbar->currentMessage(), "Writing configuration succeeded");
    // The comparison takes in the whole green log, so the failed write before must not have left a
    // success line.
    EXPECT_EQ(colored_lines("green"), QStringList{"calibration:Writing configuration succeeded"});
}

// The function makes the last part of each test name, as in
// Table/Refused.TheFailureNamesTheStepAndStatus/OkLater. Names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Refused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// The sensor goes while its record is on the way: the adapter's text, after
// the write's own.
TEST_F(Write, AnUnplugDuringTheWriteSaysTheWriteFailed) {
    make_window();
    Sensor s = plug(profile());
    read();
    w->ui->cb_pass_prot->setChecked(true);
    // Local copies for the handler below, which the sensor keeps and calls later: it captures by
    // value, and a fixture member cannot be named in a plain capture list.
    auto commands = s.commands;
    auto backend_ = backend;
    const std::string path = s.path;
    s.sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
        [commands, backend_, path](const vornsim::Request& r) {
            // Sub-command 2 is a data chunk, so the start step has already gone through when the
            // device vanishes. The test for empty data comes first because it guards the access to
            // the first byte.
            if (r.cmd == kUserConfig && !r.data.empty() && r.data[0] == 2) backend_->remove(path);
            return commands->handle(r);
        }));
    click(w->ui->but_write);
    answer("neu");
    EXPECT_TRUE(status().startsWith("Writing configuration failed: ")) << status().toStdString();
    EXPECT_TRUE(status().contains("device disconnected")) << status().toStdString();
    // One red line in all: the unplug adds none of its own to the write's failure.
    EXPECT_EQ(colored_lines("red"), QStringList{status()});
    ASSERT_TRUE(wait_entries(0));
}

// The unplug closes the calibration window right after its write: its result
// stays in the main window's log.
TEST_F(Write, AnUnplugDuringTheCalibrationWriteLeavesItsResultInTheLog) {
    Sensor s = calibrating();
    ASSERT_NE(w->_calibUi, nullptr);
    auto commands = s.commands;
    auto backend_ = backend;
    const std::string path = s.path;
    s.sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
        [commands, backend_, path](const vornsim::Request& r) {
            // The same trick as for the user configuration, now on the calibration command: the
            // sensor goes at a data chunk, with the transfer under way.
            if (r.cmd == 18 && !r.data.empty() && r.data[0] == 2) backend_->remove(path);
            return commands->handle(r);
        }));
    w->_calibUi->ui->but_write->click();
    // The window is dropped in the course of handling the unplug, so the test waits for the
    // adapter list to empty before it looks for it.
    ASSERT_TRUE(wait_entries(0));
    EXPECT_EQ(w->_calibUi, nullptr);
    const QStringList red = colored_lines("red");
    // An ASSERT, because the lines below index the first entry.
    ASSERT_EQ(red.size(), 1) << red.join(" | ").toStdString();
    EXPECT_TRUE(red[0].startsWith("calibration:Writing configuration failed: "))
        << red[0].toStdString();
    EXPECT_TRUE(red[0].contains("device disconnected")) << red[0].toStdString();
}

// The sensor is plugged but not read, so there is no page to take a record from. The method is
// called directly, without going through the button.
TEST_F(Write, NothingIsWrittenWithoutAPage) {
    make_window();
    Sensor s = plug(profile());
    w->write_config();
    EXPECT_TRUE(s.sensor->requests().empty());
}

// ------------------------------------------------------------ download

struct DownloadRow {
    const char* name;
    Download download;
    // The complete list of red log lines expected, so a row also fails on an extra error.
    QStringList red;
    bool merged;  ///< "Updated configuration downloaded"
};

void PrintTo(const DownloadRow& row, std::ostream* os) {
    *os << row.name;
}

class DownloadTable : public MainWindowTest, public ::testing::WithParamInterface<DownloadRow> {};

// Each way a download can end. A failed one must leave the list in use untouched, and its log line
// doubles as the reason given to the firmware-update dialog; a merged one reports no problem.
TEST_P(DownloadTable, ResultOfTheDownload) {
    const DownloadRow& row = GetParam();
    download = row.download;
    make_window();
    // A copy, not a reference: the comparison at the end needs the list as it stood here.
    const vornconfig::SensorTree before = w->vorn_sensors();
    // Runs the event loop for a fixed time, since the failing rows have no common status text to
    // wait for.
    QTest::qWait(100);
    EXPECT_EQ(colored_lines("red"), row.red);
    EXPECT_EQ(status() == "Updated configuration downloaded", row.merged) << status().toStdString();
    // What the firmware-update dialog is told of a list that is not in use.
    EXPECT_EQ(w->sensor_list_problem(),
              row.merged ? std::nullopt : std::optional<QString>(row.red.value(0)));
    if (row.red.size() == 1 && !row.merged) {
        EXPECT_EQ(w->vorn_sensors(), before);
    }
}

// Columns count from 1. The truncated text is 17 characters long, so its end is reported at column
// 18; in the text with the bad byte, 13 characters come before it, hence column 14. TooDeep nests
// 100 levels against a limit of 64. An empty "models" counts as a valid list and is merged, while
// a missing one is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadTable,
    ::testing::Values(
        DownloadRow{
            "Error", {Download::Error, {}}, {"could not download 'vorn-sensors.json'"}, false},
        DownloadRow{"NotJson",
                    {Download::Body, "Sensor list"},
                    {"could not parse 'vorn-sensors.json': parse error at line 1, column 1: "
                     "syntax error while parsing value - invalid literal"},
                    false},
        DownloadRow{"Truncated",
                    {Download::Body, R"({"models": {"A": )"},
                    {"could not parse 'vorn-sensors.json': parse error at line 1, column 18: "
                     "syntax error while parsing value - unexpected end of input; expected "
                     "'[', '{', or a literal"},
                    false},
        DownloadRow{"NotUtf8",
                    {Download::Body, "{\"models\": {\"\xff\": {}}}"},
                    {"could not parse 'vorn-sensors.json': parse error at line 1, column 14: "
                     "syntax error while parsing object key - invalid string: ill-formed "
                     "UTF-8 byte; expected string literal"},
                    false},
        DownloadRow{"TooDeep",
                    {Download::Body, QByteArray(100, '[') + QByteArray(100, ']')},
                    {"could not parse 'vorn-sensors.json': nested deeper than 64 levels"},
                    false},
        DownloadRow{"EmptyObject", {Download::Body, "{}"}, {"error in 'vorn-sensors.json'"}, false},
        DownloadRow{
            "NoObject", {Download::Body, "[1, 2]"}, {"error in 'vorn-sensors.json'"}, false},
        DownloadRow{"EmptyModels", {Download::Body, R"({"models": {}, "version": 2})"}, {}, true},
        DownloadRow{"ModelsNotAMapping",
                    {Download::Body, R"({"models": [1]})"},
                    {"'models' of 'vorn-sensors.json' is not a mapping"},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// Three cases in one list: NEW-1 is unknown and gets added, VTH-2 is known and brings only its
// firmware, BAD has a number for a name. The bad entry costs one red line and is left out; the
// other two are still merged and the download counts as a success.
TEST_F(Write, DownloadMergesNewAndChangedModelsAndDropsBadOnes) {
    download = {Download::Body, R"({"models": {
        "NEW-1": {"name": "NEW-1", "firmware": {"number": 777, "variants": []}},
        "VTH-2": {"firmware": {"number": 264, "variants": [
            {"version": "0.13", "compatible_print_numbers": [42], "url": "https://x/c.zip"}]}},
        "BAD": {"name": 5}}})"};
    make_window();
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Updated configuration downloaded"; }));
    const auto& tree = w->vorn_sensors();
    EXPECT_EQ(tree.at("NEW-1").at("firmware").at("number"), 777);
    EXPECT_EQ(tree.at("VTH-2").at("firmware").at("number"), 264);
    // The list of variants comes from the download, while fields it does not mention, such as the
    // name and the channels checked next, survive.
    ASSERT_EQ(tree.at("VTH-2").at("firmware").at("variants").size(), 1u);
    EXPECT_EQ(tree.at("VTH-2").at("name"), "VTH-2");  // kept from the built-in list
    EXPECT_TRUE(tree.at("VTH-2").contains("channels"));
    EXPECT_FALSE(tree.contains("BAD"));
    ASSERT_EQ(colored_lines("red").size(), 1);
    EXPECT_TRUE(colored_lines("red")[0].contains("BAD"));
    // Dotted paths reach merged content like the built-in one.
    EXPECT_NE(vornconfig::nodeAt(tree, "NEW-1.firmware.number"), nullptr);
}

// -------------------------------------------------------------- calibration

TEST_F(Write, ActiveChannelsShowTheNoticeInstead) {
    // Channels 1 and 3 are active. The notice counts from 1, so {true, false, true} is shown as
    // "1,3".
    make_window();
    auto p = profile();
    p.user_config = user_config_2({true, false, true});
    plug(p);
    read();
    bool noticed = false;
    QWidget* parent = nullptr;
    QString title;
    QStringList bold;
    // The click on Calibration blocks in the notice's own event loop until the notice is closed,
    // so this has to be queued beforehand and runs inside that loop. It copies out what the test
    // needs, as the checks come after the notice has closed.
    QTimer::singleShot(0, [&] {
        auto* notice = qobject_cast<PreCalibrationDialog*>(QApplication::activeModalWidget());
        noticed = notice != nullptr;
        // Without a notice there is nothing to inspect or close; the ASSERT after the click then
        // reports it.
        if (!notice) return;
        parent = notice->parentWidget();
        title = notice->windowTitle();
        // The runs the label shows in bold, as Qt renders its Markdown.
        QTextDocument doc;
        doc.setMarkdown(notice->ui->label->text());
        for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
            for (auto it = b.begin(); !it.atEnd(); ++it)
                if (it.fragment().charFormat().fontWeight() >= QFont::Bold)
                    bold << it.fragment().text();
        // Ends the modal loop and lets the click below return.
        notice->ui->buttonBox->button(QDialogButtonBox::Close)->click();
    });
    click(w->ui->but_calib);
    ASSERT_TRUE(noticed);
    EXPECT_EQ(parent, w.get());
    EXPECT_EQ(title, "Kiv VornConfigurator - Calibration");
    EXPECT_EQ(bold, QStringList({"Calibration can not be performed if a channel configuration "
                                 "is active.",
                                 "1,3"}));
    EXPECT_EQ(w->_calibUi, nullptr);
    EXPECT_TRUE(w->isEnabled());
}

// Closing only hides the calibration window, so its pointer stays good and the next opening shows
// the same object. The close also triggers a Read, and the main window is enabled again by the
// time it returns.
TEST_F(Write, CalibrationOpensDisablesAndItsCloseReadsThenEnables) {
    make_window();
    Sensor s = plug(profile());
    read();
    click(w->ui->but_calib);
    ASSERT_NE(w->_calibUi, nullptr);
    Calibration* first = w->_calibUi.get();
    EXPECT_TRUE(first->isVisible());
    EXPECT_FALSE(w->isEnabled());
    // Drops the requests of the first read and the opening, so the count below belongs to the
    // close alone.
    s.sensor->clearRequests();
    first->close();
    EXPECT_EQ(s.count(kDiscover), 1);  // the Read ran
    EXPECT_TRUE(w->isEnabled());
    // Shown again, the same window.
    w->_show_calibration(true);
    EXPECT_EQ(w->_calibUi.get(), first);
    EXPECT_TRUE(first->isVisible());
}

// This profile leaves the Calibration button disabled after a read, yet the shortcut still opens
// the window: the gate is on the button, not on the opening.
TEST_F(Write, ShortcutOpensCalibrationBelowTheFirmwareGate) {
    make_window();
    plug(profile(1, 0, 10));
    read();
    ASSERT_FALSE(w->ui->but_calib->isEnabled());
    w->activateWindow();
    // A shortcut fires only in the active window, so the key press must wait for the activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    QTest::keyClick(w.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_NE(w->_calibUi, nullptr);
    EXPECT_TRUE(w->_calibUi->isVisible());
}

// A plugged sensor is not enough: without a read no window is made, and the main window must not
// be left disabled with nothing to close.
TEST_F(Write, NoCalibrationWithoutARead) {
    make_window();
    plug(profile());
    w->_show_calibration(true);
    EXPECT_EQ(w->_calibUi, nullptr);
    EXPECT_TRUE(w->isEnabled());
}

// Removing the sensor being calibrated has to undo the disabled main window too, or the user would
// be locked out.
TEST_F(Write, UnplugWhileCalibratingReadsTheNextSensorAndDropsTheWindow) {
    make_window();
    Sensor a = plug(profile(1));
    Sensor b = plug(profile(2), 2);
    read();
    click(w->ui->but_calib);
    ASSERT_NE(w->_calibUi, nullptr);
    backend->remove(a.path);
    // One of two adapters is left. No further wait follows, so the window must be gone and the
    // other sensor read by the time the list has shrunk.
    ASSERT_TRUE(wait_entries(1));
    EXPECT_EQ(w->_calibUi, nullptr);
    EXPECT_TRUE(w->isEnabled());
    // Exactly one read of the second sensor: the earlier one went to the first.
    EXPECT_EQ(b.count(kDiscover), 1);
    EXPECT_EQ(w->ui->lab_serial->text(), "2");
    // The next opening makes a new window for the new sensor.
    w->_show_calibration(true);
    ASSERT_NE(w->_calibUi, nullptr);
}

}  // namespace
}  // namespace mwtest
