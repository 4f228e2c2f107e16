// Screenshots of the value window (1, 4 and 16 channels, with the countdown
// bar, and with another sensor's values held back) and of the calibration
// forms (window, channel tab, reader, pre-calibration notice), each in
// English and German, on the real window system platform (xcb under Xvfb).
// Each test writes one PNG under VORN_SCREENSHOT_DIR, named after the window
// and the language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>

#include "configurator/measvaldialog.h"
#include "configurator/pre_calibration_dialog.h"
#include "configurator/resources.h"
#include "tests/configurator/measval/measval_rig.h"
#include "tests/configurator/runtime_dir.h"
#include "tests/configurator/screenshot_shot.h"
#include "ui_calibchannelconfig.h"
#include "ui_calibration.h"
#include "ui_calibration_meas_val_reader.h"
#include "ui_ui_meas_val.h"

namespace {

using shots::Shot;

// A sensor with readable channel names: the first four as a climate sensor
// has them, the rest numbered.
vornsim::SensorProfile named(int channels, int conversion_ms, int pause_ms) {
    vornsim::SensorProfile p = measvaltest::profile(channels, conversion_ms, pause_ms);
    const vornsim::SimChannel known[] = {
        {"T", "Temperature",
         "\xC2\xB0"
         "C",
         0x0A, 21.456f, 0.01f},
        {"RH", "Humidity", "%", 0x09, 45.25f, 0.1f},
        {"P", "Pressure", "hPa", 0x09, 1013.2f, 0.0f},
        {"CO2", "CO2 concentration", "ppm", 0x00, 412.0f, 1.0f},
    };
    for (int i = 0; i < channels && i < 4; ++i) p.channels[i] = known[i];
    return p;
}

void value_window(Shot& shot, int channels, int conversion_ms, int pause_ms, const QString& name) {
    // Sixteen values do not fit one HID report: such a sensor sits behind a
    // bridge.
    measvaltest::Rig rig(named(channels, conversion_ms, pause_ms), true,
                         channels > 14 ? measvaltest::Bus::I2c : measvaltest::Bus::Hid);
    rig.read_capabilities();
    measvaltest::TestMainWindow main(rig.device);
    auto* dlg = new MeasValDialog(&main);
    shot.take(dlg, name, [dlg] {
        return !dlg->val_widgets().empty() &&
               dlg->val_widgets().front()->ui->value->text() != "TextLabel" &&
               dlg->val_widgets().back()->isVisible();
    });
    dlg->close();
}

TEST_P(Shot, ValueWindowOneChannel) {
    value_window(*this, 1, 20, 100, "value_window_1");
}

TEST_P(Shot, ValueWindowFourChannels) {
    value_window(*this, 4, 20, 100, "value_window_4");
}

TEST_P(Shot, ValueWindowSixteenChannels) {
    value_window(*this, 16, 20, 100, "value_window_16");
}

TEST_P(Shot, ValueWindowWithCountdown) {
    // 1000 + 4000 ms: a 5.5 s period, counted down by the bar; the record's
    // arrival colours the chunk.
    value_window(*this, 2, 1000, 4000, "value_window_countdown");
}

// Another sensor answers where the tiles' sensor was (no Read since): no
// value, and the notice above the tiles.
TEST_P(Shot, ValueWindowOtherSensor) {
    measvaltest::Rig rig(named(2, 20, 100), true, measvaltest::Bus::Hid);
    rig.read_capabilities();
    vornsim::SensorProfile other = named(3, 20, 100);
    other.serial = 654321;
    rig.commands->set_profile(other);
    measvaltest::TestMainWindow main(rig.device);
    auto* dlg = new MeasValDialog(&main);
    take(dlg, "value_window_other_sensor",
         [dlg] { return dlg->notice()->isVisible() && dlg->val_widgets().back()->isVisible(); });
    dlg->close();
}

TEST_P(Shot, CalibrationForm) {
    QWidget w;
    Ui_Calibration ui;
    ui.setupUi(&w);
    take(&w, "calibration_form");
}

TEST_P(Shot, ChannelTabForm) {
    QWidget w;
    Ui_CalibChannelConfig ui;
    ui.setupUi(&w);
    take(&w, "calibration_channel_tab");
}

TEST_P(Shot, ReaderForm) {
    QDialog d;
    Ui_CalibrationMeasValReader ui;
    ui.setupUi(&d);
    take(&d, "calibration_reader_form");
}

TEST_P(Shot, PreCalibrationNotice) {
    PreCalibrationDialog d(nullptr, {1, 3});
    take(&d, "pre_calibration_notice");
}

VORN_SCREENSHOTS_IN_BOTH_LANGUAGES();

}  // namespace

int main(int argc, char** argv) {
    init_resources();
    ::testing::InitGoogleTest(&argc, argv);
    PrivateRuntimeDir runtime;
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
