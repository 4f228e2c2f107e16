#include "configurator/measvaldialog.h"

#include <QHideEvent>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QShowEvent>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "configurator/device.h"
#include "configurator/helper.h"
#include "configurator/mainwindowinterface.h"
#include "configurator/resources.h"
#include "configurator/scaledlabel.h"
#include "configurator/textfit.h"
#include "ui_ui_meas_val.h"
#include "ui_ui_meas_val_dialog.h"
#include "vornlib/vornlib/value.h"
#include "vornlib/vornlib/vornbusadapter/vornbusadapter.h"

namespace vornconfig {

namespace {

// The digit count of "0.<d>f" / "0.<d>e", or none for any other text.
std::optional<int> digits_of(std::string_view fmt, char kind) {
    if (fmt.size() < 4 || fmt.substr(0, 2) != "0." || fmt.back() != kind) return std::nullopt;
    int d = 0;
    const char* first = fmt.data() + 2;
    const char* last = fmt.data() + fmt.size() - 1;
    const auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec != std::errc() || ptr != last || d < 0 || d > 100) return std::nullopt;
    return d;
}

QString to_chars_text(double value, std::chars_format how, int precision) {
    // Room for the widest fixed text of a double (309 integer digits) with
    // the largest precision digits_of() lets through.
    char buf[512];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, how, precision);
    if (ec != std::errc()) return QString::fromStdString(vornlib::format_double(value));
    return QString::fromLatin1(buf, static_cast<int>(end - buf));
}

}  // namespace

QString format_channel_value(double value, std::string_view fmt) {
    if (std::isnan(value)) return QStringLiteral("nan");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    if (const auto d = digits_of(fmt, 'f'))
        return to_chars_text(value, std::chars_format::fixed, *d);
    if (const auto d = digits_of(fmt, 'e'))
        return to_chars_text(value, std::chars_format::scientific, *d);
    if (fmt == "g") return to_chars_text(value, std::chars_format::general, 6);
    return QString::fromStdString(vornlib::format_double(value));
}

ReadPeriod read_period(int conversion_time_ms, int pause_time_ms) {
    ReadPeriod p;
    p.period = roundUpConversionTime(static_cast<long long>(conversion_time_ms) + pause_time_ms);
    p.interval_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(p.period).count());
    p.bar = p.period > std::chrono::seconds(2);
    if (p.bar) p.bar_text = QString::fromStdString(timeDeltaToStr(p.period));
    return p;
}

}  // namespace vornconfig

// ------------------------------------------------------------------ MeasVal

MeasVal::MeasVal(QWidget* parent) : QWidget(parent), ui(std::make_unique<Ui_MeasVal>()) {
    ui->setupUi(this);
}

MeasVal::~MeasVal() = default;

void MeasVal::setValue(const QString& v) {
    // Only a change of length can change the fit; a resize refits on its own.
    const bool refit = v.size() != ui->value->text().size();
    // A new value ends a selection, as QLabel's own layout of the new text
    // would at its next paint; ended now, the label draws the new text as it
    // draws every other.
    if (ui->value->hasSelectedText()) ui->value->setSelection(0, 0);
    ui->value->setText(v);
    if (refit) ui->value->scaleFont();
}

// ------------------------------------------------------ MeasValDialogReader

MeasValDialogReader::MeasValDialogReader(const vornconfig::Device& device)
    : QObject(nullptr), _protocol(device.protocol), _c(device.conversion_time() * 0.001) {}

void MeasValDialogReader::readValue() {
    std::optional<vornlib::ReadCurrentDataRsp> record;
    std::uint32_t serial = 0;
    try {
        const std::stop_token stop = _stop.get_token();
        if (!_protocol || stop.stop_requested()) return;
        const auto adapter = _protocol->adapter();
        if (!adapter) return;
        auto scope = adapter->opened();
        try {
            record = _protocol->read_current_data(true, _c, stop).first;
        } catch (const vornlib::MeasuringStopped&) {
            // The window is stopping: the scope ends as at a normal end (it
            // closes what it opened), and nothing is shown.
            return;
        }
        // Right after the values, so that a sensor swapped during the
        // conversion wait is named too. A plain Discover: nothing else on the
        // sensor changes.
        if (record) {
            const auto found = _protocol->discover().first;
            if (found)
                serial = found->serial_nb;
            else
                record.reset();
        }
    } catch (...) {
        // A failed read (unplugged sensor, bridge error, an answer of a bad
        // length, closing the scope) shows nothing: the tiles keep their
        // values and the next tick reads again.
        return;
    }
    emit values(std::move(record), serial);
}

void MeasValDialogReader::stop() {
    _stop.request_stop();
}

// ------------------------------------------------------------ MeasValDialog

MeasValDialog::MeasValDialog(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui_MeasValDialog>()) {
    ui->setupUi(this);
    setWindowIcon(app_icon());
    setWindowTitle(tr("Kiv VornConfigurator - Sensor Value(s)"));
    // Above the tiles, hidden until a record does not fit them.
    _notice = new QLabel(this);
    _notice->setObjectName(QStringLiteral("lab_notice"));
    _notice->setTextFormat(Qt::PlainText);
    _notice->setWordWrap(true);
    // As high as its text, however tall the window.
    _notice->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    _notice->setStyleSheet(QStringLiteral("QLabel { color: #b00000; font-weight: bold; }"));
    _notice->hide();
    ui->verticalLayout->insertWidget(0, _notice);
    _pTimer.setInterval(20);
    connect(&_pTimer, &QTimer::timeout, this, &MeasValDialog::_pTimeout);
    connect(&_vTimer, &QTimer::timeout, this, &MeasValDialog::_vTimeout);
}

MeasValDialog::~MeasValDialog() {
    // Whoever destroys a shown window (the main window's destruction, say)
    // gets the reader's thread ended first, and no signal.
    _stop();
}

void MeasValDialog::showEvent(QShowEvent* event) {
    // Restoring from the task bar is spontaneous: the reader runs on.
    if (!event->spontaneous() && !_shown) _start();
    QDialog::showEvent(event);
}

void MeasValDialog::hideEvent(QHideEvent* event) {
    // Minimising is spontaneous: the window stays shown for the reader.
    if (!event->spontaneous()) _close();
    QDialog::hideEvent(event);
}

void MeasValDialog::_start() {
    _shown = true;
    setEnabled(true);
    const MainWindowInterface* main = mainWindowOf(this);
    _device = main ? main->device() : nullptr;
    // A sensor whose capabilities were never read has no channels to show.
    const std::optional<int> n = _device ? _device->nb_of_channels() : std::nullopt;
    if (!n) {
        _device.reset();
        return;
    }
    _serial = _device->serial_nb();
    _setNotice(QString());
    if (height() < *n * 150) resize(width(), std::min(*n * 150, 800));
    for (int i = 0; i < *n; ++i) {
        auto* tile = new MeasVal(this);
        _val_widgets.push_back(tile);
        ui->layoutValues->addWidget(tile);
        // The sensor's texts go into rich text, escaped, and are cut to the
        // tile's width (whole in the tool tip): no text widens the window.
        const auto text = [](const std::optional<std::string>& s) {
            return QString::fromStdString(s.value_or(std::string()));
        };
        using textfit::Span;
        textfit::setFittedText(tile->ui->label, {Span{text(_device->channel_name(i + 1)), true},
                                                 Span{QStringLiteral(" ("), false, true},
                                                 Span{text(_device->channel_short_name(i + 1))},
                                                 Span{QStringLiteral(") in "), false, true},
                                                 Span{text(_device->channel_unit(i + 1)), true}});
    }
    const vornconfig::ReadPeriod t =
        vornconfig::read_period(_device->conversion_time(), _device->pause_time());
    _bar_used = t.bar;
    if (t.bar) {
        ui->progressBar->show();
        ui->progressBar->setFormat(t.bar_text);
        ui->progressBar->setMaximum(t.interval_ms);
        ui->progressBar->setValue(ui->progressBar->maximum());
        _pTimer.start();
    } else {
        ui->progressBar->hide();
    }
    _showing = std::make_unique<QObject>();
    _vr = std::make_unique<ValueReader>(*_device);
    connect(_vr.get(), &ValueReader::values, _showing.get(),
            [this](const std::optional<vornlib::ReadCurrentDataRsp>& val, std::uint32_t serial) {
                values(val, serial);
            });
    _read_on_tick = connect(&_vTimer, &QTimer::timeout, _vr.get(), &ValueReader::readValue);
    _t = std::make_unique<QThread>();
    _vr->moveToThread(_t.get());
    _t->start();
    _vTimer.start(t.interval_ms);
    QMetaObject::invokeMethod(_vr.get(), "readValue", Qt::QueuedConnection);
}

bool MeasValDialog::_stop() {
    if (!_shown) return false;
    _shown = false;
    _remove_val_widgets();
    _pTimer.stop();
    _vTimer.stop();
    if (_vr) {
        disconnect(_read_on_tick);
        // A read waiting for its conversion ends now, without reading.
        _vr->stop();
        _t->quit();
        // At most the rest of one bus exchange.
        _t->wait();
        _vr.reset();
        _t.reset();
    }
    _showing.reset();
    _device.reset();
    return true;
}

void MeasValDialog::_close() {
    if (_stop()) emit closeRequested();
}

void MeasValDialog::_remove_val_widgets() {
    for (MeasVal* tile : _val_widgets) {
        tile->hide();
        ui->layoutValues->removeWidget(tile);
        // Later, not now: the hide may come from an event the tile is handling.
        tile->deleteLater();
    }
    _val_widgets.clear();
}

void MeasValDialog::_pTimeout() {
    ui->progressBar->setValue(_vTimer.remainingTime());
}

void MeasValDialog::_vTimeout() {
    // A style sheet set anew costs a restyle of the bar and a layout of the
    // window: the chunk colour changes only on a bar in use, and only when
    // it has one.
    if (_bar_used && !ui->progressBar->styleSheet().isEmpty())
        ui->progressBar->setStyleSheet(QString());
}

void MeasValDialog::_setNotice(const QString& text) {
    // Set only when it changes: a record that fits costs nothing here.
    if (_notice->text() == text && _notice->isHidden() == text.isEmpty()) return;
    _notice->setText(text);
    _notice->setVisible(!text.isEmpty());
}

void MeasValDialog::values(const std::optional<vornlib::ReadCurrentDataRsp>& val,
                           std::optional<std::uint32_t> serial) {
    if (_val_widgets.empty() || !val || !_device) return;
    static const QString what_to_do = QStringLiteral(
        " Close this window, press Read in the main window, and open Measuring "
        "values again.");
    if (serial && *serial != _serial) {
        // Another sensor's values under these names, units and formats
        // would mean nothing: none is shown.
        for (MeasVal* tile : _val_widgets) tile->setValue(QString());
        _setNotice(QStringLiteral("Another sensor (serial %1) answers here; these tiles are "
                                  "for sensor %2, so no value is shown.")
                       .arg(*serial)
                       .arg(_serial) +
                   what_to_do);
        return;
    }
    const std::vector<double>& vs = val->values;
    const std::size_t tiles = _val_widgets.size();
    if (vs.size() == tiles)
        _setNotice(QString());
    else
        _setNotice((vs.size() == 1 ? QStringLiteral("The sensor sends 1 value")
                                   : QStringLiteral("The sensor sends %1 values").arg(vs.size())) +
                   (tiles == 1 ? QStringLiteral(" for this tile.")
                               : QStringLiteral(" for these %1 tiles.").arg(tiles)) +
                   what_to_do);
    for (std::size_t i = 0; i < tiles; ++i) {
        const int nb = static_cast<int>(i) + 1;
        // A tile the record leaves out shows nothing rather than a value the
        // sensor no longer gives.
        _val_widgets[i]->setValue(
            i < vs.size() ? vornconfig::format_channel_value(vs[i], _device->channel_fmt(nb))
                          : QString());
    }
    // More values than tiles: the rest has nowhere to go, and the chunk
    // keeps its colour.
    if (vs.size() > tiles) return;
    if (_bar_used && _device->pause_time() > 50) {
        const QString sheet = QStringLiteral("QProgressBar::chunk {background: ") +
                              palette().color(QPalette::Mid).name() + QStringLiteral("}");
        if (ui->progressBar->styleSheet() != sheet) ui->progressBar->setStyleSheet(sheet);
    }
}
