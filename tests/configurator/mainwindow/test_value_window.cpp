// "Measuring values" in the real main window: the value window shows the
// selected sensor's live values, and while it is shown its reader is the
// only user of the bus, whatever the window shortcuts ask for.
#include <QThread>
#include <thread>

#include "configurator/measvaldialog.h"
#include "rig.h"
#include "tests/configurator/measval/measval_rig.h"
#include "tests/configurator/visual_order.h"
#include "ui_ui_meas_val.h"

namespace mwtest {
namespace {

using measvaltest::kReadCurrentData;
using measvaltest::kTrigger;

constexpr int kWait = 5000;  // upper bound of every wait for the reader

// Two channels whose values move at every conversion; 20 ms conversion and
// 100 ms pause make a read period of 1 s.
vornsim::SensorProfile moving_profile() {
    vornsim::SensorProfile p = profile();
    p.conversion_time_ms = 20;
    p.pause_time_ms = 100;
    p.channels = {{"T", "Temperature", "K", 0x0A, 21.5f, 0.5f},
                  {"RH", "Humidity", "%", 0x09, 45.0f, -1.0f}};
    return p;
}

class ValueWindow : public MainWindowTest {
  public:
    /// The window with the moving sensor listed and read; from then on every
    /// request the sensor gets is stamped into `log`.
    Sensor read_stamped() {
        make_window();
        Sensor s = plug(moving_profile());
        s.sensor->setCommandHandler(measvaltest::stamped(s.commands, log));
        read();
        log->clear();
        return s;
    }

    std::shared_ptr<measvaltest::StampLog> log = std::make_shared<measvaltest::StampLog>();
};

QStringList tile_texts(const MeasValDialog& dlg) {
    QStringList l;
    for (const MeasVal* t : dlg.val_widgets()) l << t->ui->value->text();
    return l;
}

// The read timer's tick now, without waiting a period for it.
void tick(MeasValDialog& dlg) {
    QMetaObject::invokeMethod(const_cast<QTimer*>(&dlg.value_timer()), "timeout");
}

TEST_F(ValueWindow, MeasuringValuesShowsTheSensorsLiveValues) {
    make_window();
    plug(moving_profile());
    read();
    ASSERT_EQ(status(), "Reading configuration succeeded");
    click(w->ui->but_val);
    MeasValDialog& dlg = *w->valueDialog();
    ASSERT_TRUE(dlg.isVisible());
    EXPECT_FALSE(w->ui->centralwidget->isEnabled());
    ASSERT_EQ(dlg.val_widgets().size(), 2u);
    EXPECT_EQ(visualorder::unmarked(dlg.val_widgets()[0]->ui->label->text()),
              "<b>Temperature</b> (T) in <b>K</b>");
    EXPECT_EQ(visualorder::unmarked(dlg.val_widgets()[1]->ui->label->text()),
              "<b>Humidity</b> (RH) in <b>%</b>");

    // The read at showing, then the first tick of the read timer itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile_texts(dlg)[0] != "TextLabel"; }, kWait));
    EXPECT_EQ(tile_texts(dlg), QStringList({"21.50", "45.0"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile_texts(dlg)[0] != "21.50"; }, kWait));
    EXPECT_EQ(tile_texts(dlg), QStringList({"22.00", "44.0"}));

    dlg.close();
    EXPECT_TRUE(dlg.val_widgets().empty());
    EXPECT_EQ(dlg.reader_thread(), nullptr);
    EXPECT_TRUE(w->ui->centralwidget->isEnabled());
    EXPECT_EQ(buttons(), (std::vector<bool>{true, true, true, true, true}));
}

// Another sensor behind the bridge while the value window is open (a bridge
// reports no hot-plug): its values are held back and the window says so,
// also when it is opened again without a Read.
TEST_F(ValueWindow, BehindABridgeAnotherSensorsValuesAreHeldBack) {
    auto lib = std::make_shared<vornsim::SimFt4222Library>();
    auto bridge = lib->addFt4222h(0x21);
    vornsim::SensorProfile a = moving_profile();
    a.serial = 11;
    auto first = std::make_shared<vornsim::SimSensor>();
    first->setCommandHandler(std::make_shared<vornsim::SimCommands>(a));
    bridge->attach(first);
    vornft4222::setCurrentLibrary(lib);
    make_window();
    read();
    ASSERT_EQ(status(), "Reading configuration succeeded");
    click(w->ui->but_val);
    MeasValDialog& dlg = *w->valueDialog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tile_texts(dlg)[0] != "TextLabel"; }, kWait));
    EXPECT_FALSE(dlg.notice()->isVisible());

    vornsim::SensorProfile b = moving_profile();
    b.serial = 12;
    b.channels.push_back({"P", "Pressure", "hPa", 0x09, 1013.0f, 0.0f});
    auto second = std::make_shared<vornsim::SimSensor>();
    second->setCommandHandler(std::make_shared<vornsim::SimCommands>(b));
    bridge->detachAll();
    bridge->attach(second);
    tick(dlg);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.notice()->isVisible(); }, kWait));
    EXPECT_EQ(tile_texts(dlg), QStringList({"", ""}));
    EXPECT_TRUE(dlg.notice()->text().contains("12")) << dlg.notice()->text().toStdString();

    dlg.close();
    click(w->ui->but_val);
    ASSERT_EQ(dlg.val_widgets().size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.notice()->isVisible(); }, kWait));
    EXPECT_EQ(tile_texts(dlg), QStringList({"", ""}));
    dlg.close();
}

// Ctrl+Shift+C (calibration) and Ctrl+Shift+F (firmware) pressed while the
// value window reads, between reads and while one runs: the sensor sees
// Trigger and ReadCurrentData, alternating, all from the reader's thread.
TEST_F(ValueWindow, ShortcutsLeaveOnlyTheReadersCommandsOnTheBus) {
    read_stamped();
    ASSERT_TRUE(w->ui->but_calib->isEnabled());  // no active channel: C would open it at once

    click(w->ui->but_val);
    MeasValDialog& dlg = *w->valueDialog();
    ASSERT_NE(dlg.reader(), nullptr);
    std::thread::id reader_thread;
    QMetaObject::invokeMethod(
        dlg.reader(), [&] { reader_thread = std::this_thread::get_id(); },
        Qt::BlockingQueuedConnection);
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));

    const auto press = [&] {
        QTest::keyClick(w.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        QTest::keyClick(w.get(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
        // The same keys in the value window itself.
        QTest::keyClick(&dlg, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
        QTest::keyClick(&dlg, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    };
    // The read at showing has ended (the blocking call waited for it): the
    // keys between two reads, then right after a tick, while its read waits
    // for the conversion.
    press();
    constexpr std::size_t kReads = 4;
    for (std::size_t n = 2; n <= kReads; ++n) {
        tick(dlg);
        press();
        ASSERT_TRUE(QTest::qWaitFor([&] { return log->count(kReadCurrentData) >= n; }, kWait));
        press();
    }
    EXPECT_EQ(w->_calibUi, nullptr);
    EXPECT_FALSE(w->fwUpdater()->isVisible());
    dlg.close();  // returns once the reader's thread has ended

    // Each read: Trigger, ReadCurrentData, and the Discover that names the
    // sensor that answered.
    const auto stamps = log->all();
    ASSERT_GE(stamps.size(), 3 * kReads);
    EXPECT_EQ(stamps.size() % 3, 0u) << "a read cut short";
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        SCOPED_TRACE(i);
        const int cmds[] = {kTrigger, kReadCurrentData, kDiscover};
        EXPECT_EQ(stamps[i].cmd, cmds[i % 3]);
        EXPECT_EQ(stamps[i].thread, reader_thread);
    }
    EXPECT_NE(reader_thread, std::this_thread::get_id());

    // The keys did reach the shortcuts: with the value window closed they
    // open the firmware and the calibration window again.
    QTest::keyClick(w.get(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(w->fwUpdater()->isVisible());
    w->fwUpdater()->close();
    QTest::keyClick(w.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_NE(w->_calibUi, nullptr);
}

// A password prompt still open when the value window opens belongs to a
// flow that would send from the GUI thread while the reader reads: the
// opening lets it go, as Cancel would.
TEST_F(ValueWindow, OpeningDropsAnOpenPasswordPrompt) {
    Sensor s = read_stamped();
    w->ui->cb_pass_prot->setChecked(true);
    click(w->ui->but_write);
    ASSERT_TRUE(dialog().isVisible());
    dialog().ui->password->setText("neu");
    log->clear();

    click(w->ui->but_val);
    EXPECT_FALSE(dialog().isVisible());
    EXPECT_EQ(dialog().password(), "");
    // An OK that still reaches the box sends nothing.
    dialog().ui->password->setText("neu");
    dialog().button()->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log->count(kReadCurrentData) >= 1; }, kWait));
    w->valueDialog()->close();
    for (const auto& stamp : log->all())
        EXPECT_TRUE(stamp.cmd == kTrigger || stamp.cmd == kReadCurrentData ||
                    (stamp.cmd == kDiscover && stamp.data.empty()))
            << stamp.cmd;
    EXPECT_TRUE(s.commands->password_hash().empty());

    // The tick stays, as after Cancel: the next Write asks again.
    EXPECT_TRUE(w->ui->cb_pass_prot->isChecked());
    click(w->ui->but_write);
    EXPECT_EQ(dialog().text(), "Enter a password to protect the new configuration");
    answer("neu");
    EXPECT_EQ(status(), "Writing configuration succeeded");
    EXPECT_EQ(s.commands->password_hash(),
              vornconfig::create_password_hash(QString("neu"), 123456));
}

}  // namespace
}  // namespace mwtest
