// The calibration window: for the sensor selected in the main window it reads
// the calibration record, shows its fields and one tab per channel, fits each
// channel's correction polynomial to calibration points (typed, measured on
// the sensor or loaded from a CSV file), writes the record back (optionally
// under a password and signed with Ed25519), verifies signatures and exports
// and imports calibration-data files.
//
// Window classes stay outside any namespace: tr() takes its context
// ("Calibration", "CalibChannelConfig", "CalibrationMeasValReader") from the
// class name. Their members are public like the fields of the design, so the
// tabs reach their window and tests reach both.
//
// Threads: everything runs in the GUI thread except CalibValueReader, the
// measured-value reader's worker, which lives on a thread of its own and
// reaches the sensor through its own copy of the Device's protocol.
#pragma once

#include <QByteArray>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "configurator/device.h"
#include "configurator/ed25519.h"
#include "configurator/vorn_sensors.h"
#include "vornlib/vornlib/value.h"
#include "vornlib/vornlib/vorndevice/config.h"

class QAction;
class QHideEvent;
class QLabel;
class QMenu;
class QScatterSeries;
class QLineSeries;
class QStatusBar;
class QTableWidgetItem;
class QThread;
class QTimer;
class QValueAxis;
class ByteSizeValidator;
class PasswordDialog;
class Ui_Calibration;
class Ui_CalibChannelConfig;
class Ui_CalibrationMeasValReader;
class CalibChannelConfig;

namespace vornconfig {

/// The user's Documents folder, asked anew on every call: the start folder
/// of the window's file dialogs. Empty where the platform knows none.
QString _docLocation();

}  // namespace vornconfig

// ---------------------------------------------------------------------------
// The measured-value reader
// ---------------------------------------------------------------------------

// The reader's worker: on each tick of its timer it asks the sensor for a new
// conversion, waits, reads the current data and emits the channel's value.
// Lives on the dialog's thread; holds its own copy of the Device's protocol
// (and so of its adapter) and nothing else of the Device.
class CalibValueReader : public QObject {
    Q_OBJECT
  public:
    /// `ch` counted from 1; `ct_ms` the wait after the conversion request.
    CalibValueReader(const vornconfig::Device& device, int ch, int ct_ms);
    ~CalibValueReader() override;

    /// Moves the worker to `thread` and makes it set up its timer when the
    /// thread starts and drop it when the thread finishes (the design's
    /// moveToThread; QObject's is not virtual).
    void moveToWorkerThread(QThread* thread);
    /// From the GUI thread: `cnt` readings, one every `every_ms`; the timer
    /// starts in the worker thread.
    void start(int every_ms, int cnt);
    /// From any thread: a reading waiting for its conversion ends at once,
    /// without its read, and no later tick reads.
    void stop();

  signals:
    void value(double v);
    void finished();

  private slots:
    void _init();
    void _deinit();
    void _readValue();

  private:
    std::shared_ptr<vornlib::VornProtocol> _protocol;
    int _ch;
    int _ct_ms;
    int _cnt = 0;
    std::unique_ptr<QTimer> _t;
    std::stop_source _stop;
};

class CalibrationMeasValReader : public QDialog {
    Q_OBJECT
  public:
    using ValueFunction = std::function<void(double)>;

    /// The interval and count the next dialog of this run starts from;
    /// written by OK only.
    struct Props {
        double delay = 1.0;
        int count = 5;
    };
    static Props& props();

    /// The wait between the conversion request and the read: the pause and
    /// conversion times in tenths of a second, rounded up, at least one
    /// tenth; in milliseconds.
    static int conversionWait(int pause_ms, int conversion_ms);

    CalibrationMeasValReader(QWidget* parent, const std::shared_ptr<vornconfig::Device>& d,
                             int channel, ValueFunction valFunc, int row);
    /// Ends the worker thread if it still runs.
    ~CalibrationMeasValReader() override;

    void _setDelay(double d);
    void _setCount(int c);
    void _newValue(double v);
    void _readingDone();
    void _start();
    void _accepted();
    void _rejected();
    void _cleanUp();

    std::unique_ptr<Ui_CalibrationMeasValReader> ui;
    std::shared_ptr<vornconfig::Device> device;
    int channel;
    ValueFunction _valFunc;
    int _convTime_ms;
    double _delay;
    int _count = 0;
    std::vector<double> _values;
    std::unique_ptr<QThread> _t;
    std::unique_ptr<CalibValueReader> _vr;
};

// ---------------------------------------------------------------------------
// The calibration window
// ---------------------------------------------------------------------------

class Calibration : public QWidget {
    Q_OBJECT
  public:
    Calibration(std::shared_ptr<vornconfig::Device> device,
                const vornconfig::SensorTree& vorn_sensors, vornconfig::Device::LogFunction log);
    ~Calibration() override;

    /// Renames the channel tabs after the Device's current channel names
    /// (the design's `update`; QWidget::update repaints).
    void update_tabs();
    /// The sensor the window and its channel tabs were made for.
    const vornconfig::SensorIdentity& sensor() const { return _sensor; }
    /// The sensor that what the window shows came from: the one the shown
    /// record was read from (or imported for), else the window's own. The
    /// export and the signature pair the window's contents with it.
    vornconfig::SensorIdentity shownSensor() const;

    /// "Ch n - name" ("None" for a channel the capabilities lack).
    QString tabTitle(int n) const;
    /// A message in the status bar for `ms` milliseconds.
    void showStatus(const QString& text, int ms = 5000);
    /// A chosen file's bytes; none, with a text in the status bar, when it
    /// is not a regular file (a FIFO, a device, a folder), is larger than
    /// vornconfig::kMaxFileBytes, or cannot be opened or read (the system's
    /// text).
    std::optional<QByteArray> readFile(const QString& path);
    /// Replaces the file at `path` by `bytes` only when all of it was
    /// written; false, with the reason in the status bar, otherwise (the old
    /// file is then as it was).
    bool saveFile(const QString& path, const std::string& bytes, bool owner_only = false);

    void _updateSignStatus(std::optional<bool> verified = std::nullopt);
    void _signAction(const QString& a);
    /// Type 1 and the Ed25519 signature of the serial number (u32 LE) and `d`.
    vornlib::DeviceCalibrationConfig_1::Signature _sign(const vornlib::Bytes& d) const;
    void _read();
    void _read_or_import(const vornlib::DeviceCalibrationConfig_1& c, bool is_import = false);
    void _write(std::optional<QString> old_password = std::nullopt,
                std::optional<QString> new_password = std::nullopt);
    void _export();
    void _import();
    void _fill_in(vornlib::DeviceCalibrationConfig_1& c,
                  std::optional<vornlib::DateTime> change_date = std::nullopt);
    void _validateDesc();

    std::unique_ptr<Ui_Calibration> ui;
    vornconfig::Device::LogFunction _log;
    std::shared_ptr<vornconfig::Device> device;
    const vornconfig::SensorTree* vorn_sensors;
    vornconfig::SensorIdentity _sensor;
    std::map<int, CalibChannelConfig*> _cc;  ///< owned by the tab widget
    QStatusBar* _statusbar = nullptr;
    QLabel* _signStatus = nullptr;
    std::map<QString, QAction*> _signActions;
    std::optional<vornconfig::ed25519::PrivateKey> _signing_key;
    std::optional<vornconfig::ed25519::PublicKey> _verification_key;
    std::unique_ptr<PasswordDialog> _password_dialog;
    /// The window shows a record that a successful read or an import brought
    /// and that the Device holds: the only record Write fills and stores.
    bool _recordShown = false;
    /// A write is running.
    bool _writing = false;
    /// The shown record was written; Write waits for the next read or import.
    bool _written = false;
    /// Write is enabled while a shown record waits to be written and no
    /// write runs.
    void _updateWriteButton();

  signals:
    /// The window was hidden.
    void closed();

  protected:
    void hideEvent(QHideEvent* event) override;

  private:
    enum class KeyKind { Private, Public };
    void loadKey(KeyKind kind);
    /// What became of a key to save: the path chosen (none when the dialog
    /// was rejected) and whether the file now holds the key, the user let
    /// it be (rejected, or declined to replace a file) or the save failed.
    struct SavedKey {
        enum Outcome { NotSaved, Saved, Failed };
        std::optional<QString> path;
        Outcome outcome = NotSaved;
    };
    /// Saves the held key of `kind` to a path chosen in a save dialog; when
    /// the window went meanwhile, `alive` is false.
    SavedKey saveKey(KeyKind kind, const QString& start_dir, bool& alive);
    void verify(const vornlib::DeviceCalibrationConfig_1& c);
    void writeOutcome(vornlib::WriteResult result, const std::optional<QString>& new_password);
    /// The write's outcome in the status bar and in the main window's log.
    void writeResult(const QString& text, const QString& color);
    void writeFailed(const QString& text);

    bool _inValidateDesc = false;
    QMenu* _keyMenu = nullptr;
};

// ---------------------------------------------------------------------------
// A channel tab
// ---------------------------------------------------------------------------

class CalibChannelConfig : public QWidget {
    Q_OBJECT
  public:
    /// One point record per complete row: (measured, expected).
    using Points = std::vector<std::pair<double, double>>;
    /// Rows to show: the measured and the expected text.
    using PointTexts = std::vector<std::pair<QString, QString>>;

    /// Shared by the tabs of every window; made without the application's
    /// help, once per run.
    static ByteSizeValidator& byte_size_validator_6();
    static ByteSizeValidator& byte_size_validator_15();

    CalibChannelConfig(int number, Calibration* window);
    ~CalibChannelConfig() override;

    // Properties (getter and setter of one name; `clear` is only written).
    int _order() const;
    void _order(int val);
    void clear(bool state);
    bool active() const;
    void active(bool val);
    QString name() const;
    void name(const std::optional<QString>& name);
    QString short_name() const;
    void short_name(const std::optional<QString>& name);
    QString unit() const;
    void unit(const std::optional<QString>& name);
    double a0() const;
    double a1() const;
    double a2() const;
    double a3() const;
    /// A text as it stands; a number as its shortest text ("0.1", "1e-05").
    void a0(const QString& val);
    void a1(const QString& val);
    void a2(const QString& val);
    void a3(const QString& val);
    void a0(double val);
    void a1(double val);
    void a2(double val);
    void a3(double val);
    double rangeStart() const;
    double rangeEnd() const;
    void rangeStart(const QString& val);
    void rangeEnd(const QString& val);
    void rangeStart(double val);
    void rangeEnd(double val);
    int disp_mode() const;
    void disp_mode(int val);
    int disp_digits() const;
    void disp_digits(int val);

    void _itemSelectionChanged();
    void _readValue();
    void _addRow();
    void _removeRow();
    void _tableItemChanged(QTableWidgetItem* item);
    void _loadPoints();
    void _clear();
    void _resetCoefs();
    void calc();
    void _orderChanged(int value);
    void set_channel_config(const vornlib::DeviceCalibrationConfig_1::ChannelConfig& conf);
    /// The record of the fields. A coefficient or range text that is not a
    /// number and not blank, and in point mode a cell text that is not, is
    /// refused (vornconfig::EditorError "channel 1: a0 is not a number:
    /// '1,5'") rather than taken as the field's default or left out.
    vornlib::DeviceCalibrationConfig_1::ChannelConfig get_channel_config() const;
    /// Throws std::invalid_argument for a cell text that is no number.
    Points get_points() const;
    /// Point mode, and the rows replaced by `p` (recalculated once; an empty
    /// list only empties the table).
    void set_points(const PointTexts& p);
    /// Replaces the rows by `p` with the table's signals held back, then
    /// recalculates once.
    void replace_points(const PointTexts& p);

    Calibration* _w;
    const int number;
    std::unique_ptr<Ui_CalibChannelConfig> ui;
    std::vector<QTableWidgetItem*> _readSelected;

    // The plot's items: cleared and refilled by calc.
    QScatterSeries* _pointSeries = nullptr;
    QLineSeries* _curveSeries = nullptr;
    QValueAxis* _axisX = nullptr;
    QValueAxis* _axisY = nullptr;

  private:
    void _resetCoefsTexts();
    void clearPlot();
    void plotPoints(const std::vector<double>& x, const std::vector<double>& y);
    /// The polynomial a0 + a1 x + ... at the values `x`.
    void plotCurve(std::span<const double> coefficients, const std::vector<double>& x);
    void fitAxes();
};
