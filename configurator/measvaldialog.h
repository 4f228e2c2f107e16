// The measured-value window: one tile per channel of the selected sensor,
// refreshed once per read period by a reader on a worker thread.
//
// Each non-spontaneous show builds the tiles and starts a reader on a new
// thread; each non-spontaneous hide removes the tiles, stops the timers, the
// reader and its thread, and then emits closeRequested() (the window's
// `close` signal; QWidget::close() keeps its own name and is how callers
// close the window). Minimising and restoring change nothing.
//
// Threads: everything here runs in the GUI thread except
// MeasValDialogReader::readValue(), which runs on the reader's thread and is
// then the only user of the sensor's protocol and adapter (the main window
// keeps its own commands away while the window is shown).
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

class QLabel;
class QThread;
class Ui_MeasVal;
class Ui_MeasValDialog;

namespace vornconfig {
class Device;

/// One value as the window shows it, by the channel's format text:
/// "0.<d>f" and "0.<d>e" as printf's %.<d>f and %.<d>e, "g" as %g (C locale);
/// NaN as "nan" whatever its sign, the infinities as "inf" and "-inf"; any
/// other format (a channel without one gives "") as vornlib::format_double.
QString format_channel_value(double value, std::string_view fmt);

/// The read period of a sensor and what the countdown bar shows for it.
struct ReadPeriod {
    std::chrono::microseconds period{};
    int interval_ms = 0;  ///< the period in whole milliseconds (read timer, bar maximum)
    bool bar = false;     ///< the countdown bar is used (period longer than 2 s)
    QString bar_text;     ///< the bar's text, e.g. "5s"
};
/// From the sensor's conversion and pause times in milliseconds.
ReadPeriod read_period(int conversion_time_ms, int pause_time_ms);
}  // namespace vornconfig

// One channel's tile: the caption (rich text) above the value (plain text in
// a label whose font follows its size). Kept out of any namespace: tr()
// takes its context from the class name.
class MeasVal : public QWidget {
    Q_OBJECT
  public:
    explicit MeasVal(QWidget* parent);
    ~MeasVal() override;

    /// Shows `v`; refits the font only when the text's length changes.
    void setValue(const QString& v);

    std::unique_ptr<Ui_MeasVal> ui;
};

// The window's reader: one read per call, on the reader's thread. It keeps
// its own share of the sensor's protocol (and so of the adapter), so a Device
// dropped by the main window meanwhile frees nothing under a running read.
class MeasValDialogReader : public QObject {
    Q_OBJECT
  public:
    /// Copies `device.protocol` and the conversion wait (conversion time in
    /// seconds); the Device itself is not kept.
    explicit MeasValDialogReader(const vornconfig::Device& device);

    /// Any thread: ends a running conversion wait at once, without the read
    /// that would follow it (the scope is left as at a normal end), and keeps
    /// every later readValue() off the bus.
    void stop();

  public slots:
    /// Trigger, wait, read, then Discover, inside the adapter's opened
    /// scope; emits the record with the serial number that the sensor
    /// answered the Discover with (which tells whose values they are: a
    /// sensor swapped behind a bridge keeps its path), or none when no answer
    /// was ok, the Discover's included. A failure of any kind (the adapter's
    /// IOError, also from closing the scope; a bad answer length; anything
    /// else) ends the read without a signal and without a log line: the next
    /// tick reads again. After stop() it sends nothing.
    void readValue();

  signals:
    void values(std::optional<vornlib::ReadCurrentDataRsp> val, std::uint32_t serial);

  private:
    std::shared_ptr<vornlib::VornProtocol> _protocol;
    double _c;  // the wait between the conversion's start and the read, in seconds
    std::stop_source _stop;
};

class MeasValDialog : public QDialog {
    Q_OBJECT
  public:
    using ValueReader = MeasValDialogReader;

    /// `parent` is the main window (MainWindowInterface): the window reads
    /// its device() at each showing.
    explicit MeasValDialog(QWidget* parent);
    /// Destroyed while shown: stops as a hide does, without the signal.
    ~MeasValDialog() override;

    std::unique_ptr<Ui_MeasValDialog> ui;

    /// The tiles now shown, channel 1 first; empty while hidden.
    const std::vector<MeasVal*>& val_widgets() const { return _val_widgets; }
    /// The current reader and its thread (nullptr while hidden or without a
    /// device).
    ValueReader* reader() const { return _vr.get(); }
    QThread* reader_thread() const { return _t.get(); }
    const QTimer& progress_timer() const { return _pTimer; }
    const QTimer& value_timer() const { return _vTimer; }
    /// The notice above the tiles: shown while the last record came from
    /// another sensor than the tiles were made for, or held another number of
    /// values; it says what to do.
    const QLabel* notice() const { return _notice; }

  signals:
    /// Emitted once per hiding, as the stop sequence's last step, after the
    /// reader's thread has ended.
    void closeRequested();

  public slots:
    /// One record of the current showing's reader, with the serial number of
    /// the sensor that gave it (none: taken to be the tiles' sensor). A
    /// record of another sensor shows no value: every tile is cleared. Tiles
    /// that a record leaves out are cleared.
    void values(const std::optional<vornlib::ReadCurrentDataRsp>& val,
                std::optional<std::uint32_t> serial = std::nullopt);

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void _start();
    /// Tiles, timers, reader and thread; true when the window was shown.
    bool _stop();
    void _close();
    void _remove_val_widgets();
    void _pTimeout();
    void _vTimeout();
    /// Shows `text` in the notice, or hides it when empty.
    void _setNotice(const QString& text);

    std::vector<MeasVal*> _val_widgets;
    QTimer _pTimer;
    QTimer _vTimer;
    QMetaObject::Connection _read_on_tick;
    std::unique_ptr<ValueReader> _vr;
    std::unique_ptr<QThread> _t;
    // Receives the reader's records for one showing; deleted at the stop, so
    // a record still queued then is dropped with it.
    std::unique_ptr<QObject> _showing;
    // The Device of this showing, for captions, formats and the pause time.
    std::shared_ptr<vornconfig::Device> _device;
    // The serial number of the sensor the tiles were made for.
    std::uint32_t _serial = 0;
    QLabel* _notice = nullptr;
    bool _shown = false;
    // The countdown bar is in use this showing (a period over 2 s): only
    // then does its chunk change colour.
    bool _bar_used = false;
};
