// The calibration window's measured-value reader: a modal dialog per table
// cell, and its worker on a thread of its own.
#include <QDialogButtonBox>
#include <QIcon>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <exception>

#include "configurator/calibration.h"
#include "configurator/calibration_fit.h"
#include "configurator/resources.h"
#include "configurator/trtext.h"
#include "ui_calibration_meas_val_reader.h"
#include "vornlib/vornlib/vornbusadapter/vornbusadapter.h"

// ---------------------------------------------------------------------------
// CalibValueReader
// ---------------------------------------------------------------------------

CalibValueReader::CalibValueReader(const vornconfig::Device& device, int ch, int ct_ms)
    : QObject(nullptr), _protocol(device.protocol), _ch(ch - 1), _ct_ms(ct_ms) {}

CalibValueReader::~CalibValueReader() = default;

void CalibValueReader::moveToWorkerThread(QThread* thread) {
    moveToThread(thread);
    connect(thread, &QThread::started, this, &CalibValueReader::_init);
    // Runs in the worker thread as it finishes: its event loop is over, so
    // the timer is dropped here directly.
    connect(thread, &QThread::finished, this, &CalibValueReader::_deinit, Qt::DirectConnection);
}

void CalibValueReader::_init() {
    _t = std::make_unique<QTimer>();
    connect(_t.get(), &QTimer::timeout, this, &CalibValueReader::_readValue);
}

void CalibValueReader::_deinit() {
    _t.reset();
}

void CalibValueReader::start(int every_ms, int cnt) {
    // Count, interval and start all reach the worker in its own thread, after
    // _init, in one queued call.
    QMetaObject::invokeMethod(
        this,
        [this, every_ms, cnt] {
            if (!_t) return;
            _cnt = cnt;
            _t->setInterval(every_ms);
            _t->start();
        },
        Qt::QueuedConnection);
}

void CalibValueReader::stop() {
    _stop.request_stop();
}

void CalibValueReader::_readValue() {
    // Every tick counts, whatever it brings: a reading of n ends after n
    // ticks, also when the sensor refuses or does not answer.
    --_cnt;
    const std::stop_token stop = _stop.get_token();
    if (stop.stop_requested()) return;
    try {
        const std::shared_ptr<vornlib::AbstractZezuVerAdapter> adapter = _protocol->adapter();
        auto scope = adapter->opened();
        std::optional<vornlib::ReadCurrentDataRsp> record;
        try {
            record = _protocol->read_current_data(true, _ct_ms / 1000.0, stop).first;
        } catch (const vornlib::MeasuringStopped&) {
            // The dialog is closing: the scope ends as at a normal end (it
            // closes what it opened), and nothing is shown.
            return;
        }
        if (record && _ch >= 0 && static_cast<std::size_t>(_ch) < record->values.size())
            emit value(record->values[static_cast<std::size_t>(_ch)]);
    } catch (const std::exception&) {
        // An adapter that cannot be opened, an answer that does not decode:
        // no value for this tick.
    }
    if (_cnt <= 0) {
        if (_t) _t->stop();
        emit finished();
    }
}

// ---------------------------------------------------------------------------
// CalibrationMeasValReader
// ---------------------------------------------------------------------------

CalibrationMeasValReader::Props& CalibrationMeasValReader::props() {
    static Props p;
    return p;
}

int CalibrationMeasValReader::conversionWait(int pause_ms, int conversion_ms) {
    const long long sum =
        std::max(0, pause_ms) + static_cast<long long>(std::max(0, conversion_ms));
    const long long tenths = std::max<long long>((sum + 99) / 100, 1);
    return static_cast<int>(tenths * 100);
}

CalibrationMeasValReader::CalibrationMeasValReader(QWidget* parent,
                                                   const std::shared_ptr<vornconfig::Device>& d,
                                                   int channel, ValueFunction valFunc, int row)
    : QDialog(parent),
      ui(std::make_unique<Ui_CalibrationMeasValReader>()),
      device(d),
      channel(channel),
      _valFunc(std::move(valFunc)) {
    ui->setupUi(this);
    setWindowIcon(app_icon());
    setWindowTitle(
        trtext::fill(tr("Calibration - Channel {channel}, Row {row}"),
                     {{"channel", QString::number(channel)}, {"row", QString::number(row)}}));
    connect(this, &QDialog::accepted, this, &CalibrationMeasValReader::_accepted);
    connect(this, &QDialog::rejected, this, &CalibrationMeasValReader::_rejected);

    _convTime_ms = conversionWait(device->pause_time(), device->conversion_time());
    const double smallest = (_convTime_ms + 100) / 1000.0;
    _delay = smallest > props().delay ? smallest : props().delay;
    _setCount(props().count);

    ui->sb_delay->setMinimum(smallest);
    ui->sb_delay->setValue(_delay);
    connect(ui->sb_delay, &QDoubleSpinBox::valueChanged, this,
            &CalibrationMeasValReader::_setDelay);
    ui->sb_count->setValue(_count);
    connect(ui->sb_count, &QSpinBox::valueChanged, this, &CalibrationMeasValReader::_setCount);
    ui->but_start->setDefault(true);
    connect(ui->but_start, &QPushButton::clicked, this, &CalibrationMeasValReader::_start);

    _t = std::make_unique<QThread>();
    _vr = std::make_unique<CalibValueReader>(*device, channel, _convTime_ms);
    connect(_vr.get(), &CalibValueReader::value, this, &CalibrationMeasValReader::_newValue);
    connect(_vr.get(), &CalibValueReader::finished, this, &CalibrationMeasValReader::_readingDone);
    _vr->moveToWorkerThread(_t.get());
    _t->start();
}

CalibrationMeasValReader::~CalibrationMeasValReader() {
    _cleanUp();
}

void CalibrationMeasValReader::_setDelay(double d) {
    _delay = d;
}

void CalibrationMeasValReader::_setCount(int c) {
    _count = c;
    ui->progressBar->setMaximum(c);
}

void CalibrationMeasValReader::_newValue(double v) {
    _values.push_back(v);
    ui->value->setText(QString::number(vornconfig::exact_mean(_values), 'g', 6));
    ui->progressBar->setValue(ui->progressBar->value() + 1);
}

void CalibrationMeasValReader::_readingDone() {
    ui->but_start->setEnabled(true);
    QPushButton* ok = ui->buttonBox->button(QDialogButtonBox::Ok);
    ok->setEnabled(true);
    ui->but_start->setDefault(false);
    ok->setDefault(true);
}

void CalibrationMeasValReader::_start() {
    if (!_vr) return;
    ui->value->setText(QString());
    ui->progressBar->setValue(0);
    ui->but_start->setEnabled(false);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    _values.clear();
    _vr->start(static_cast<int>(std::lround(_delay * 1000.0)), _count);
}

void CalibrationMeasValReader::_accepted() {
    props().delay = _delay;
    props().count = _count;
    // No reading, no mean: the cell keeps its text.
    if (!_values.empty() && _valFunc) {
        try {
            _valFunc(vornconfig::exact_mean(_values));
        } catch (const std::exception&) {
            // The cell's owner reports what it cannot take.
        }
    }
    _cleanUp();
}

void CalibrationMeasValReader::_rejected() {
    _cleanUp();
}

void CalibrationMeasValReader::_cleanUp() {
    // A reading in its conversion wait would hold the GUI thread here for
    // the rest of the conversion.
    if (_vr) _vr->stop();
    if (_t) {
        _t->quit();
        _t->wait();
    }
    _vr.reset();
    _t.reset();
}
