// Screenshots of the calibration window on the simulated sensor, in English
// and German, on the real window-system platform (xcb under Xvfb): a channel
// tab fitting points, a tab plotting typed coefficients with a verified
// record, and the measured-value reader after a reading. Each test writes
// one PNG under VORN_SCREENSHOT_DIR, named after the view and the language.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include "tests/configurator/calibration/rig.h"
#include "tests/configurator/screenshot_shot.h"
#include "ui_calibchannelconfig.h"
#include "ui_calibration.h"
#include "ui_calibration_meas_val_reader.h"

namespace {

using shots::Shot;

TEST_P(Shot, PointFit) {
    calibtest::Rig rig(calibtest::profile(3));
    rig.identify();
    auto w = rig.window();
    CalibChannelConfig* tab = w->_cc.at(1);
    tab->ui->le_name->setText("Temperature");
    tab->ui->le_unit->setText(
        QString::fromUtf8("\xC2\xB0"
                          "C"));
    tab->_order(2);
    tab->set_points(
        {{"-20.3", "-20.0"}, {"0.4", "0.0"}, {"20.9", "20.0"}, {"41.0", "40.0"}, {"61.7", "60.0"}});
    w->ui->le_calibrator->setText("Jane");
    w->resize(1018, 852);
    take(w.get(), "calibration_points");
}

TEST_P(Shot, CoefficientsAndVerifiedRecord) {
    calibtest::Rig rig(calibtest::profile(2));
    rig.identify();
    auto w = rig.window();
    w->_signing_key = vornconfig::ed25519::PrivateKey::generate();
    w->_verification_key = w->_signing_key->public_key();
    w->_updateSignStatus(true);
    CalibChannelConfig* tab = w->_cc.at(2);
    w->ui->tabWidget->setCurrentWidget(tab);
    vornlib::DeviceCalibrationConfig_1::ChannelConfig c;
    c.name = "Humidity";
    c.unit = "%";
    c.conversion_factors["a0"] = 1.5;
    c.conversion_factors["a1"] = 0.98;
    c.conversion_factors["a2"] = 0.0004;
    c.calibration_range["start"] = 0.0;
    c.calibration_range["end"] = 100.0;
    tab->set_channel_config(c);
    w->resize(1018, 852);
    take(w.get(), "calibration_coefficients");
}

TEST_P(Shot, Reader) {
    CalibrationMeasValReader::props() = {};
    CalibrationMeasValReader::props().delay = 0.0;
    auto p = calibtest::profile(2);
    p.pause_time_ms = 0;
    p.conversion_time_ms = 0;
    p.channels[0].step = 0.25f;
    calibtest::Rig rig(p);
    rig.identify();
    QWidget parent;
    CalibrationMeasValReader d(&parent, rig.device, 1, {}, 3);
    d.ui->sb_count->setValue(4);
    d._start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.ui->but_start->isEnabled(); }, 10000));
    take(&d, "calibration_reader");
    d.reject();
    CalibrationMeasValReader::props() = {};
}

VORN_SCREENSHOTS_IN_BOTH_LANGUAGES();

}  // namespace
