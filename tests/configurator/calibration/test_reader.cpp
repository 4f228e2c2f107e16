// The measured-value reader: its wait and interval, the shared settings, a
// reading's end in every case, the mean into the cell, and in real time that
// the wait covers the sensor's conversion.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <algorithm>
#include <mutex>
#include <vector>

#include "tests/configurator/calibration/rig.h"
#include "ui_calibchannelconfig.h"
#include "ui_calibration_meas_val_reader.h"

using calibtest::Rig;
using calibtest::settle;

namespace {

vornsim::SensorProfile timed(int pause_ms, int conversion_ms, float step = 0.0f) {
    auto p = calibtest::profile(2);
    p.pause_time_ms = static_cast<std::uint16_t>(pause_ms);
    p.conversion_time_ms = static_cast<std::uint16_t>(conversion_ms);
    p.channels[0].step = step;
    return p;
}

// Runs a reading of `count` in the dialog and waits for its end.
bool read_until_done(CalibrationMeasValReader& d, int count, int timeout_ms = 10000) {
    d.ui->sb_count->setValue(count);
    d._start();
    QElapsedTimer t;
    t.start();
    settle();
    while (!d.ui->but_start->isEnabled()) {
        if (t.elapsed() > timeout_ms) return false;
        settle(5);
    }
    return true;
}

// The run's settings back at their start values; `fast` lets the dialogs
// take their smallest interval.
struct PropsReset {
    explicit PropsReset(bool fast = false) {
        CalibrationMeasValReader::props() = {};
        if (fast) CalibrationMeasValReader::props().delay = 0.0;
    }
    ~PropsReset() { CalibrationMeasValReader::props() = {}; }
};

TEST(CalibrationReader, WaitAndSmallestInterval) {
    EXPECT_EQ(CalibrationMeasValReader::conversionWait(500, 500), 1000);
    EXPECT_EQ(CalibrationMeasValReader::conversionWait(0, 0), 100);
    EXPECT_EQ(CalibrationMeasValReader::conversionWait(100, 20), 200);
    EXPECT_EQ(CalibrationMeasValReader::conversionWait(600, 100), 700);
    EXPECT_EQ(CalibrationMeasValReader::conversionWait(601, 100), 800);
    EXPECT_EQ(CalibrationMeasValReader::conversionWait(-1, -1), 100);  // capabilities unread

    PropsReset reset;
    struct Row {
        int pause, conversion;
        double minimum, value;
    };
    for (const Row& r : {Row{500, 500, 1.1, 1.1}, Row{0, 0, 0.2, 1.0}}) {
        Rig rig(timed(r.pause, r.conversion));
        rig.identify();
        QWidget parent;
        CalibrationMeasValReader d(&parent, rig.device, 1, {}, 1);
        EXPECT_DOUBLE_EQ(d.ui->sb_delay->minimum(), r.minimum);
        EXPECT_DOUBLE_EQ(d.ui->sb_delay->value(), r.value);
        EXPECT_EQ(d.ui->sb_count->value(), 5);
        EXPECT_EQ(d.ui->progressBar->maximum(), 5);
        EXPECT_EQ(d.windowTitle(), "Calibration - Channel 1, Row 1");
        // The wait the protocol is asked for.
        ASSERT_TRUE(read_until_done(d, 1));
        d._cleanUp();
        ASSERT_FALSE(rig.sleeps.empty());
        EXPECT_DOUBLE_EQ(rig.sleeps.back(), r.minimum - 0.1);
    }
}

TEST(CalibrationReader, OkStoresTheSettingsForTheNextDialog) {
    PropsReset reset;
    Rig rig(timed(0, 0));
    rig.identify();
    QWidget parent;
    {
        CalibrationMeasValReader d(&parent, rig.device, 1, {}, 1);
        d.ui->sb_delay->setValue(2.5);
        d.ui->sb_count->setValue(7);
        d.accept();
    }
    {
        CalibrationMeasValReader d(&parent, rig.device, 2, {}, 3);
        EXPECT_DOUBLE_EQ(d.ui->sb_delay->value(), 2.5);
        EXPECT_EQ(d.ui->sb_count->value(), 7);
        d.ui->sb_count->setValue(9);
        d.reject();  // Cancel stores nothing
    }
    CalibrationMeasValReader d(&parent, rig.device, 2, {}, 3);
    EXPECT_EQ(d.ui->sb_count->value(), 7);
    // A remembered interval below this sensor's smallest one is raised.
    CalibrationMeasValReader::props().delay = 0.1;
    CalibrationMeasValReader low(&parent, rig.device, 1, {}, 1);
    EXPECT_DOUBLE_EQ(low.ui->sb_delay->value(), 0.2);
}

TEST(CalibrationReader, EveryReadingEnds) {
    PropsReset reset(true);
    Rig rig(timed(0, 0));
    rig.identify();
    QWidget parent;
    std::vector<double> got;
    auto valFunc = [&](double v) { got.push_back(v); };

    // A count of 0: one tick, one value at most.
    {
        CalibrationMeasValReader d(&parent, rig.device, 1, valFunc, 1);
        ASSERT_TRUE(read_until_done(d, 0));
        EXPECT_EQ(d.ui->progressBar->maximum(), 0);
        EXPECT_EQ(d._values.size(), 1u);
        EXPECT_EQ(d.ui->value->text(), "21.5");
        EXPECT_TRUE(d.ui->buttonBox->button(QDialogButtonBox::Ok)->isDefault());
        d.accept();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], 21.5);
    }
    // Every read refused: five ticks, no value, OK calls no one.
    {
        for (int i = 0; i < 100; ++i)
            rig.commands->inject({vornsim::CmdFaultKind::Status, 12, -1, 13, 0});
        CalibrationMeasValReader d(&parent, rig.device, 1, valFunc, 1);
        ASSERT_TRUE(read_until_done(d, 5));
        EXPECT_TRUE(d._values.empty());
        EXPECT_EQ(d.ui->value->text(), "");
        d.accept();
        EXPECT_EQ(got.size(), 1u);
        rig.commands->clear_faults();
    }
    // A channel the answer does not hold: no value, the reading still ends.
    {
        CalibrationMeasValReader d(&parent, rig.device, 5, valFunc, 1);
        ASSERT_TRUE(read_until_done(d, 2));
        EXPECT_TRUE(d._values.empty());
    }
    // The sensor gone: the adapter cannot open; the reading ends all the same.
    {
        CalibrationMeasValReader d(&parent, rig.device, 1, valFunc, 1);
        rig.backend->remove(rig.path);
        ASSERT_TRUE(read_until_done(d, 2));
        EXPECT_TRUE(d._values.empty());
    }
}

TEST(CalibrationReader, TheTabOpensOneDialogPerSelectedCell) {
    PropsReset reset(true);
    Rig rig(timed(0, 0));
    rig.identify();
    auto w = rig.window();
    CalibChannelConfig* tab = w->_cc.at(1);
    QTableWidget* table = tab->ui->table_calibPoints;
    tab->set_points({{"", "1"}, {"", "2"}, {"", "3"}, {"", "4"}, {"", "5"}, {"", "6"}, {"", "7"}});
    table->clearSelection();
    for (int row : {6, 1, 4}) table->item(row, 0)->setSelected(true);
    calibtest::Dialogs dialogs;
    std::vector<QString> titles;
    dialogs.exec = [&](QDialog& dlg) {
        auto& d = dynamic_cast<CalibrationMeasValReader&>(dlg);
        titles.push_back(d.windowTitle());
        if (titles.size() == 2) {
            d.reject();
            return int(QDialog::Rejected);
        }
        EXPECT_TRUE(read_until_done(d, 1));
        d.accept();
        return int(QDialog::Accepted);
    };
    tab->ui->but_read->click();
    EXPECT_EQ(titles, std::vector<QString>({"Calibration - Channel 1, Row 2",
                                            "Calibration - Channel 1, Row 5",
                                            "Calibration - Channel 1, Row 7"}));
    EXPECT_EQ(table->item(1, 0)->text(), "21.5");
    EXPECT_EQ(table->item(4, 0)->text(), "");
    EXPECT_EQ(table->item(6, 0)->text(), "21.5");
    EXPECT_TRUE(tab->findChildren<CalibrationMeasValReader*>().isEmpty());  // each released
}

TEST(CalibrationReader, CancelDuringAReadingWaitsForTheTick) {
    PropsReset reset(true);
    Rig rig(timed(0, 0));
    rig.identify();
    QWidget parent;
    bool called = false;
    CalibrationMeasValReader d(
        &parent, rig.device, 1, [&](double) { called = true; }, 1);
    d.ui->sb_count->setValue(50);
    d._start();
    settle(450);
    d.reject();
    EXPECT_FALSE(d._t);
    EXPECT_FALSE(d._vr);
    EXPECT_FALSE(called);
}

// Cancel while the sensor converts (60 s here, with the product's own wait):
// the wait ends at once and no ReadCurrentData follows the Trigger.
TEST(CalibrationReader, CancelDuringTheConversionEndsTheWaitWithoutARead) {
    constexpr int kTrigger = 12, kReadCurrentData = 9;
    PropsReset reset(true);
    Rig rig(timed(0, 60000));
    rig.identify();
    rig.protocol->set_sleep_function(nullptr);
    std::mutex m;
    std::vector<int> sent;
    rig.sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
        [&, cmds = rig.commands](const vornsim::Request& r) {
            {
                std::lock_guard<std::mutex> lock(m);
                sent.push_back(r.cmd);
            }
            return cmds->handle(r);
        }));
    const auto count = [&](int cmd) {
        std::lock_guard<std::mutex> lock(m);
        return std::count(sent.begin(), sent.end(), cmd);
    };
    QWidget parent;
    CalibrationMeasValReader d(
        &parent, rig.device, 1, [](double) {}, 1);
    // The dialog's smallest interval covers the conversion: the worker is
    // started at once here, so that its first reading is in its wait.
    d._vr->start(10, 3);
    QElapsedTimer t;
    t.start();
    while (count(kTrigger) == 0 && t.elapsed() < 10000) settle(5);
    ASSERT_EQ(count(kTrigger), 1);
    t.restart();
    d.reject();
    EXPECT_LT(t.elapsed(), 30000) << "the cancel waited out the conversion";
    EXPECT_FALSE(d._t);
    EXPECT_EQ(count(kReadCurrentData), 0) << "a read followed the stop";
    EXPECT_EQ(count(kTrigger), 1);
    EXPECT_EQ(rig.backend->openHandles(rig.path), 0) << "the scope closed the device";
}

TEST(CalibrationReader, InRealTimeTheWaitCoversTheConversion) {
    PropsReset reset(true);
    // A conversion of 150 ms: the reader waits 200 ms after asking for one,
    // so every reading is a new conversion (the sensor answers an early read
    // with the old values).
    Rig rig(timed(0, 150, 1.0f));
    rig.real_sleep = true;
    rig.identify();
    QWidget parent;
    double mean = 0.0;
    CalibrationMeasValReader d(
        &parent, rig.device, 1, [&](double m) { mean = m; }, 1);
    ASSERT_TRUE(read_until_done(d, 3));
    ASSERT_EQ(d._values.size(), 3u);
    EXPECT_EQ(d._values[0], 21.5);
    EXPECT_EQ(d._values[1], 22.5);
    EXPECT_EQ(d._values[2], 23.5);
    d.accept();
    EXPECT_EQ(mean, 22.5);
}

}  // namespace
