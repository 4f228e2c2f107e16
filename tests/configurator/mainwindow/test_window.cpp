// The window as built: form, construction, shortcuts, the small windows, the
// log pane and its handler, closing.
#include <QDir>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QFile>
#include <QFormLayout>
#include <QMenuBar>
#include <QShortcut>
#include <QTextDocumentFragment>
#include <QToolTip>
#include <functional>
#include <future>
#include <thread>

#include "configurator/fwupdater.h"
#include "configurator/help.h"
#include "configurator/measvaldialog.h"
#include "configurator/resources.h"
#include "configurator/textfit.h"
#include "rig.h"
#include "tests/configurator/visual_order.h"

namespace mwtest {
namespace {

using Window = MainWindowTest;

TEST_F(Window, StartsWithTitleDisabledButtonsAndHiddenLog) {
    make_window();
    EXPECT_EQ(w->windowTitle(), "Kiv VornConfigurator");
    EXPECT_EQ(w->objectName(), "MainWindow");
    EXPECT_EQ(buttons(), (std::vector<bool>{false, false, false, false, false}));
    EXPECT_FALSE(w->ui->dw_log->isVisible());
    EXPECT_EQ(w->ui->cb_adapter->count(), 0);
    EXPECT_EQ(w->device(), nullptr);
    EXPECT_FALSE(w->ui->cb_pass_prot->isChecked());
    EXPECT_FALSE(w->windowIcon().isNull());
    EXPECT_FALSE(w->ui->help->icon().isNull());
    // The sensor list is asked for once, at the built-in address.
    EXPECT_EQ(urls, std::vector<QString>{QString(vornconfig::VORN_SENSORS_REMOTE_FILE)});
    EXPECT_TRUE(QString(vornconfig::VORN_SENSORS_REMOTE_FILE)
                    .endsWith("/transfer/vorn-sensors/vorn-sensors.json"));
}

// The icon is decoded once: every window made at start shows a copy of it.
TEST_F(Window, WindowsShareOneDecodedIcon) {
    make_window();
    const qint64 key = app_icon().cacheKey();
    EXPECT_FALSE(app_icon().isNull());
    EXPECT_EQ(app_icon().availableSizes(), QList<QSize>{QSize(512, 512)});
    const QWidget* windows[] = {w.get(), w->helpDialog(), w->password_dialog.get(), w->fwUpdater(),
                                w->valueDialog()};
    for (const QWidget* window : windows)
        EXPECT_EQ(window->windowIcon().cacheKey(), key) << window->metaObject()->className();
}

TEST_F(Window, FormHasTheNamedWidgetsInTheirPlaces) {
    make_window();
    Ui_MainWindow& ui = *w->ui;
    EXPECT_EQ(ui.lab_name->text(), "");
    EXPECT_EQ(ui.lab_version->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
    EXPECT_EQ(ui.lab_name->textInteractionFlags(),
              Qt::LinksAccessibleByMouse | Qt::TextSelectableByMouse);
    EXPECT_EQ(ui.lab_name->frameShape(), QFrame::StyledPanel);
    EXPECT_EQ(ui.lab_serial->textFormat(), Qt::PlainText);
    EXPECT_EQ(ui.lab_version->textFormat(), Qt::PlainText);
    EXPECT_EQ(ui.lab_name->textFormat(), Qt::AutoText);
    EXPECT_EQ(ui.formLayout->fieldGrowthPolicy(), QFormLayout::ExpandingFieldsGrow);
    EXPECT_EQ(ui.cb_adapter->minimumWidth(), 180);
    EXPECT_TRUE(ui.help->isFlat());
    EXPECT_TRUE(ui.help->text().isEmpty());
    EXPECT_EQ(ui.dw_log->features(),
              QDockWidget::DockWidgetFloatable | QDockWidget::DockWidgetMovable);
    EXPECT_EQ(ui.dw_log->allowedAreas(), Qt::BottomDockWidgetArea);
    EXPECT_EQ(w->dockWidgetArea(ui.dw_log), Qt::BottomDockWidgetArea);
    EXPECT_EQ(ui.pte_log->font().family(), "Monospace");
    EXPECT_EQ(ui.pte_log->textInteractionFlags(),
              Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    EXPECT_EQ(ui.menubar->actions().size(), 0);
    EXPECT_EQ(ui.config->layout()->count(), 0);
    // Spare height goes to the editor frame alone.
    EXPECT_EQ(ui.config->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    const struct {
        QWidget* widget;
        const char* text;
    } texts[] = {{ui.label, "Name"},
                 {ui.label_5, "Serial"},
                 {ui.label_4, "Version"},
                 {ui.but_val, "Measuring values"},
                 {ui.but_calib, "Calibration"},
                 {ui.cb_pass_prot, "Protect with password"},
                 {ui.but_read, "Read"},
                 {ui.but_write, "Write"}};
    for (const auto& row : texts)
        EXPECT_EQ(row.widget->property("text").toString(), row.text) << row.text;
}

TEST_F(Window, ShortcutsToggleTheLogAndOpenTheFirmwareDialog) {
    make_window();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    QTest::keyClick(w.get(), Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(w->ui->dw_log->isVisible());
    QTest::keyClick(w.get(), Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(w->ui->dw_log->isVisible());

    // Without a sensor the firmware dialog opens all the same.
    QTest::keyClick(w.get(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(w->fwUpdater()->isVisible());
    EXPECT_FALSE(w->ui->centralwidget->isEnabled());
    // Its close (button or window) hides it and gives the area back.
    w->fwUpdater()->close();
    EXPECT_FALSE(w->fwUpdater()->isVisible());
    EXPECT_TRUE(w->ui->centralwidget->isEnabled());
}

// The help dialog, the firmware-update dialog and the value window wait for
// their first use, so the start does not pay for them; each is made once.
TEST_F(Window, SmallWindowsAreMadeOnFirstUseOnly) {
    make_window();
    const auto made = [&] {
        int help = 0;
        for (QWidget* top : QApplication::topLevelWidgets())
            help += qobject_cast<Help*>(top) != nullptr;
        return std::vector<int>{help, static_cast<int>(w->findChildren<FwUpdater*>().size()),
                                static_cast<int>(w->findChildren<MeasValDialog*>().size())};
    };
    EXPECT_EQ(made(), (std::vector<int>{0, 0, 0}));
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    for (int i = 0; i < 2; ++i) {
        w->ui->help->click();
        QTest::keyClick(w.get(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(w->fwUpdater()->isVisible());
        w->fwUpdater()->close();
        w->valueDialog()->show();
        w->valueDialog()->close();
    }
    EXPECT_EQ(made(), (std::vector<int>{1, 1, 1}));
    EXPECT_TRUE(w->ui->centralwidget->isEnabled());
}

// The plain text a tool tip shows (its breaks left out).
QString tip_text(const QWidget* w) {
    return visualorder::unmarked(
        QTextDocumentFragment::fromHtml(w->toolTip()).toPlainText().remove(QChar(0x200B)));
}

// Type name and software description of 255 bytes each: the window stays as
// wide as a 1280 pixel screen allows, Read, Write and the firmware offer stay
// in it, and the labels' tool tips hold the whole texts, as does the tool tip
// window, which wraps them within the screen.
TEST_F(Window, LongSensorTextsKeepTheWindowOnTheScreen) {
    make_window();
    auto p = profile();
    p.sensor_name = std::string(255, 'W');
    p.sw_desc = std::string(253, 'M') + "\xC3\x9C";  // 255 bytes, the last a two-byte letter
    plug(p);
    read();
    ASSERT_EQ(status(), "Reading configuration succeeded");
    // Each layout asks the one around it in turn.
    for (int i = 0; i < 8; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QString name = QString(255, u'W'),
                  desc = "0.11 '" + QString(253, u'M') + u'\u00DC' + u'\'';
    EXPECT_LE(w->width(), 1280);
    EXPECT_LE(w->minimumSizeHint().width(), 1280);
    EXPECT_LE(w->sizeHint().width(), 1280);
    for (QWidget* b :
         {static_cast<QWidget*>(w->ui->but_read), static_cast<QWidget*>(w->ui->but_write)})
        EXPECT_TRUE(w->rect().contains(QRect(b->mapTo(w.get(), QPoint()), b->size())))
            << b->objectName().toStdString();
    EXPECT_EQ(tip_text(w->ui->lab_name), name + " (VTH-2/263)");
    EXPECT_TRUE(w->ui->lab_name->text().endsWith(
        QString::fromUtf8("\u2026\u2069</b> (\u2068VTH-2\u2069/263)")))
        << w->ui->lab_name->text().toStdString();
    EXPECT_EQ(tip_text(w->ui->lab_version), desc);
    EXPECT_EQ(textfit::fullText(w->ui->lab_version), desc);
    // The offer stands after the cut text, inside its label.
    ASSERT_NE(w->_fwup_button, nullptr);
    EXPECT_TRUE(w->_fwup_button->isVisible());
    EXPECT_TRUE(w->ui->lab_version->rect().contains(w->_fwup_button->geometry()));
    EXPECT_LT(
        QFontMetrics(w->ui->lab_version->font()).horizontalAdvance(w->ui->lab_version->text()),
        w->_fwup_button->x());

    QToolTip::showText(w->ui->lab_name->mapToGlobal(QPoint(5, 5)), w->ui->lab_name->toolTip(),
                       w->ui->lab_name);
    QWidget* tip = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QTipLabel") && top->isVisible()) tip = top;
    ASSERT_NE(tip, nullptr);
    EXPECT_LE(tip->width(), 1280);
    QToolTip::hideText();
}

// A sensor name, a model name and a software description that each open a
// right-to-left override and never close it: each ends with its own text, so
// the software number and the rest of each line read as they are written.
struct OverrideRow {
    const char* name;
    bool bootloader;
    bool listed;  // the software number is in the sensor list, under another name
};

class WindowOverride : public Window, public ::testing::WithParamInterface<OverrideRow> {};

TEST_P(WindowOverride, TheNumberStillReadsAsWritten) {
    const QString rlo(QChar(0x202E));
    if (GetParam().listed) {
        download = {Download::Body, R"({"models": {"VX": {"name": "VX)"
                                    "\u202e"
                                    R"(-9",
            "firmware": {"number": 4660, "variants": [{"version": "0.12",
            "compatible_print_numbers": [42], "url": "https://x/a.zip"}]}}}})"};
    }
    make_window();
    if (GetParam().listed) {
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return status() == "Updated configuration downloaded"; }));
    }
    auto p = GetParam().bootloader ? vornsim::bootloader_profile() : profile();
    p.sensor_name =
        "Tw4\xE2\x80\xAE"
        "abc";
    p.sw_nb = 4660;
    if (GetParam().bootloader) p.application = {true, 4660, 11, 0, "app"};
    p.sw_desc =
        "be\xE2\x80\xAE"
        "ta";
    plug(p);
    read();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    const QLabel& name = *w->ui->lab_name;
    EXPECT_EQ(visualorder::readsLeftToRight(name, "4660"), true) << name.text().toStdString();
    EXPECT_EQ(visualorder::readsLeftToRight(name, " ("), true);
    // The closing quote stands after the description, outside its override.
    const QString version = w->ui->lab_version->text();
    EXPECT_TRUE(version.endsWith(QString("be") + rlo + "ta" + QChar(0x2069) + "'"))
        << version.toStdString();
    const QString file = QDir(QDir::tempPath()).filePath("override_name_line.png");
    EXPECT_TRUE(w->grab().save(file));
    if (qEnvironmentVariableIsEmpty("VORN_KEEP_SHOTS")) QFile::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowOverride,
                         ::testing::Values(OverrideRow{"Sensor", false, false},
                                           OverrideRow{"ListedModel", false, true},
                                           OverrideRow{"Bootloader", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The adapter list joins the USB product and serial strings: an unclosed
// override in the product string leaves the serial reading as it is.
TEST_F(Window, AnOverrideInTheProductStringLeavesTheListedSerialAsItIs) {
    make_window();
    attach(profile(4660), {}, "Tw4\xE2\x80\xAE"
                              "abc");
    ASSERT_TRUE(wait_entries(1));
    const QString entry = w->ui->cb_adapter->itemText(0);
    EXPECT_EQ(visualorder::unmarked(entry), QString("Tw4") + QChar(0x202E) + "abc - 4660");
    EXPECT_EQ(visualorder::readsLeftToRight(entry, false, w->ui->cb_adapter->font(), "4660"), true)
        << entry.toStdString();
}

TEST_F(Window, HelpButtonShowsTheOneHelpDialog) {
    make_window();
    w->ui->help->click();
    w->ui->help->click();
    EXPECT_TRUE(w->helpDialog()->isVisible());
    int shown = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        shown += top->isVisible() && qobject_cast<Help*>(top) != nullptr;
    EXPECT_EQ(shown, 1);
    // Closing the main window leaves the help dialog open.
    w->close();
    EXPECT_TRUE(w->helpDialog()->isVisible());
}

TEST_F(Window, ValueWindowDisablesTheCentralAreaAndAHiddenCalibrationWindow) {
    auto s = profile();
    make_window();
    plug(s);
    read();
    ASSERT_TRUE(w->ui->but_calib->isEnabled());
    w->ui->but_calib->click();
    ASSERT_NE(w->_calibUi, nullptr);
    w->_calibUi->close();  // hidden, kept
    ASSERT_NE(w->_calibUi, nullptr);
    ASSERT_TRUE(w->isEnabled());

    click(w->ui->but_val);
    EXPECT_TRUE(w->valueDialog()->isVisible());
    EXPECT_FALSE(w->ui->centralwidget->isEnabled());
    EXPECT_FALSE(w->_calibUi->isEnabled());
    w->valueDialog()->close();
    EXPECT_TRUE(w->ui->centralwidget->isEnabled());
    EXPECT_TRUE(w->_calibUi->isEnabled());
    EXPECT_TRUE(w->isEnabled());
}

// While the value window reads, the shortcuts start no bus command. The
// reader's own commands (Trigger 12, ReadCurrentData 9) arrive at their own
// pace and are left out of the count.
TEST_F(Window, ShortcutsDoNothingWhileTheValueWindowIsShown) {
    make_window();
    Sensor s = plug(profile());
    read();
    click(w->ui->but_val);
    const auto others = [&s] { return s.cmds().size() - s.count(12) - s.count(9); };
    const auto before = others();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    QTest::keyClick(w.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(w.get(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(w->_calibUi, nullptr);
    EXPECT_FALSE(w->fwUpdater()->isVisible());
    EXPECT_EQ(others(), before);
    w->valueDialog()->close();
    QTest::keyClick(w.get(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(w->fwUpdater()->isVisible());
}

TEST_F(Window, ClosingStopsTheEnumeratorAndAStalledDownloadAtOnce) {
    make_window();
    QElapsedTimer t;
    t.start();
    w->close();
    EXPECT_LT(t.elapsed(), 1000);
    // No hot-plug report reaches the closed window.
    attach(profile());
    QTest::qWait(600);
    EXPECT_EQ(w->ui->cb_adapter->count(), 0);
}

// ------------------------------------------------------------------ log pane

// Goldens: Python's html.escape(text) (quote=True), computed once.
struct EscapeRow {
    const char* text;
    const char* escaped;
};
const EscapeRow kEscapes[] = {
    {"", ""},
    {"plain", "plain"},
    {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
    {"a & b", "a &amp; b"},
    {"x<y>z", "x&lt;y&gt;z"},
    {"He said \"hi\"", "He said &quot;hi&quot;"},
    {"it's", "it&#x27;s"},
    {"&amp;", "&amp;amp;"},
    {"line1\nline2", "line1\nline2"},
    {"<font color=\"red\">&#x27;</font>",
     "&lt;font color=&quot;red&quot;&gt;&amp;#x27;&lt;/font&gt;"},
    {"Tw4 \xe2\x80\x93 \xc2\xb0"
     "C \xe2\x89\xa4 5",
     "Tw4 \xe2\x80\x93 \xc2\xb0"
     "C \xe2\x89\xa4 5"},
    {"`backtick` and / slash", "`backtick` and / slash"},
};

TEST(LogPaneEscape, MatchesPythonsHtmlEscape) {
    for (const auto& row : kEscapes)
        EXPECT_EQ(VornConfigurator::_html_escape(QString::fromUtf8(row.text)),
                  QString::fromUtf8(row.escaped))
            << row.text;
}

TEST_F(Window, LogShowsTextPlainOrInColourNeverAsMarkup) {
    make_window();
    w->log("<b>a</b> & <c>");
    w->log("<b>a</b> & <c>", "red");
    w->log("two\nlines");
    w->log("two\nlines", "green");
    w->log("");
    const QStringList lines = log_lines();
    EXPECT_EQ(lines,
              (QStringList{"<b>a</b> & <c>", "<b>a</b> & <c>", "two", "lines", "two lines", ""}));
    EXPECT_EQ(colored_lines("red"), QStringList{"<b>a</b> & <c>"});
    EXPECT_EQ(colored_lines("green"), QStringList{"two lines"});
    // Nothing was set in bold.
    const QTextDocument* doc = w->ui->pte_log->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            EXPECT_NE(it.fragment().charFormat().fontWeight(), QFont::Bold)
                << b.text().toStdString();
    // Lines land while the dock is hidden.
    EXPECT_FALSE(w->ui->dw_log->isVisible());
}

// Long sessions: the pane keeps the newest 5000 lines, plain or coloured.
TEST_F(Window, LogKeepsTheNewestLines) {
    make_window();
    for (int i = 0; i < 5200; ++i) {
        if (i % 2)
            w->log(QString("line %1").arg(i), "red");
        else
            w->log(QString("line %1").arg(i));
    }
    const QStringList lines = log_lines();
    ASSERT_EQ(lines.size(), 5000);
    EXPECT_EQ(lines.front(), "line 200");
    EXPECT_EQ(lines.back(), "line 5199");
    EXPECT_EQ(colored_lines("red").front(), "line 201");
    EXPECT_EQ(w->ui->pte_log->document()->blockCount(), 5000);
}

struct ColourRow {
    int level;
    const char* color;
};

TEST(LogHandlerColour, NearestLowerLevelOfTheTable) {
    const ColourRow rows[] = {{50, "red"},    {55, "red"},    {45, "red"},   {40, "red"},
                              {35, "orange"}, {30, "orange"}, {25, "green"}, {20, "green"},
                              {15, "blue"},   {10, "blue"},   {5, "black"},  {0, "black"},
                              {-3, "black"}};
    for (const auto& row : rows)
        EXPECT_EQ(VornConfigurator::LogHandler::colorOf(row.level), row.color) << row.level;
}

TEST_F(Window, RecordsOfInfoAndAboveReachThePaneInTheirColour) {
    make_window();
    vornlog::getLogger("fwupdater").warning("image {} of {}", 1, 2);
    vornlog::getLogger("vornlib.vornlib.vornprotocol.vornprotocol").error("crc error: {}", "<x>");
    vornlog::getLogger("fwupdater").info("done");
    vornlog::getLogger("fwupdater").debug("not shown");
    EXPECT_EQ(log_lines(), (QStringList{"fwupdater:image 1 of 2",
                                        "vornlib.vornlib.vornprotocol.vornprotocol:crc error: <x>",
                                        "fwupdater:done"}));
    EXPECT_EQ(colored_lines("orange"), QStringList{"fwupdater:image 1 of 2"});
    EXPECT_EQ(colored_lines("green"), QStringList{"fwupdater:done"});
}

TEST_F(Window, RecordsOfAWorkerThreadArriveQueuedWithoutWaiting) {
    make_window();
    // The worker's emit must not wait for the GUI thread, which is blocked here.
    auto done =
        std::async(std::launch::async, [] { vornlog::getLogger("reader").error("no answer"); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(w->ui->pte_log->toPlainText(), "");
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return w->ui->pte_log->toPlainText() == "reader:no answer"; }));
    EXPECT_EQ(colored_lines("red"), QStringList{"reader:no answer"});
}

TEST_F(Window, RecordsAfterTheWindowIsGoneAreDropped) {
    make_window();
    auto pending =
        std::async(std::launch::async, [] { vornlog::getLogger("reader").error("late"); });
    pending.wait();
    w.reset();  // the queued line goes with the window
    QTest::qWait(50);
    vornlog::getLogger("reader").error("after");
    auto worker =
        std::async(std::launch::async, [] { vornlog::getLogger("reader").error("after"); });
    worker.wait();
    QTest::qWait(50);
}

TEST_F(Window, LogHandlerDropsEverythingOnceDetached) {
    make_window();
    VornConfigurator::LogHandler handler(w.get());
    handler.detach();
#pragma push_macro("emit")
#undef emit
    handler.emit({"x", vornlog::Level::Error, "gone"});
#pragma pop_macro("emit")
    EXPECT_EQ(w->ui->pte_log->toPlainText(), "");
}

// Opening the firmware-update dialog or the calibration window lets an open
// password prompt go, as Cancel would: its write would otherwise reach the
// sensor behind the window that now owns the bus.
void expect_opening_drops_prompt(MainWindowTest& t, const std::function<void()>& open) {
    t.make_window();
    Sensor s = t.plug(profile());
    t.read();
    t.w->ui->cb_pass_prot->setChecked(true);
    t.click(t.w->ui->but_write);
    ASSERT_TRUE(t.dialog().isVisible());
    const int user_config_before = s.count(17);
    open();
    EXPECT_FALSE(t.dialog().isVisible());
    t.dialog().ui->password->setText("neu");
    t.dialog().button()->button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(s.commands->password_hash().empty());
    EXPECT_EQ(s.count(17), user_config_before);
    EXPECT_TRUE(t.w->ui->cb_pass_prot->isChecked());
}

TEST_F(Window, OpeningTheFirmwareUpdateDropsAnOpenPasswordPrompt) {
    expect_opening_drops_prompt(*this, [this] { w->_enable_fwupdater(); });
    w->_disable_fwupdater();
}

TEST_F(Window, OpeningTheCalibrationWindowDropsAnOpenPasswordPrompt) {
    expect_opening_drops_prompt(*this, [this] { w->_show_calibration(true); });
    w->_show_calibration(false);
}

}  // namespace
}  // namespace mwtest
