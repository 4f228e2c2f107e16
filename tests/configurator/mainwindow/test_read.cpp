// The Read flow, the identity labels and the firmware offer.
#include "rig.h"
#include "tests/configurator/visual_order.h"

namespace mwtest {
namespace {

using Read = MainWindowTest;
using vornconfig::create_password_hash;

const std::vector<bool> kNone{false, false, false, false, false};
// The state of the five device buttons after a Read that ended before a configuration page was
// built, and also after reading a bootloader: just the first stays enabled.
const std::vector<bool> kReadOnly{true, false, false, false, false};
const std::vector<bool> kAll{true, true, true, true, true};

// No sensor is plugged in, so the kept text shows that read_config() returns before it touches the
// status bar.
TEST_F(Read, WithoutASelectionNothingHappens) {
    make_window();
    w->ui->statusbar->showMessage("kept");
    w->read_config();
    EXPECT_EQ(status(), "kept");
}

TEST_F(Read, ReadsEverythingAndEnablesTheDeviceButtons) {
    make_window();
    Sensor s = plug(profile());
    w->ui->statusbar->showMessage("old");
    read();
    // Discover, Description, the hash and both capability records, then the
    // user configuration's transfer.
    const std::vector<int> cmds = s.cmds();
    // Guards the iterator arithmetic below, since begin() + 5 needs at least five entries. More
    // than six also means at least two user configuration requests: 7 - 5 = 2.
    ASSERT_GT(cmds.size(), 6u);
    EXPECT_EQ(
        std::vector<int>(cmds.begin(), cmds.begin() + 5),
        (std::vector<int>{kDiscover, kDescription, kCapabilities, kCapabilities, kCapabilities}));
    for (std::size_t i = 5; i < cmds.size(); ++i) EXPECT_EQ(cmds[i], kUserConfig) << i;
    EXPECT_EQ(status(), "Reading configuration succeeded");
    ASSERT_NE(w->config_ui, nullptr);
    EXPECT_EQ(w->ui->config->layout()->count(), 1);
    EXPECT_EQ(buttons(), kAll);
    EXPECT_EQ(w->ui->lab_serial->text(), "123456");
    EXPECT_EQ(visualorder::unmarked(w->ui->lab_version->text()), "0.11 'Tw4 sensor'");
    // The Device wrote its records to the pane, plain.
    EXPECT_TRUE(log_lines().contains("Discover"));
    EXPECT_TRUE(colored_lines("red").isEmpty());

    // A second Read leaves one page, the new one.
    Userconfig_Base* first = w->config_ui.get();
    // The layout count checked next would be 2 if the new page were added without taking the old
    // one out of the layout.
    read();
    EXPECT_EQ(w->ui->config->layout()->count(), 1);
    EXPECT_NE(w->config_ui.get(), first);
    EXPECT_FALSE(first->isVisible());
}

TEST_F(Read, ASilentSensorEndsTheReadWithItsWireError) {
    make_window();
    Sensor s = plug(profile());
    // This first Read succeeds and fills the labels, so that the checks after the failing one can
    // tell kept text from text that was never set.
    read();
    s.sensor->clearRequests();
    // Replaces the whole command handler, so every later request stays unanswered, not just one
    // queued fault's worth.
    s.sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
        [](const vornsim::Request&) { return std::nullopt; }));
    w->ui->statusbar->showMessage("old");
    read();
    EXPECT_EQ(status(), "error from 'discover': rx: no answer");
    // The number of attempts is left open, because a Discover may be repeated; what counts is that
    // no later command follows it.
    for (int cmd : s.cmds()) EXPECT_EQ(cmd, kDiscover);
    // The labels keep what they showed; the window stays usable.
    EXPECT_EQ(w->ui->lab_serial->text(), "123456");
    EXPECT_TRUE(w->ui->but_read->isEnabled());
}

TEST_F(Read, NoAnswerToTheDescriptionEndsTheReadThere) {
    make_window();
    auto p = profile();
    Sensor s = plug(p);
    s.commands->inject({vornsim::CmdFaultKind::NoAnswer, kDescription});
    // With the one above, nine faults are queued, so a repeated Description finds no answer
    // either.
    for (int i = 0; i < 8; ++i) s.commands->inject({vornsim::CmdFaultKind::NoAnswer, kDescription});
    read();
    EXPECT_EQ(s.count(kCapabilities), 0);
    EXPECT_EQ(s.count(kUserConfig), 0);
    EXPECT_EQ(status(), "error from 'description': rx: no answer");
    // Empty because no Read has filled the label yet. After an earlier successful Read the old
    // text would stay, as in the silent sensor's case.
    EXPECT_EQ(visualorder::unmarked(w->ui->lab_name->text()), "");
    EXPECT_EQ(buttons(), kReadOnly);
}

// Each answer the Read cannot use ends it at that command, and the status bar
// says which command and what was wrong on the wire.
struct NoAnswerRow {
    const char* name;
    // Runs after the sensor is plugged in and before the Read. It gets the whole Sensor, so a row
    // can fault the wire, inject a command fault or replace the handler.
    std::function<void(Sensor&)> fault;
    const char* status;  ///< the start of the status text
    int last_cmd;        ///< the last command sent
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NoAnswerRow. Without it a failing case would print the row as raw bytes.
void PrintTo(const NoAnswerRow& row, std::ostream* os) {
    *os << row.name;
}

// WithParamInterface adds just the parameter; the test base class already comes with
// MainWindowTest, and TestWithParam would bring in a second one.
class NoAnswer : public MainWindowTest, public ::testing::WithParamInterface<NoAnswerRow> {};

TEST_P(NoAnswer, EndsTheReadAndSaysWhy) {
    const NoAnswerRow& row = GetParam();
    make_window();
    Sensor s = plug(profile());
    row.fault(s);
    read();
    // Compared as a prefix, since the sequence and crc texts go on with the received bytes.
    EXPECT_TRUE(status().startsWith(row.status)) << status().toStdString();
    // Has to be an ASSERT: back() on an empty list is undefined.
    ASSERT_FALSE(s.cmds().empty());
    EXPECT_EQ(s.cmds().back(), row.last_cmd);
    EXPECT_EQ(s.count(kUserConfig), 0);
    EXPECT_EQ(visualorder::unmarked(w->ui->lab_name->text()), "");
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false, false}));
}

// Answers to the Description wait `delay` (the rig's reads give up after 40 ms).
void late_description(Sensor& s, std::chrono::milliseconds delay) {
    // The handler outlives this call, so it captures copies and not `s`. It passes each request on
    // to the original commands and delays just the Description, so Discover is still answered in
    // time.
    auto commands = s.commands;
    s.sensor->setCommandHandler(
        std::make_shared<vornsim::FunctionHandler>([commands, delay](const vornsim::Request& r) {
            auto answer = commands->handle(r);
            if (answer && r.cmd == kDescription) answer->delay = delay;
            return answer;
        }));
}

// The queued wire faults hit the first request of the Read, which is Discover; the other rows aim
// at the Description by its command. A wrong address surfaces as a crc error. The late answer
// comes after 300 ms, long past the 40 ms limit, and so counts as none. Row names become test
// names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, NoAnswer,
    ::testing::Values(
        NoAnswerRow{"Silent", [](Sensor& s) { s.sensor->queueFault(vornsim::FaultKind::NoAnswer); },
                    "error from 'discover': rx: no answer", kDiscover},
        NoAnswerRow{"WrongSequenceByte",
                    [](Sensor& s) { s.sensor->queueFault(vornsim::FaultKind::WrongSeq); },
                    "error from 'discover': seq: received: ", kDiscover},
        NoAnswerRow{"WrongAddress",
                    [](Sensor& s) { s.sensor->queueFault(vornsim::FaultKind::WrongAddr); },
                    "error from 'discover': crc: received: ", kDiscover},
        NoAnswerRow{"PagedReadThatNeverEnds",
                    [](Sensor& s) {
                        // A page without data leaves the offset at 0, so a reader that loops until
                        // the record is complete would ask for the same page forever. The expected
                        // text shows that it gives up instead.
                        s.commands->inject({vornsim::CmdFaultKind::ZeroProgressPage, kDescription});
                    },
                    "error from 'description': page: no data at offset 0", kDescription},
        NoAnswerRow{"LateAnswer",
                    [](Sensor& s) { late_description(s, std::chrono::milliseconds(300)); },
                    "error from 'description': rx: no answer", kDescription}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Read, ABootloaderGetsDiscoverAndDescriptionOnly) {
    make_window();
    auto p = vornsim::bootloader_profile(123456);
    p.application = {true, 263, 11, 0, "app"};
    Sensor s = plug(p);
    read();
    // An exact match: neither the capabilities nor the user configuration is asked for.
    EXPECT_EQ(s.cmds(), (std::vector<int>{kDiscover, kDescription}));
    EXPECT_EQ(w->config_ui, nullptr);
    EXPECT_EQ(buttons(), kReadOnly);
    // Stopping early is normal for a bootloader, so neither success nor an error is reported.
    EXPECT_EQ(status(), "");
    EXPECT_EQ(visualorder::unmarked(w->ui->lab_name->text()), "<b>Bootloader</b> for  (VTH-2/263)");
    ASSERT_NE(w->_fwup_button, nullptr);
    EXPECT_TRUE(w->_fwup_button->isVisible());
    // The wording differs from the "v0.12 available" that a running application gets from the same
    // list.
    EXPECT_EQ(w->_fwup_button->text(), "Load application v0.12");
}

TEST_F(Read, RefusedThenWrongThenRightPassword) {
    make_window();
    Sensor s = plug_protected("geheim");
    read();
    EXPECT_EQ(status(), "Error getting user config: wrong password");
    EXPECT_TRUE(dialog().isVisible());
    EXPECT_EQ(dialog().text(), "Enter the password to unlock the current configuration");
    // The labels were refreshed before the prompt is answered.
    EXPECT_EQ(w->ui->lab_serial->text(), "123456");
    EXPECT_EQ(buttons(), kReadOnly);
    EXPECT_EQ(w->config_ui, nullptr);

    // Cleared before each answer, so the counts below cover just the Read which that answer
    // starts.
    s.sensor->clearRequests();
    answer("falsch");
    EXPECT_EQ(status(), "Error getting user config: wrong password");
    EXPECT_TRUE(dialog().isVisible());
    // A refused entry is wiped, so the next attempt starts from an empty field.
    EXPECT_EQ(dialog().password(), "");
    // OK runs the whole Read again, once: the sensor may have changed
    // while the prompt was open.
    EXPECT_EQ(s.steps(kReadStart).size(), 1u);
    EXPECT_EQ(s.count(kDiscover), 1);

    s.sensor->clearRequests();
    answer("geheim");
    EXPECT_FALSE(dialog().isVisible());
    EXPECT_EQ(status(), "Reading configuration succeeded");
    EXPECT_EQ(dialog().password(), "");
    EXPECT_NE(w->config_ui, nullptr);
    EXPECT_EQ(buttons(), kAll);
    // The serial number goes into the hash, so the same password gives other bytes on another
    // sensor.
    const Bytes hash = create_password_hash(QString("geheim"), 123456);
    Bytes start{kReadStart};
    start.insert(start.end(), hash.begin(), hash.end());
    // One start request, already carrying the hash: the Read does not first try without the
    // password.
    EXPECT_EQ(s.steps(kReadStart), std::vector<Bytes>{start});
}

TEST_F(Read, AnEmptyEntryRepeatsTheReadWithoutPassword) {
    make_window();
    Sensor s = plug_protected("geheim");
    read();
    s.sensor->clearRequests();
    answer("");
    // The request is the bare start byte. An empty entry means no password, so no hash of an empty
    // string is appended.
    EXPECT_EQ(s.steps(kReadStart), std::vector<Bytes>{Bytes{kReadStart}});
    EXPECT_TRUE(dialog().isVisible());
}

TEST_F(Read, CancelSendsNothingAndKeepsTheTypedText) {
    make_window();
    Sensor s = plug_protected("geheim");
    read();
    dialog().ui->password->setText("half");
    s.sensor->clearRequests();
    cancel();
    EXPECT_FALSE(dialog().isVisible());
    EXPECT_TRUE(s.sensor->requests().empty());
    // Cancel leaves the field alone, unlike an answered prompt or a change of selection, which
    // both clear it.
    EXPECT_EQ(dialog().password(), "half");
}

// A prompt belongs to the sensor it was opened for.
TEST_F(Read, AnotherSelectionDropsTheOpenPrompt) {
    make_window();
    Sensor a = plug_protected("geheim", 1);
    Sensor b = plug(profile(2), 2);
    read();
    ASSERT_TRUE(dialog().isVisible());
    // Typed text makes the clearing visible; an untouched field would be empty anyway.
    dialog().ui->password->setText("geheim");
    w->ui->cb_adapter->setCurrentIndex(1);
    EXPECT_FALSE(dialog().isVisible());
    EXPECT_EQ(dialog().password(), "");
    a.sensor->clearRequests();
    emit dialog().button()->accepted();  // nothing waits on it any more
    EXPECT_TRUE(a.sensor->requests().empty());
    // B's request log was never cleared, so this also shows that selecting B sends nothing to it.
    EXPECT_TRUE(b.sensor->requests().empty());
}

TEST_F(Read, AFailingUserConfigReadShowsItsTextAndRefreshesTheLabels) {
    make_window();
    Sensor s = plug(profile());
    // The transfer fails with a status other than a refused password, so the Read ends with a text
    // and opens no prompt.
    s.commands->inject({vornsim::CmdFaultKind::TransferStatus, kUserConfig, kReadStart, 9});
    read();
    EXPECT_FALSE(status().isEmpty());
    EXPECT_FALSE(dialog().isVisible());
    EXPECT_EQ(w->config_ui, nullptr);
    EXPECT_EQ(buttons(), kReadOnly);
    // Discover and Description were answered before the transfer failed, so the labels can already
    // name the sensor.
    EXPECT_EQ(w->ui->lab_serial->text(), "123456");
}

// A record without an editor (a calibration record where the user
// configuration should be): nothing is shown or enabled.
TEST_F(Read, ARecordWithoutEditorShowsWhy) {
    make_window();
    auto p = profile();
    vornlib::DeviceCalibrationConfig_1 cal;
    cal.name = "cal";
    // The record is well formed, so the transfer itself succeeds; the Read ends later, when an
    // editor is chosen by the record's id.
    p.user_config = cal.pack();
    plug(p);
    read();
    EXPECT_EQ(status(), "no editor for user configuration id 101");
    EXPECT_EQ(w->config_ui, nullptr);
    EXPECT_EQ(buttons(), kReadOnly);
}

// An adapter that cannot be opened: the error's text, and the window goes on.
TEST_F(Read, AnErrorOfTheAdapterIsShownAndTheReadStops) {
    make_window();
    Sensor s = plug(profile());
    backend->setOpenRefused(s.path, true);
    read();
    EXPECT_FALSE(status().isEmpty());
    ASSERT_EQ(colored_lines("red").size(), 1);
    // The error goes to both places with the same text: the status bar and one red line in the log
    // pane.
    EXPECT_EQ(colored_lines("red")[0], status());
    EXPECT_TRUE(s.sensor->requests().empty());
    // The sensor stays plugged in and selected, so the success below shows that a refused open
    // leaves nothing behind that blocks the next Read.
    backend->setOpenRefused(s.path, false);
    read();
    EXPECT_EQ(status(), "Reading configuration succeeded");
}

struct GateRow {
    std::vector<long long> version;
    bool enabled;
};

// Versions compare component by component. {0, 10, 99} stays below 0.11 because 10 < 11 decides
// before the 99 is looked at; {0} is a mere prefix and so smaller; {0, 11, 0} is longer than {0,
// 11} and passes; {1, 0} passes on its first component.
TEST(ReadGate, CalibrationFromFirmware011) {
    const GateRow rows[] = {{{0, 10}, false},   {{0, 10, 5}, false}, {{0, 10, 99}, false},
                            {{0, 9}, false},    {{0}, false},        {{0, 11}, true},
                            {{0, 11, 0}, true}, {{0, 12}, true},     {{1, 0}, true}};
    for (const auto& row : rows)
        EXPECT_EQ(VORN_SENSOR_MIN_FW_VERSION_CALIBRATION <= row.version, row.enabled)
            << row.version.size();
}

TEST_F(Read, CalibrationButtonFollowsTheFirmware) {
    make_window();
    plug(profile(1, 0, 10));
    plug(profile(2, 0, 11), 2);
    read();
    EXPECT_FALSE(w->ui->but_calib->isEnabled());
    // The version gate concerns calibration alone; measuring values works with the older firmware
    // too.
    EXPECT_TRUE(w->ui->but_val->isEnabled());
    w->ui->cb_adapter->setCurrentIndex(1);
    // The buttons follow the sensor that was read, so the new selection needs its own Read before
    // the gate can open.
    read();
    EXPECT_TRUE(w->ui->but_calib->isEnabled());
}

// ---------------------------------------------------------- labels and offer

TEST_F(Read, DefaultSensorIsOfferedTheNewerFirmware) {
    make_window();
    plug(profile());
    read();
    EXPECT_EQ(visualorder::unmarked(w->ui->lab_name->text()), "<b>Tw4</b> (VTH-2/263)");
    ASSERT_NE(w->_fwup_button, nullptr);
    EXPECT_TRUE(w->_fwup_button->isVisible());
    EXPECT_EQ(w->_fwup_button->text(), "v0.12 available");
    // As a child of the version label the button moves with it, and its pos() is relative to that
    // label.
    EXPECT_EQ(w->_fwup_button->parentWidget(), w->ui->lab_version);
    EXPECT_EQ(w->_fwup_button->styleSheet(),
              QString("QPushButton { color: green; font-size: %1pt; }")
                  .arg(w->ui->lab_version->font().pointSize() - 1));
    // Qt returns -1 as the point size of a font set in pixels, which would turn the style above
    // into -2pt. A size above 1 keeps the derived one at 1 or more; a 10pt label gives a 9pt
    // button.
    EXPECT_GT(w->ui->lab_version->font().pointSize(), 1);
    // The button opens the firmware dialog.
    w->_fwup_button->click();
    EXPECT_TRUE(w->fwUpdater()->isVisible());
    EXPECT_FALSE(w->ui->centralwidget->isEnabled());
}

TEST_F(Read, NamesAreShownAsTextInsideTheLabelsMarkup) {
    make_window();
    auto p = profile();
    p.sensor_name = "<i>T</i>&'x'";
    p.sw_desc = "<b>beta</b>";
    plug(p);
    read();
    // The name is escaped before it goes between the label's own bold tags: "<" becomes "&lt;",
    // "&" becomes "&amp;" and the quote "&#x27;". Unescaped, the sensor's name could change the
    // label's formatting.
    EXPECT_EQ(visualorder::unmarked(w->ui->lab_name->text()),
              "<b>&lt;i&gt;T&lt;/i&gt;&amp;&#x27;x&#x27;</b> (VTH-2/263)");
    // The version label gets the description unescaped, unlike the name label.
    EXPECT_EQ(visualorder::unmarked(w->ui->lab_version->text()), "0.11 '<b>beta</b>'");
}

TEST_F(Read, OfferIsHiddenForAnotherSensorAndShownAgainInItsFirstPlace) {
    make_window();
    plug(profile(1));
    auto p = profile(2);
    p.sw_nb = 999;  // not in the list
    // The longer text changes what the button's parent label shows, so a position worked out from
    // the wrong sensor's text would differ from `place` below.
    p.sw_desc = "a much longer software description than the first";
    plug(p, 2);
    read();
    ASSERT_TRUE(w->_fwup_button->isVisible());
    const QPoint place = w->_fwup_button->pos();
    w->ui->cb_adapter->setCurrentIndex(1);
    read();
    EXPECT_FALSE(w->_fwup_button->isVisible());
    // Without a model in the list, the brackets hold the software number alone.
    EXPECT_EQ(visualorder::unmarked(w->ui->lab_name->text()), "<b>Tw4</b> (999)");
    // No Read follows: labels and offer come back from what was already read of the first sensor.
    w->ui->cb_adapter->setCurrentIndex(0);
    EXPECT_TRUE(w->_fwup_button->isVisible());
    EXPECT_EQ(w->_fwup_button->pos(), place);
}

// Versions order as numbers: 0.10 is newer than 0.9.
TEST_F(Read, NewerMeansNumericallyGreater) {
    // Has to be set before make_window(), which starts the download. The firmware number 900 is
    // what ties these variants to the two sensors below.
    download = {Download::Body, R"({"models": {"VX": {"name": "Tw4", "firmware": {"number": 900,
        "variants": [{"version": "0.9", "compatible_print_numbers": [42], "url": "https://x/a.zip"},
                     {"version": "0.10", "compatible_print_numbers": [42], "url": "https://x/b.zip"}]}}}})"};
    make_window();
    // Until the download is in place the lookups would use the list from before, which need not
    // know number 900.
    ASSERT_TRUE(QTest::qWaitFor([&] { return status() == "Updated configuration downloaded"; }));
    auto p9 = profile(1, 0, 9);
    p9.sw_nb = 900;
    auto p10 = profile(2, 0, 10);
    p10.sw_nb = 900;
    plug(p9);
    plug(p10, 2);
    read();
    EXPECT_EQ(w->_fwup_button->text(), "v0.10 available");
    // Same model name as the sensor's: the number alone.
    EXPECT_EQ(visualorder::unmarked(w->ui->lab_name->text()), "<b>Tw4</b> (900)");
    w->ui->cb_adapter->setCurrentIndex(1);
    read();
    // The second sensor already runs 0.10; an equal version is not an offer. Compared as text,
    // "0.9" would sort above "0.10" and be offered here.
    EXPECT_FALSE(w->_fwup_button->isVisible());
}

// A list the lookups cannot use: no offer, one red line, the name is shown.
TEST_F(Read, ABrokenModelGivesNoOfferButTheName) {
    make_window();
    // The window hands out its list read-only. The cast edits that same tree in place, so the next
    // Read looks things up in the broken list.
    auto& tree = const_cast<vornconfig::SensorTree&>(w->vorn_sensors());
    tree["VTH-2"]["firmware"]["variants"][1]["version"] = "0.x";
    plug(profile());
    read();
    EXPECT_EQ(visualorder::unmarked(w->ui->lab_name->text()), "<b>Tw4</b> (VTH-2/263)");
    // No offer can mean that the button was never created or that it is hidden, so the null check
    // has to come first.
    EXPECT_TRUE(w->_fwup_button == nullptr || !w->_fwup_button->isVisible());
    EXPECT_EQ(colored_lines("red").size(), 1);
    // A second kind of damage: the key is missing altogether, where before one version could not
    // be parsed as numbers.
    tree["VTH-2"]["firmware"].erase("variants");
    read();
    // The log pane keeps its lines across Reads: one from the first broken lookup and one from
    // this.
    EXPECT_EQ(colored_lines("red").size(), 2);
    // A broken list costs the offer, not the Read, which still ends in success.
    EXPECT_EQ(status(), "Reading configuration succeeded");
}

}  // namespace
}  // namespace mwtest
