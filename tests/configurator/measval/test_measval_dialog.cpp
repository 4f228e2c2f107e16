// The value window on a real Device over the simulated sensor, with a plain
// widget as the main window: tiles and heights, the read cycle and its
// failures, the chunk colour and the countdown, every way of closing, and
// the window's life across showings.
#include <QtTest/qtestspontaneevent.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QHideEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocumentFragment>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <memory>

#include "configurator/measvaldialog.h"
#include "configurator/textfit.h"
#include "tests/configurator/measval/measval_rig.h"
#include "tests/configurator/visual_order.h"
#include "ui_ui_meas_val.h"
#include "ui_ui_meas_val_dialog.h"

using measvaltest::kReadCurrentData;
using measvaltest::kTrigger;
using measvaltest::profile;
using measvaltest::Rig;
using measvaltest::TestMainWindow;

namespace {

constexpr int kWait = 5000;  // upper bound of every wait for the reader
constexpr int kDiscover = 1;

// The window as the main window has it: a child of the main window, whose
// device() is the rig's Device after a Read.
struct Window {
    explicit Window(vornsim::SensorProfile p = profile(2, 20, 100), bool real_sleep = true,
                    measvaltest::Bus bus = measvaltest::Bus::Hid)
        : rig(std::move(p), real_sleep, bus) {
        rig.read_capabilities();
        main.device_ = rig.device;
    }

    QString text(int tile) const { return dlg->val_widgets().at(tile)->ui->value->text(); }
    QStringList texts() const {
        QStringList l;
        for (const MeasVal* t : dlg->val_widgets()) l << t->ui->value->text();
        return l;
    }
    // Waits until the first tile's text is no longer `old`.
    bool waitChange(const QString& old = "TextLabel") {
        return QTest::qWaitFor([&] { return text(0) != old; }, kWait);
    }
    bool waitScopes(int n) {
        return QTest::qWaitFor([&] { return rig.adapter->scopes >= n; }, kWait);
    }
    // The read timer's tick, without waiting for it.
    void tick() { QMetaObject::invokeMethod(const_cast<QTimer*>(&dlg->value_timer()), "timeout"); }
    // A read that shows nothing leaves no trace in the GUI thread; give a
    // stray record the time to arrive.
    void settle() { QTest::qWait(100); }
    QString style() const { return dlg->ui->progressBar->styleSheet(); }

    Rig rig;
    TestMainWindow main;
    MeasValDialog* dlg = new MeasValDialog(&main);
    QSignalSpy closed{dlg, &MeasValDialog::closeRequested};
};

// ------------------------------------------------------------- showing

TEST(MeasValWindow, TitleIconCaptionsAndFormatsInChannelOrder) {
    vornsim::SensorProfile p = profile(3, 20, 100);
    p.channels[0] = {"T",
                     "Temp <i>x</i> & y",
                     "\xC2\xB0"
                     "C",
                     0x0A,
                     21.456f,
                     0.0f};
    p.channels[1] = {"P", "Pressure", "Pa", 0x13, 0.000123456f, 0.0f};  // exponent, 3 digits
    p.channels[2] = {"N", "Count", "1", 0x00, 1234567.0f, 0.0f};        // general
    Window w(p);
    EXPECT_EQ(w.dlg->windowTitle(), "Kiv VornConfigurator - Sensor Value(s)");
    EXPECT_FALSE(w.dlg->windowIcon().isNull());
    EXPECT_FALSE(w.dlg->isModal());
    w.dlg->show();
    ASSERT_EQ(w.dlg->val_widgets().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        MeasVal* tile = w.dlg->val_widgets()[i];
        EXPECT_EQ(tile->parent(), w.dlg);
        EXPECT_EQ(w.dlg->ui->layoutValues->itemAt(i)->widget(), tile);
        // Added to a shown window's layout: shown from the event loop.
        EXPECT_TRUE(QTest::qWaitFor([&] { return tile->isVisible(); }, kWait));
    }
    // Each of the sensor's texts kept apart in its writing direction.
    EXPECT_EQ(
        w.dlg->val_widgets()[0]->ui->label->text(),
        QString::fromUtf8("<b>\u2068Temp &lt;i&gt;x&lt;/i&gt; &amp; y\u2069</b> (\u2068T\u2069) "
                          "in <b>\u2068°C\u2069</b>"));
    EXPECT_EQ(
        w.dlg->val_widgets()[1]->ui->label->text(),
        QString::fromUtf8("<b>\u2068Pressure\u2069</b> (\u2068P\u2069) in <b>\u2068Pa\u2069</b>"));
    ASSERT_TRUE(w.waitChange());
    EXPECT_EQ(w.texts(), QStringList({"21.46", "1.235e-04", "1.23457e+06"}));
}

// Channel name, short name and unit of 255 bytes each, on all 14 channels:
// the window stays within a 1280 pixel screen, each caption shows a part of
// every text and holds the whole caption in its tool tip. A short caption is
// shown whole, without one.
TEST(MeasValWindow, LongChannelTextsKeepTheWindowOnTheScreen) {
    vornsim::SensorProfile p = profile(14, 20, 100);
    const std::string name(255, 'N'), short_name(255, 'S'), unit(253, 'U');
    for (auto& ch : p.channels) ch = {short_name, name, unit + "\xC2\xB0", 0x0A, 1.0f, 0.0f};
    p.channels[1] = {"T", "Temperature", "K", 0x0A, 1.0f, 0.0f};
    Window w(p);
    w.dlg->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dlg->val_widgets().at(13)->isVisible(); }, kWait));
    for (int i = 0; i < 8; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_LE(w.dlg->width(), 1280);
    EXPECT_LE(w.dlg->minimumSizeHint().width(), 1280);
    EXPECT_LE(w.dlg->sizeHint().width(), 1280);
    const QLabel* caption = w.dlg->val_widgets()[0]->ui->label;
    EXPECT_LE(caption->width(), w.dlg->width());
    const QString whole = QString::fromStdString(name + " (" + short_name + ") in " + unit) +
                          QString::fromUtf8("\xC2\xB0");
    EXPECT_EQ(
        visualorder::unmarked(QTextDocumentFragment::fromHtml(caption->toolTip()).toPlainText())
            .remove(QChar(0x200B)),
        whole);
    // Each of the three texts keeps its start, cut at its end.
    const QString shown =
        visualorder::unmarked(QTextDocumentFragment::fromHtml(caption->text()).toPlainText());
    EXPECT_TRUE(QRegularExpression(QString::fromUtf8("^N+\u2026 \\(S+\u2026\\) in U+\u2026$"))
                    .match(shown)
                    .hasMatch())
        << shown.toStdString();
    const QLabel* short_caption = w.dlg->val_widgets()[1]->ui->label;
    EXPECT_EQ(visualorder::unmarked(short_caption->text()), "<b>Temperature</b> (T) in <b>K</b>");
    EXPECT_EQ(short_caption->toolTip(), "");
}

struct HeightRow {
    const char* name;
    int channels;
    int start;
    int shown;
};

class MeasValHeights : public ::testing::TestWithParam<HeightRow> {};

TEST_P(MeasValHeights, GrowsForTheTilesUpTo800AndNeverShrinks) {
    Window w(profile(GetParam().channels, 20, 100));
    w.dlg->resize(640, GetParam().start);
    w.dlg->show();
    EXPECT_EQ(w.dlg->height(), GetParam().shown);
    EXPECT_EQ(w.dlg->width(), 640);
    EXPECT_EQ(static_cast<int>(w.dlg->val_widgets().size()), GetParam().channels);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeasValHeights,
    ::testing::Values(HeightRow{"One", 1, 500, 500}, HeightRow{"Three", 3, 500, 500},
                      HeightRow{"Four", 4, 500, 600}, HeightRow{"Five", 5, 500, 750},
                      HeightRow{"Six", 6, 500, 800}, HeightRow{"Sixteen", 16, 500, 800},
                      HeightRow{"UserMade900", 4, 900, 900},
                      HeightRow{"SmallWindowTwo", 2, 200, 300}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ reading

TEST(MeasValWindow, ReadsOnceAtShowingAndOncePerTickFromItsOwnThread) {
    Window w(profile(2, 20, 980));  // period exactly 1 s
    QElapsedTimer clock;
    w.dlg->show();
    clock.start();
    EXPECT_TRUE(w.dlg->value_timer().isActive());
    EXPECT_EQ(w.dlg->value_timer().interval(), 1000);
    EXPECT_FALSE(w.dlg->progress_timer().isActive());
    EXPECT_FALSE(w.dlg->ui->progressBar->isVisible());
    ASSERT_TRUE(w.waitChange());
    EXPECT_EQ(w.texts(), QStringList({"1.25", "2.25"}));
    QTest::qWait(std::max<int>(0, 500 - static_cast<int>(clock.elapsed())));
    EXPECT_EQ(w.rig.log->count(kTrigger), 1u) << "one read at showing";
    EXPECT_EQ(w.rig.log->count(kReadCurrentData), 1u);
    QTest::qWait(std::max<int>(0, 1500 - static_cast<int>(clock.elapsed())));
    EXPECT_EQ(w.rig.log->count(kTrigger), 2u) << "one more at the first tick";
    EXPECT_EQ(w.rig.log->count(kReadCurrentData), 2u);
    EXPECT_EQ(w.texts(), QStringList({"2.25", "3.25"}));
    w.dlg->close();

    // Trigger, then ReadCurrentData 0x01 after the conversion wait, then a
    // plain Discover (who gave the values), all from one thread that is not
    // the GUI thread, and never an active conversion.
    const auto stamps = w.rig.log->all();
    ASSERT_EQ(stamps.size(), 6u);
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        SCOPED_TRACE(i);
        const int cmds[] = {kTrigger, kReadCurrentData, kDiscover};
        EXPECT_EQ(stamps[i].cmd, cmds[i % 3]);
        EXPECT_EQ(stamps[i].data, i % 3 == 1 ? vornlib::Bytes{0x01} : vornlib::Bytes{});
        EXPECT_EQ(stamps[i].thread, stamps[0].thread);
        if (stamps[i].cmd == kReadCurrentData) {
            ASSERT_TRUE(stamps[i].flags.has_value());
            EXPECT_EQ(*stamps[i].flags & 1, 0) << "Conversion_Active";
        }
    }
    EXPECT_NE(stamps[0].thread, std::this_thread::get_id());
    EXPECT_EQ(w.rig.sleeps(), (std::vector<double>{0.02, 0.02}));
}

TEST(MeasValWindow, NoReadAfterARefusedTrigger) {
    Window w;
    w.rig.commands->inject({vornsim::CmdFaultKind::Status, kTrigger, -1, 13, 0});
    w.dlg->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.rig.log->count(kTrigger) == 1; }, kWait));
    w.settle();
    EXPECT_EQ(w.rig.log->count(kReadCurrentData), 0u);
    EXPECT_TRUE(w.rig.sleeps().empty()) << "no wait either";
    EXPECT_EQ(w.texts(), QStringList({"TextLabel", "TextLabel"}));
    w.tick();
    ASSERT_TRUE(w.waitChange());
    EXPECT_EQ(w.rig.log->cmds(),
              (std::vector<int>{kTrigger, kTrigger, kReadCurrentData, kDiscover}));
}

// A read that fails in one of these ways leaves the tiles as they were, and
// the next tick reads again.
struct FailRow {
    const char* name;
    std::function<void(Window&)> fault;
    std::function<void(Window&)> mend;
};

class MeasValFailedRead : public ::testing::TestWithParam<FailRow> {};

TEST_P(MeasValFailedRead, TilesKeepTheirTextAndTheNextTickReadsAgain) {
    Window w;
    w.dlg->show();
    ASSERT_TRUE(w.waitChange());
    const QStringList first = w.texts();
    ASSERT_EQ(first, QStringList({"1.25", "2.25"}));

    GetParam().fault(w);
    w.tick();
    ASSERT_TRUE(w.waitScopes(2));
    w.settle();
    EXPECT_EQ(w.texts(), first);
    if (GetParam().mend) GetParam().mend(w);

    w.tick();
    ASSERT_TRUE(w.waitScopes(3));
    ASSERT_TRUE(w.waitChange(first[0])) << "the next tick reads again";
}

void inject(Window& w, vornsim::CmdFaultKind kind, int cmd, int value = 0) {
    w.rig.commands->inject({kind, cmd, -1, value, 0});
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeasValFailedRead,
    ::testing::Values(
        FailRow{"NoAnswerToRead",
                [](Window& w) { inject(w, vornsim::CmdFaultKind::NoAnswer, kReadCurrentData); },
                nullptr},
        // The values came, but not who gave them: nothing is shown.
        FailRow{"NoAnswerToDiscover",
                [](Window& w) { inject(w, vornsim::CmdFaultKind::NoAnswer, kDiscover); }, nullptr},
        FailRow{"NoAnswerToTrigger",
                [](Window& w) { inject(w, vornsim::CmdFaultKind::NoAnswer, kTrigger); }, nullptr},
        // Two channels: 9 data bytes, cut to 0, 2, 3 and 4.
        FailRow{
            "Length0",
            [](Window& w) { inject(w, vornsim::CmdFaultKind::DataLength, kReadCurrentData, -9); },
            nullptr},
        FailRow{
            "Length2",
            [](Window& w) { inject(w, vornsim::CmdFaultKind::DataLength, kReadCurrentData, -7); },
            nullptr},
        FailRow{
            "Length3",
            [](Window& w) { inject(w, vornsim::CmdFaultKind::DataLength, kReadCurrentData, -6); },
            nullptr},
        FailRow{
            "Length4",
            [](Window& w) { inject(w, vornsim::CmdFaultKind::DataLength, kReadCurrentData, -5); },
            nullptr},
        // The sensor restarts while it answers, faster than an enumeration
        // looks: the handle the read holds is dead, and the next tick reaches
        // the sensor that came back.
        FailRow{"RestartDuringTheRead",
                [](Window& w) {
                    auto answer =
                        measvaltest::stamped(w.rig.commands, w.rig.log, w.rig.read_answer_ms);
                    std::weak_ptr<vornsim::SimBackend> backend = w.rig.backend;
                    auto once = std::make_shared<std::atomic<bool>>(true);
                    w.rig.sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
                        [backend, path = w.rig.path, answer, once](const vornsim::Request& r) {
                            if (auto b = backend.lock(); b && once->exchange(false))
                                b->restart(path);
                            return answer->handle(r);
                        }));
                },
                nullptr},
        FailRow{"OpenRefused", [](Window& w) { w.rig.backend->setOpenRefused(w.rig.path, true); },
                [](Window& w) { w.rig.backend->setOpenRefused(w.rig.path, false); }},
        FailRow{"CloseFails", [](Window& w) { w.rig.adapter->fail_close = true; },
                [](Window& w) { w.rig.adapter->fail_close = false; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MeasValWindow, UnpluggedSensorKeepsTheTilesAndIsTriedAtEachTick) {
    Window w;
    w.dlg->show();
    ASSERT_TRUE(w.waitChange());
    const QStringList first = w.texts();
    ASSERT_TRUE(w.rig.backend->remove(w.rig.path));
    for (int n = 2; n <= 4; ++n) {
        w.tick();
        ASSERT_TRUE(w.waitScopes(n));
        w.settle();
        EXPECT_EQ(w.texts(), first);
    }
    EXPECT_TRUE(w.main.logged.empty()) << "no message";
    EXPECT_TRUE(w.dlg->value_timer().isActive());
    w.dlg->close();
    EXPECT_EQ(w.closed.count(), 1);
}

TEST(MeasValWindow, MoreValuesThanTilesLeaveTheChunkFewerLeaveTheOtherTiles) {
    // A 2.2 s period uses the bar, and a pause of 100 ms colours its chunk.
    // Behind a bridge the sensor's conversion ends at once, so no read waits.
    Window w(profile(2, 1900, 100), false, measvaltest::Bus::I2c);
    const QString mid = w.dlg->palette().color(QPalette::Mid).name();
    const QString coloured = "QProgressBar::chunk {background: " + mid + "}";
    inject(w, vornsim::CmdFaultKind::DataLength, kReadCurrentData, 4);  // one value more
    w.dlg->show();
    ASSERT_TRUE(w.waitChange());
    EXPECT_EQ(w.texts(), QStringList({"1.25", "2.25"}));
    EXPECT_EQ(w.style(), "") << "the handling ended at the value without a tile";
    EXPECT_TRUE(w.dlg->notice()->isVisible());
    EXPECT_TRUE(w.dlg->notice()->text().startsWith("The sensor sends 3 values for these 2 tiles."))
        << w.dlg->notice()->text().toStdString();

    w.tick();
    ASSERT_TRUE(w.waitChange("1.25"));
    EXPECT_EQ(w.style(), coloured);
    EXPECT_FALSE(w.dlg->notice()->isVisible());

    inject(w, vornsim::CmdFaultKind::DataLength, kReadCurrentData, -4);  // one value fewer
    w.tick();
    EXPECT_EQ(w.style(), "") << "cleared at the tick";
    ASSERT_TRUE(w.waitChange("2.25"));
    EXPECT_EQ(w.texts(), QStringList({"3.25", ""})) << "the tile left out is cleared";
    EXPECT_EQ(w.style(), coloured);
    EXPECT_TRUE(w.dlg->notice()->text().startsWith("The sensor sends 1 value for these 2 tiles."));
}

// Another sensor at the same path and USB serial string (no hot-plug report
// comes; behind a bridge this is a sensor changed by hand): its values are
// not shown under the names, units and formats of the tiles, and the window
// says so, also when it is opened again on the same tiles without a Read. A
// sensor with the tiles' serial and another number of values shows what fits,
// clears the rest and says so; once the tiles' sensor answers again as it
// was, the notice goes.
class MeasValSwap : public ::testing::TestWithParam<measvaltest::Bus> {};

TEST_P(MeasValSwap, AnotherSensorsValuesAreNotShownUnderTheTiles) {
    // Over 2 s a period: the test's own ticks set the pace.
    vornsim::SensorProfile a = profile(2, 20, 1900);
    a.serial = 1001;
    vornsim::SensorProfile b = profile(3, 20, 1900);
    b.serial = 2002;
    for (auto& ch : b.channels) ch.value += 50;
    vornsim::SensorProfile a_one = a;
    a_one.channels.resize(1);
    Window w(a, true, GetParam());
    const QLabel* notice = w.dlg->notice();
    ASSERT_NE(notice, nullptr);
    w.dlg->show();
    ASSERT_TRUE(w.waitChange());
    EXPECT_EQ(w.texts(), QStringList({"1.25", "2.25"}));
    EXPECT_FALSE(notice->isVisible());

    w.rig.commands->set_profile(b);
    w.tick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice->isVisible(); }, kWait));
    EXPECT_EQ(w.texts(), QStringList({"", ""})) << "none of the other sensor's values";
    EXPECT_TRUE(notice->text().contains("2002")) << notice->text().toStdString();
    EXPECT_TRUE(notice->text().contains("1001"));
    EXPECT_TRUE(notice->text().contains("press Read"));
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);

    // Opened again without a Read: the same tiles, the same notice, and no
    // tile is left with the form's placeholder.
    w.dlg->close();
    w.dlg->show();
    ASSERT_EQ(w.dlg->val_widgets().size(), 2u);
    EXPECT_FALSE(notice->isVisible()) << "a new showing starts without it";
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice->isVisible(); }, kWait));
    EXPECT_EQ(w.texts(), QStringList({"", ""}));

    w.rig.commands->set_profile(a_one);
    w.tick();
    ASSERT_TRUE(w.waitChange(""));
    EXPECT_EQ(w.texts(), QStringList({"1.25", ""})) << "the tile left out is cleared";
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->text().contains("1 value for these 2 tiles"))
        << notice->text().toStdString();

    w.rig.commands->set_profile(a);
    w.tick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notice->isVisible(); }, kWait));
    EXPECT_EQ(w.texts(), QStringList({"1.25", "2.25"}));
}

INSTANTIATE_TEST_SUITE_P(Bus, MeasValSwap,
                         ::testing::Values(measvaltest::Bus::Hid, measvaltest::Bus::I2c),
                         [](const auto& info) {
                             return info.param == measvaltest::Bus::Hid ? "Hid" : "I2c";
                         });

struct ChunkRow {
    const char* name;
    int pause;
    bool coloured;
};

class MeasValChunk : public ::testing::TestWithParam<ChunkRow> {};

TEST_P(MeasValChunk, ColouredAfterEachRecordOnlyAbove50msAndClearedAtEachTick) {
    // A period over 2 s: the bar is used. Behind a bridge the sensor's
    // conversion ends at once, so no read waits.
    Window w(profile(2, 1900, GetParam().pause), false, measvaltest::Bus::I2c);
    QPalette pal = w.dlg->palette();
    pal.setColor(QPalette::Mid, QColor(0x12, 0x34, 0xAB));
    w.dlg->setPalette(pal);
    const QString expected =
        GetParam().coloured ? QStringLiteral("QProgressBar::chunk {background: #1234ab}") : "";
    w.dlg->show();
    ASSERT_TRUE(w.waitChange());
    EXPECT_EQ(w.style(), expected);
    for (const char* before : {"1.25", "2.25"}) {
        w.tick();
        EXPECT_EQ(w.style(), "");
        ASSERT_TRUE(w.waitChange(before));
        EXPECT_EQ(w.style(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MeasValChunk,
                         ::testing::Values(ChunkRow{"Pause50", 50, false},
                                           ChunkRow{"Pause51", 51, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a period of 2 s or less the bar is hidden, and its chunk colour is
// left alone: no record and no tick restyles it.
TEST(MeasValWindow, AHiddenBarIsNeverRestyled) {
    Window w(profile(2, 20, 100));  // 1 s period, pause over 50 ms
    struct StyleChanges : QObject {
        int n = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            n += e->type() == QEvent::StyleChange;
            return false;
        }
    } changes;
    w.dlg->ui->progressBar->installEventFilter(&changes);
    w.dlg->show();
    ASSERT_TRUE(w.waitChange());
    for (const char* before : {"1.25", "2.25"}) {
        w.tick();
        ASSERT_TRUE(w.waitChange(before));
    }
    EXPECT_FALSE(w.dlg->ui->progressBar->isVisible());
    EXPECT_EQ(w.style(), "");
    EXPECT_EQ(changes.n, 0);
}

TEST(MeasValWindow, ARecordWithoutValuesChangesNothing) {
    Window w;
    w.dlg->show();
    ASSERT_TRUE(w.waitChange());
    w.tick();
    const QString cleared = w.style();
    w.dlg->values(std::nullopt);
    EXPECT_EQ(w.style(), cleared);
    EXPECT_EQ(w.texts(), QStringList({"1.25", "2.25"}));
}

TEST(MeasValWindow, CountdownBarForPeriodsOverTwoSeconds) {
    Window w(profile(2, 19, 1800));  // 1819 ms: period 2.0009 s
    w.dlg->show();
    QProgressBar* bar = w.dlg->ui->progressBar;
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->maximum(), 2000);
    EXPECT_EQ(bar->value(), 2000) << "full at showing";
    EXPECT_EQ(bar->text(), "2s");
    EXPECT_TRUE(w.dlg->progress_timer().isActive());
    EXPECT_EQ(w.dlg->progress_timer().interval(), 20);
    EXPECT_EQ(w.dlg->value_timer().interval(), 2000);
    QTest::qWait(300);
    const int a = bar->value();
    QTest::qWait(300);
    const int b = bar->value();
    EXPECT_LT(a, 2000);
    EXPECT_LT(b, a);
    EXPECT_GT(b, 0);
    EXPECT_EQ(bar->text(), "2s") << "the text names the period";
    w.dlg->close();
    EXPECT_FALSE(w.dlg->progress_timer().isActive());
    EXPECT_FALSE(w.dlg->value_timer().isActive());
}

// ------------------------------------------------------------ closing

struct CloseRow {
    const char* name;
    std::function<void(MeasValDialog*)> close;
};

class MeasValClosing : public ::testing::TestWithParam<CloseRow> {};

TEST_P(MeasValClosing, EmitsOnceAfterTheThreadHasEnded) {
    Window w;
    w.dlg->show();
    ASSERT_TRUE(w.waitChange());
    QPointer<QThread> thread = w.dlg->reader_thread();
    QPointer<QObject> reader = w.dlg->reader();
    std::vector<QPointer<MeasVal>> tiles(w.dlg->val_widgets().begin(), w.dlg->val_widgets().end());
    ASSERT_FALSE(thread.isNull());
    bool ended_first = false;
    QObject::connect(w.dlg, &MeasValDialog::closeRequested, [&] {
        ended_first = thread.isNull() && reader.isNull() && w.dlg->val_widgets().empty() &&
                      !w.dlg->value_timer().isActive() && !w.dlg->progress_timer().isActive();
    });
    GetParam().close(w.dlg);
    EXPECT_FALSE(w.dlg->isVisible());
    EXPECT_EQ(w.closed.count(), 1);
    EXPECT_TRUE(ended_first);
    for (const auto& t : tiles) EXPECT_FALSE(!t.isNull() && t->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const auto& t : tiles) EXPECT_TRUE(t.isNull()) << "removed tiles are deleted";
    // A hidden window stays hidden and says nothing more.
    w.dlg->close();
    w.dlg->hide();
    EXPECT_EQ(w.closed.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeasValClosing,
    ::testing::Values(CloseRow{"CloseButton",
                               [](MeasValDialog* d) {
                                   QTest::mouseClick(
                                       d->ui->buttonBox->button(QDialogButtonBox::Close),
                                       Qt::LeftButton);
                               }},
                      CloseRow{"Escape",
                               [](MeasValDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }},
                      CloseRow{"CloseOperation", [](MeasValDialog* d) { d->close(); }},
                      CloseRow{"Hide", [](MeasValDialog* d) { d->hide(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MeasValWindow, MinimisingAndRestoringChangeNothing) {
    Window w;
    w.dlg->show();
    ASSERT_TRUE(w.waitChange());
    QObject* reader = w.dlg->reader();
    QThread* thread = w.dlg->reader_thread();
    const int scopes = w.rig.adapter->scopes;
    // What the window system sends for minimising and restoring (handed to
    // the window's event handler: sendEvent would make them non-spontaneous).
    QHideEvent hide;
    QSpontaneKeyEvent::setSpontaneous(&hide);
    ASSERT_TRUE(hide.spontaneous());
    static_cast<QObject*>(w.dlg)->event(&hide);
    QShowEvent show;
    QSpontaneKeyEvent::setSpontaneous(&show);
    static_cast<QObject*>(w.dlg)->event(&show);
    w.settle();
    EXPECT_EQ(w.closed.count(), 0);
    EXPECT_EQ(w.dlg->reader(), reader);
    EXPECT_EQ(w.dlg->reader_thread(), thread);
    EXPECT_EQ(w.dlg->val_widgets().size(), 2u);
    EXPECT_EQ(w.rig.adapter->scopes, scopes) << "no second reader";
    EXPECT_TRUE(w.dlg->value_timer().isActive());
    w.dlg->close();
    EXPECT_EQ(w.closed.count(), 1);
}

// Closing while the sensor converts (60 s here): the wait ends at once, no
// read follows it, and the scope closes the adapter as at a normal end.
class MeasValStopping : public ::testing::TestWithParam<measvaltest::Bus> {};

TEST_P(MeasValStopping, EndsTheConversionWaitWithoutARead) {
    const bool hid = GetParam() == measvaltest::Bus::Hid;
    Window w(profile(2, 60000, 100), true, GetParam());
    w.rig.product_wait();
    w.dlg->show();
    // HID: Trigger, then the wait; I2C: ReadCurrentData written, then the
    // wait before its answer is read.
    const int started = hid ? kTrigger : kReadCurrentData;
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.rig.log->count(started) == 1; }, kWait));
    w.rig.bridges->clearCalls();
    QElapsedTimer clock;
    clock.start();
    w.dlg->close();
    EXPECT_LT(clock.elapsed(), 30000) << "the stop waited out the conversion";
    EXPECT_EQ(w.closed.count(), 1);
    EXPECT_EQ(w.dlg->reader_thread(), nullptr);
    EXPECT_EQ(w.rig.log->cmds(), std::vector<int>{started}) << "nothing sent after the stop";
    if (hid) {
        EXPECT_EQ(w.rig.backend->openHandles(w.rig.path), 0) << "the scope closed the device";
    } else {
        for (const vornsim::Ft4222Call& c : w.rig.bridges->calls())
            EXPECT_EQ(c.op.rfind("i2cMaster_Read", 0), std::string::npos) << c.op;
        EXPECT_EQ(w.rig.bridges->openHandles(), 0) << "the scope closed the bridge";
    }
    // The next showing reads as before.
    w.dlg->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.rig.log->count(started) == 2; }, kWait));
    w.dlg->close();
    EXPECT_EQ(w.closed.count(), 2);
}

INSTANTIATE_TEST_SUITE_P(Bus, MeasValStopping,
                         ::testing::Values(measvaltest::Bus::Hid, measvaltest::Bus::I2c),
                         [](const auto& info) {
                             return info.param == measvaltest::Bus::Hid ? "Hid" : "I2c";
                         });

TEST(MeasValWindow, ALateRecordIsDropped) {
    Window w(profile(2, 20, 100));
    // The first read's ReadCurrentData takes 300 ms; hide meanwhile.
    *w.rig.read_answer_ms = 300;
    w.dlg->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.rig.log->count(kReadCurrentData) == 1; }, kWait));
    QElapsedTimer clock;
    clock.start();
    w.dlg->close();
    EXPECT_GE(clock.elapsed(), 100) << "the stop waited for the running exchange";
    EXPECT_EQ(w.closed.count(), 1);
    // Shown again at once: the old read's record (1.25, 2.25) must not reach
    // the new tiles.
    *w.rig.read_answer_ms = 0;
    w.dlg->show();
    ASSERT_TRUE(w.waitChange());
    EXPECT_EQ(w.texts(), QStringList({"2.25", "3.25"}));
}

TEST(MeasValWindow, ShowingAgainBuildsNewTilesReaderAndThread) {
    Window w;
    w.dlg->show();
    ASSERT_TRUE(w.waitChange());
    std::vector<QPointer<MeasVal>> old_tiles(w.dlg->val_widgets().begin(),
                                             w.dlg->val_widgets().end());
    QPointer<QObject> old_reader = w.dlg->reader();
    QPointer<QThread> old_thread = w.dlg->reader_thread();
    w.dlg->close();
    w.dlg->show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old_reader.isNull());
    EXPECT_TRUE(old_thread.isNull());
    for (const auto& t : old_tiles) EXPECT_TRUE(t.isNull());
    ASSERT_EQ(w.dlg->val_widgets().size(), 2u);
    EXPECT_EQ(w.dlg->ui->layoutValues->count(), 2);
    EXPECT_NE(w.dlg->reader(), nullptr);
    EXPECT_TRUE(w.dlg->reader_thread()->isRunning());
    ASSERT_TRUE(w.waitChange());
    EXPECT_EQ(w.texts(), QStringList({"2.25", "3.25"}));
}

struct NoDeviceRow {
    const char* name;
    bool with_unread_device;
};

class MeasValNoDevice : public ::testing::TestWithParam<NoDeviceRow> {};

TEST_P(MeasValNoDevice, NoTilesNoReaderAndStillTheSignal) {
    Rig rig;
    TestMainWindow main;
    if (GetParam().with_unread_device) main.device_ = rig.device;  // capabilities never read
    auto* dlg = new MeasValDialog(&main);
    QSignalSpy closed(dlg, &MeasValDialog::closeRequested);
    dlg->show();
    QTest::qWait(50);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(dlg->val_widgets().empty());
    EXPECT_EQ(dlg->ui->layoutValues->count(), 0);
    EXPECT_EQ(dlg->reader(), nullptr);
    EXPECT_EQ(dlg->reader_thread(), nullptr);
    EXPECT_FALSE(dlg->value_timer().isActive());
    EXPECT_FALSE(dlg->progress_timer().isActive());
    dlg->close();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(rig.log->all().size(), 0u) << "no bus traffic";
}

INSTANTIATE_TEST_SUITE_P(Table, MeasValNoDevice,
                         ::testing::Values(NoDeviceRow{"NoneSelected", false},
                                           NoDeviceRow{"NoCapabilities", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MeasValWindow, DestroyedWhileShownStopsWithoutTheSignal) {
    Rig rig(profile(2, 300, 100), /*real_sleep=*/true);
    rig.read_capabilities();
    auto main = std::make_unique<TestMainWindow>(rig.device);
    auto* dlg = new MeasValDialog(main.get());
    bool signalled = false;
    QObject::connect(dlg, &MeasValDialog::closeRequested, [&] { signalled = true; });
    main->show();
    dlg->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.log->count(kTrigger) == 1; }, kWait));
    main.reset();  // the read still waits for its conversion
    EXPECT_FALSE(signalled);
    EXPECT_EQ(rig.log->count(kReadCurrentData), 0u) << "no read after the stop";
}

}  // namespace
