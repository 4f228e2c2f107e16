// The adapter list: hot-plug reports, the bootloader delay, the selection
// rules, FT4222 bridges.
#include <QElapsedTimer>
#include <sstream>

#include "configurator/measvaldialog.h"
#include "rig.h"

namespace mwtest {
namespace {

using HotPlug = MainWindowTest;

// Device "A" .. "D": path "test/A", serial "1" .., product "Tw4"; "E" has an
// empty product string; "a" .. "d" are in their bootloader ("Tw4 BootLoader").
vornlib::HidDeviceInfo dev(char letter) {
    // For 'b' this gives path "test/b", serial "2" and the bootloader product. 'B' has the same
    // serial but path "test/B", so the two stand for one sensor in its two modes, told apart by
    // path.
    const bool bl = letter >= 'a' && letter <= 'd';
    const char upper = bl ? static_cast<char>(letter - 'a' + 'A') : letter;
    const std::string product = letter == 'E' ? "" : bl ? "Tw4 BootLoader" : "Tw4";
    return hid_info(std::string("test/") + letter, std::to_string(upper - 'A' + 1), product);
}

// One step: a report ("+A +B", "-A +A": removals first, as the enumerator
// gives them) or "sel N" (the user picks entry N).
void run_step(VornConfigurator& w, const std::string& step) {
    // rfind() with position 0 is a prefix test; "sel 2" then leaves "2" for the index, counted
    // from 0.
    if (step.rfind("sel ", 0) == 0) {
        w.ui->cb_adapter->setCurrentIndex(std::stoi(step.substr(4)));
        return;
    }
    // Tokens are sorted into two lists and passed on in one call, so their order across the lists
    // is lost: "-A +A" and "+A -A" are the same report. A token that does not start with '+'
    // counts as a removal.
    QList<vornlib::HidDeviceInfo> added, removed;
    std::istringstream in(step);
    std::string tok;
    while (in >> tok) (tok[0] == '+' ? added : removed).append(dev(tok[1]));
    w._new_hid_device(added, removed);
}

struct PlugRow {
    const char* name;
    std::vector<std::string> steps;
    QStringList entries;
    int current;
    // Compares the Device object before and after the last step, not the index: removing an
    // earlier entry moves the index but must keep the object.
    bool same_device_in_last_step;
};

void PrintTo(const PlugRow& row, std::ostream* os) {
    *os << row.name;
}

class HotPlugTable : public MainWindowTest, public ::testing::WithParamInterface<PlugRow> {};

TEST_P(HotPlugTable, ListAndSelection) {
    const PlugRow& row = GetParam();
    make_window();
    std::shared_ptr<vornconfig::Device> before;
    for (const auto& step : row.steps) {
        // Overwritten at each step, so after the loop it holds the device that was current just
        // before the last one.
        before = w->device();
        run_step(*w, step);
    }
    EXPECT_EQ(entries(), row.entries);
    EXPECT_EQ(w->ui->cb_adapter->currentIndex(), row.current);
    // One Device per entry, keyed by the entry's item data.
    EXPECT_EQ(w->devices.size(), static_cast<std::size_t>(row.entries.size()));
    for (int i = 0; i < w->ui->cb_adapter->count(); ++i)
        EXPECT_TRUE(w->devices.count(w->ui->cb_adapter->itemData(i).toString())) << i;
    // No Read happens in these rows, so at most the Read button is enabled, and with an empty list
    // not even that.
    if (row.current < 0) {
        EXPECT_EQ(w->device(), nullptr);
        EXPECT_EQ(buttons(), (std::vector<bool>{false, false, false, false, false}));
    } else {
        EXPECT_EQ(w->device(), w->devices.at(w->ui->cb_adapter->itemData(row.current).toString()));
        EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false, false}));
    }
    // When the flag is false nothing is checked; the row does not claim that the device changed.
    if (row.same_device_in_last_step) {
        EXPECT_EQ(w->device(), before);
    }
}

// The rows check the list directly after the last report, without waiting. That is why "+a +A"
// shows only "Tw4 - 1": the bootloader is still held back. In "-A +A" the entry text stays the
// same although the device was removed and added again.
INSTANTIATE_TEST_SUITE_P(
    Table, HotPlugTable,
    ::testing::Values(
        PlugRow{"PairFirstBecomesCurrent", {"+A +B"}, {"Tw4 - 1", "Tw4 - 2"}, 0, false},
        PlugRow{"AppendKeepsTheCurrent",
                {"+A", "+B", "+C"},
                {"Tw4 - 1", "Tw4 - 2", "Tw4 - 3"},
                0,
                true},
        PlugRow{"RemoveCurrentNextBecomesCurrent",
                {"+A +B +C", "-A"},
                {"Tw4 - 2", "Tw4 - 3"},
                0,
                false},
        PlugRow{"RemoveCurrentLastTheOneBefore",
                {"+A +B +C", "sel 2", "-C"},
                {"Tw4 - 1", "Tw4 - 2"},
                1,
                false},
        PlugRow{"RemoveTheOnlyOne", {"+A", "-A"}, {}, -1, false},
        PlugRow{"RemoveAnEarlierOneKeepsTheSensor", {"+A +B", "sel 1", "-A"}, {"Tw4 - 2"}, 0, true},
        PlugRow{"RemoveAfterTheCurrent", {"+A +B", "-B"}, {"Tw4 - 1"}, 0, true},
        PlugRow{"RemoveAndAddUnderOnePath", {"+A", "-A +A"}, {"Tw4 - 1"}, 0, false},
        PlugRow{"EmptyProductNeverListed", {"+E", "+A", "-E"}, {"Tw4 - 1"}, 0, true},
        PlugRow{"RemovalOfAnUnlistedDevice", {"+A", "-B"}, {"Tw4 - 1"}, 0, true},
        PlugRow{"BootloaderWaitsFirst", {"+a +A"}, {"Tw4 - 1"}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The timings are lower bounds; a loaded machine may only be late.
TEST_F(HotPlug, BootloaderListedAfter2200msUnlessRemovedMeanwhile) {
    make_window();
    QElapsedTimer t;
    // The clock starts before the report, so the time measured when the entry appears cannot be
    // shorter than the window's own delay.
    t.start();
    run_step(*w, "+A +a +b");
    EXPECT_EQ(w->_bl_devices_for_later.size(), 2u);
    QTest::qWait(1000);
    run_step(*w, "-b");
    QTest::qWait(1000);
    // On a slow machine the two waits may already have passed the 2200 ms, and the entry may
    // rightly be there; the early check is then skipped.
    if (t.elapsed() < 2150) {
        EXPECT_EQ(entries(), QStringList{"Tw4 - 1"});
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return entries().size() == 2; }, 3000));
    EXPECT_GE(t.elapsed(), 2200);
    // Extra time for device b to turn up if its removal had not cancelled the pending entry. Only
    // a may be listed, so two entries remain.
    QTest::qWait(300);
    EXPECT_EQ(entries(), (QStringList{"Tw4 - 1", "Tw4 BootLoader - 1"}));
    EXPECT_TRUE(w->_bl_devices_for_later.empty());
    EXPECT_EQ(w->devices.size(), 2u);
}

// A pending entry is listed by the timer of its latest addition only.
TEST_F(HotPlug, ReAddedBootloaderWaitsFromItsLatestAddition) {
    make_window();
    run_step(*w, "+a");
    QTest::qWait(1200);
    run_step(*w, "-a");
    run_step(*w, "+a");
    QElapsedTimer t;
    t.start();
    // 1200 + 1400 = 2600 ms have passed since the first addition, but only 1400 ms since the
    // second. An entry now would mean that the first timer had listed the new addition.
    QTest::qWait(1400);  // the first addition's timer has fired by now
    if (t.elapsed() < 2100) {
        EXPECT_EQ(w->ui->cb_adapter->count(), 0);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->ui->cb_adapter->count() == 1; }, 3000));
    EXPECT_GE(t.elapsed(), 2200);
    // Leaves time for a second timer to add the same device again, which would show as a duplicate
    // entry.
    QTest::qWait(200);
    EXPECT_EQ(entries(), QStringList{"Tw4 BootLoader - 1"});
}

TEST_F(HotPlug, EachReportWritesOneEscapedDiagnosticText) {
    make_window();
    vornlib::HidDeviceInfo odd = hid_info("test/x", "7", "Tw4\x1b[2J\xc2\x9b");
    testing::internal::CaptureStdout();
    w->_new_hid_device({odd}, {});
    // An empty report is written too, with both lists empty; it is not skipped.
    w->_new_hid_device({}, {});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "added: [{path: 'test/x', vendor_id: 0x0483, product_id: 0xa364, serial_number: '7', "
              "release_number: 0x0100, manufacturer_string: 'Kiv', product_string: "
              "'Tw4\\x1b[2J\\u009b', usage_page: 0xff00, usage: 0x0001, interface_number: 0, "
              "port: ''}]\nremoved: []\n"
              "added: []\nremoved: []\n");
}

// The window's own enumerator against the simulated HID backend.
TEST_F(HotPlug, SensorsAtStartThenOneMoreThenTheCurrentOneUnplugged) {
    // attach() and not plug() here, as plug() waits on the window's list and there is no window
    // yet.
    Sensor a = attach(profile(1));
    make_window();
    ASSERT_TRUE(wait_entries(1));
    Sensor b = plug(profile(2), 2);
    EXPECT_EQ(entries(), (QStringList{"Tw4 - 1", "Tw4 - 2"}));
    EXPECT_TRUE(w->ui->but_read->isEnabled());
    Sensor c = attach(profile(3));
    ASSERT_TRUE(wait_entries(3));
    // A new arrival must not take the selection away from the sensor already in use.
    EXPECT_EQ(w->ui->cb_adapter->currentIndex(), 0);
    read();
    EXPECT_EQ(w->ui->lab_serial->text(), "1");
    click(w->ui->but_val);
    ASSERT_TRUE(w->valueDialog()->isVisible());

    backend->remove(a.path);
    ASSERT_TRUE(wait_entries(2));
    EXPECT_EQ(entries(), (QStringList{"Tw4 - 2", "Tw4 - 3"}));
    // The value window let go of the old sensor; the labels show the new one
    // (never read: empty), Read is enabled.
    EXPECT_FALSE(w->valueDialog()->isVisible());
    EXPECT_TRUE(w->ui->centralwidget->isEnabled());
    EXPECT_EQ(w->ui->lab_serial->text(), "");
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false, false}));
    // Sensor 2 became current through the removal, yet it has received no discover request; only a
    // Read talks to it.
    EXPECT_EQ(b.count(kDiscover), 0);  // a selection sends nothing
}

// An earlier read sensor shows its records again when it becomes current;
// the device buttons wait for the next Read.
TEST_F(HotPlug, ReselectingAReadSensorShowsItsRecords) {
    make_window();
    plug(profile(1));
    plug(profile(2), 2);
    // Entry 0 is still current, so this reads sensor 1 only; sensor 2 has nothing to show when it
    // is selected below.
    read();
    ASSERT_NE(w->config_ui, nullptr);
    w->ui->cb_adapter->setCurrentIndex(1);
    EXPECT_EQ(w->config_ui, nullptr);
    EXPECT_EQ(w->ui->lab_serial->text(), "");
    w->ui->cb_adapter->setCurrentIndex(0);
    EXPECT_NE(w->config_ui, nullptr);
    EXPECT_EQ(w->ui->lab_serial->text(), "1");
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false, false}));
}

// ------------------------------------------------------------ FT4222 bridges

TEST_F(HotPlug, BridgesAreListedFirstAndTheFirstIsSelectedAtConstruction) {
    auto lib = std::make_shared<vornsim::SimFt4222Library>();
    lib->addFt4222h(0x21);
    lib->addFt4222h(0x35);
    vornft4222::DeviceInfo other;
    other.type = 10;
    other.location = 0x51;
    other.description = "Bridge \xc3\xa4";
    lib->addRecord(other);
    lib->addRecord(other);
    vornft4222::setCurrentLibrary(lib);
    // Attached before the window exists, yet the list below still has bridges only: the sensor
    // comes in through a later report.
    attach(profile(9));
    // make_window() is avoided because it runs the event loop, which could let the HID sensor into
    // the list before the checks.
    w = std::make_unique<VornConfigurator>();
    // Selected inside the constructor, before any HID report.
    EXPECT_EQ(w->ui->cb_adapter->currentIndex(), 0);
    EXPECT_NE(w->device(), nullptr);
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false, false}));
    // The record added twice gives one entry, while the two FT4222 entries share a text but differ
    // in location.
    EXPECT_EQ(entries(), (QStringList{"FT4222", "FT4222", QString::fromUtf8("Bridge \xc3\xa4")}));
    // The key holds the location in decimal: 0x35 is 53. It keeps entries with equal texts apart.
    EXPECT_EQ(w->ui->cb_adapter->itemData(1).toString(), "i2c:53");
    w->show();
    ASSERT_TRUE(wait_entries(4));
    EXPECT_EQ(entries().last(), "Tw4 - 9");
    // Listing opened nothing.
    for (const auto& call : lib->calls()) EXPECT_NE(call.op.rfind("open", 0), 0u) << call.op;
}

TEST_F(HotPlug, AFailingBridgeLibraryCostsTheBridgesOnly) {
    auto lib = std::make_shared<vornsim::SimFt4222Library>();
    lib->addFt4222h(0x21);
    // The failure is armed before the window is built, since the bridges are listed in its
    // constructor.
    lib->failNext("createDeviceInfoList", 4);
    vornft4222::setCurrentLibrary(lib);
    make_window();
    EXPECT_EQ(w->ui->cb_adapter->count(), 0);
    ASSERT_EQ(colored_lines("red").size(), 1);
    EXPECT_TRUE(colored_lines("red")[0].startsWith("could not list the FT4222 bridges: "));
    // A HID sensor must still be listed after the failure, so the error may not stop the rest of
    // the start-up.
    plug(profile());
    EXPECT_EQ(entries(), QStringList{"Tw4 - 123456"});
}

// Bridges never re-list: another sensor behind the same bridge must not
// inherit the records of the one before.
TEST_F(HotPlug, AnotherSensorBehindABridgeDropsThePageFirst) {
    auto lib = std::make_shared<vornsim::SimFt4222Library>();
    auto bridge = lib->addFt4222h(0x21);
    auto first = std::make_shared<vornsim::SimSensor>();
    first->setCommandHandler(std::make_shared<vornsim::SimCommands>(profile(11)));
    bridge->attach(first);
    vornft4222::setCurrentLibrary(lib);
    make_window();
    read();
    ASSERT_NE(w->config_ui, nullptr);
    ASSERT_TRUE(w->ui->but_write->isEnabled());
    EXPECT_EQ(w->ui->lab_serial->text(), "11");

    auto p = profile(12);
    // The second sensor is protected so that the Read stops at the password question. What the
    // window shows meanwhile can then be checked before a new page could hide leftovers of the
    // first sensor.
    p.password_hash = vornconfig::create_password_hash(QString("pw"), 12);
    auto second = std::make_shared<vornsim::SimSensor>();
    second->setCommandHandler(std::make_shared<vornsim::SimCommands>(p));
    // Swapping the sensors behind the bridge changes nothing in the list, so the window can find
    // out only through the next Read.
    bridge->detachAll();
    bridge->attach(second);
    read();
    // The first sensor's page must be gone and Write disabled while the password is still open;
    // otherwise its record could be written to the second sensor.
    EXPECT_EQ(w->config_ui, nullptr);
    EXPECT_EQ(buttons(), (std::vector<bool>{true, false, false, false, false}));
    EXPECT_EQ(w->ui->lab_serial->text(), "12");
    EXPECT_TRUE(dialog().isVisible());
}

}  // namespace
}  // namespace mwtest
