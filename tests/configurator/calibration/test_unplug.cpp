// The sensor unplugged while one of the window's modal steps runs: the main
// window drops the window (and with it the running dialog) from inside that
// step. Nothing may touch the dropped window afterwards, and no reader thread
// may be left. Also run in the sanitizer tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QTableWidget>
#include <functional>

#include "tests/configurator/calibration/rig.h"
#include "ui_calibchannelconfig.h"
#include "ui_calibration_meas_val_reader.h"

using calibtest::Dialogs;
using calibtest::Rig;
using calibtest::settle;

namespace {

int thread_count() {
    return static_cast<int>(
        QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

using UnplugRig = calibtest::WindowRig;

TEST(CalibrationUnplug, DuringAFileDialog) {
    struct Step {
        const char* name;
        std::function<void(Calibration&)> run;
    };
    const Step steps[] = {
        {"import", [](Calibration& w) { w._import(); }},
        {"export", [](Calibration& w) { w._export(); }},
        {"load private key", [](Calibration& w) { w._signAction("load-private"); }},
        {"load public key", [](Calibration& w) { w._signAction("load-public"); }},
        {"generate key-pair", [](Calibration& w) { w._signAction("gen-key"); }},
        {"CSV points", [](Calibration& w) { w._cc.at(1)->_loadPoints(); }},
    };
    for (const Step& s : steps) {
        UnplugRig u;
        const QString path = u.dir.filePath("file.pem");
        ASSERT_TRUE(calibtest::write_file(path, "1,2\n3,4\n"));
        u.dialogs.answer(path, [&u] { u.unplug(); });
        Calibration* raw = u.w.get();
        s.run(*raw);
        EXPECT_FALSE(u.w) << s.name;
        EXPECT_EQ(u.dialogs.seen.size(), 1u) << s.name;  // no further dialog
        settle();
    }
}

TEST(CalibrationUnplug, DuringAReading) {
    CalibrationMeasValReader::props() = {};
    UnplugRig u;
    CalibChannelConfig* tab = u.w->_cc.at(1);
    tab->ui->table_calibPoints->item(0, 0)->setSelected(true);
    tab->ui->table_calibPoints->item(1, 0)->setSelected(true);
    ASSERT_EQ(tab->_readSelected.size(), 2u);
    const int threads_before = thread_count();
    int dialogs = 0;
    QPointer<CalibrationMeasValReader> seen;
    u.dialogs.exec = [&](QDialog& d) {
        ++dialogs;
        seen = &dynamic_cast<CalibrationMeasValReader&>(d);
        seen->ui->sb_count->setValue(20);
        seen->_start();
        settle(250);  // a reading under way
        EXPECT_GT(thread_count(), threads_before);
        u.unplug();
        return int(QDialog::Rejected);
    };
    tab->_readValue();
    EXPECT_EQ(dialogs, 1);  // the second cell's dialog never opens
    EXPECT_FALSE(seen);
    EXPECT_FALSE(u.w);
    settle(50);
    EXPECT_LE(thread_count(), threads_before);  // a toolkit helper thread may end meanwhile
}

TEST(CalibrationUnplug, ReaderDialogDestroyedWithItsThreadRunning) {
    CalibrationMeasValReader::props() = {};
    Rig rig(calibtest::profile(2));
    rig.identify();
    auto parent = std::make_unique<QWidget>();
    {
        // Once through, so the toolkit's own helper threads are running.
        CalibrationMeasValReader warm(
            parent.get(), rig.device, 1, [](double) {}, 1);
        warm._start();
        settle(20);
    }
    const int threads_before = thread_count();
    {
        auto* d = new CalibrationMeasValReader(
            parent.get(), rig.device, 1, [](double) {}, 1);
        d->ui->sb_count->setValue(20);
        d->_start();
        settle(250);
        rig.backend->remove(rig.path);
        parent.reset();  // takes the dialog along
    }
    settle(50);
    EXPECT_LE(thread_count(), threads_before);  // a toolkit helper thread may end meanwhile
}

}  // namespace
