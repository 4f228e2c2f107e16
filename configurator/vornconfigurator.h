// The configurator's main window: the adapter list with hot-plug, the Read
// and Write flows of the user configuration, the identity labels with the
// firmware offer, the log pane, the sensor-list download, and the buttons and
// shortcuts that open the other windows.
//
// Everything runs in the GUI thread. The enumerator's reports and the
// download's result arrive through queued connections; bus commands block
// the GUI thread while they run. Every slot, timer, prompt continuation and
// the download result catch at their boundary: the error's text goes to the
// status bar for 5000 ms and in red to the log pane, and the flow stops.
//
// Kept out of any namespace: tr() takes its context "VornConfigurator" from
// the class name.
#pragma once

#include <QMainWindow>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "configurator/device.h"
#include "configurator/downloader.h"
#include "configurator/mainwindowinterface.h"
#include "configurator/vorn_sensors.h"
#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/utils/hid_enumerator.h"

class Calibration;
class FwUpdater;
class Help;
class MeasValDialog;
class PasswordDialog;
class QCloseEvent;
class QPushButton;
class QShortcut;
class QThread;
class Ui_MainWindow;
class Userconfig_Base;

/// Lowest firmware version for which a successful Read enables Calibration
/// (compared element by element with Device::version_nb()).
inline const std::vector<long long> VORN_SENSOR_MIN_FW_VERSION_CALIBRATION{0, 11};

class VornConfigurator : public QMainWindow, public MainWindowInterface {
    Q_OBJECT

  public:
    /// Shows the records of every logger (info and above) in the log pane,
    /// as "name:message" in the colour of the level. Records from other
    /// threads are handed to the GUI thread (queued, never waiting); once the
    /// window is gone the handler drops everything.
    class LogHandler : public vornlog::Handler {
      public:
        /// Level number -> colour name; a level between two entries takes the
        /// colour of the next lower one.
        static const std::vector<std::pair<int, QString>> _colorMap;

        /// Made in the GUI thread, the window's thread.
        explicit LogHandler(VornConfigurator* window,
                            vornlog::Level level = vornlog::Level::NotSet);
#pragma push_macro("emit")
#undef emit
        void emit(const vornlog::Record& record) override;
#pragma pop_macro("emit")
        /// The window is going: no record reaches it from now on.
        void detach();

        static QString colorOf(int level);

      private:
        QThread* const _gui;
        std::mutex _mutex;  ///< guards _window against the GUI thread's detach
        VornConfigurator* _window;
    };

    VornConfigurator();
    ~VornConfigurator() override;

    // MainWindowInterface
    std::shared_ptr<vornconfig::Device> device() const override {
        return _device;
    }
    vornlib::HidEnumerator* e() const override {
        return _e.get();
    }
    const vornconfig::SensorTree& vorn_sensors() const override {
        return _vorn_sensors;
    }
    std::optional<QString> sensor_list_problem() const override {
        return _sensor_list_problem;
    }
    bool sensor_list_downloading() const override {
        return _sensor_list_downloading;
    }
    /// Appends one paragraph to the log pane: the text as it is, or escaped
    /// and wrapped in <font color="...">. GUI thread only.
    void log(const QString& txt, const std::optional<QString>& color = std::nullopt) override;

    /// The log pane's HTML escape: & < > " and ' (as &#x27;), nothing else.
    static QString _html_escape(const QString& text);
    /// The adapter keys of the list entries and the tables.
    static QString _hid_key(const std::string& path);
    static QString _i2c_key(std::uint32_t location);

    /// The Read of the selected sensor; `password` unlocks its user
    /// configuration (the prompt's answer runs the whole Read again).
    void read_config(const std::optional<QString>& password = std::nullopt);
    /// The Write of the edited user configuration; the Write button calls it
    /// without passwords.
    void write_config(const std::optional<QString>& old_password = std::nullopt,
                      const std::optional<QString>& new_password = std::nullopt);

    void _show_calibration(bool state);
    void _enable_fwupdater();
    void _disable_fwupdater();
    void _disable_btn();
    void _new_hid_device(const QList<vornlib::HidDeviceInfo>& added,
                         const QList<vornlib::HidDeviceInfo>& removed);
    /// Lists the pending device under `d` if `timer` is the timer of its
    /// latest addition.
    void _check_bl_device_for_later(const QString& d, quint64 timer);
    void _get_ft4222_adapters();
    void _select_adapter(int idx);
    void _read_config_user_config(const std::shared_ptr<vornconfig::Device>& d,
                                  const std::optional<QString>& password = std::nullopt);
    void _read_config_setup(const std::shared_ptr<vornconfig::Device>& d);
    void _update_name_ser_ver_labels(const std::shared_ptr<vornconfig::Device>& d);
    void _vorn_sensor_json_dl_done(vornconfig::Downloader::Error e,
                                   vornconfig::Downloader::Stream b);
    void _update_fwup_button(const std::optional<QString>& ver = std::nullopt);
    void _open_value_dialog();
    void _close_value_dialog();

    // The window's parts, reached by the flows, the windows it opens and the
    // tests.
    std::unique_ptr<Ui_MainWindow> ui;
    QPushButton* _fwup_button = nullptr;  ///< child of lab_version once made
    std::unique_ptr<PasswordDialog> password_dialog;
    // The help dialog, the firmware-update dialog and the value window are
    // made on their first use, not at start: none is shown before it, and a
    // window made only then starts sooner. Each is made once and lives as
    // long as the main window; these accessors make it when it is missing.
    Help* helpDialog();
    FwUpdater* fwUpdater();        ///< child of the window
    MeasValDialog* valueDialog();  ///< child of the window
    QShortcut* _toggle_fw_update_shortcut = nullptr;
    std::unique_ptr<Calibration> _calibUi;
    QShortcut* _toggle_calib_shortcut = nullptr;
    /// Adapter key ("hid:<hex path>" or "i2c:<location>") -> Device.
    std::map<QString, std::shared_ptr<vornconfig::Device>> devices;
    /// A bootloader device waiting for its 2200 ms check; only the timer
    /// started by its latest addition may list it.
    struct PendingDevice {
        vornlib::HidDeviceInfo info;
        quint64 timer = 0;
    };
    std::map<QString, PendingDevice> _bl_devices_for_later;
    std::unique_ptr<Userconfig_Base> config_ui;
    QShortcut* _toggle_log_shortcut = nullptr;

  protected:
    void closeEvent(QCloseEvent* ev) override;

  private:
    /// Runs `body`; an exception shows its text in the status bar for
    /// 5000 ms and in red in the log pane.
    void guarded(const std::function<void()>& body);
    void show_error(const QString& text);
    /// "Writing configuration failed", and ": " with `why` when there is one.
    static QString write_failed(const QString& why);
    /// A new Device over a closed adapter, logging to the pane.
    std::shared_ptr<vornconfig::Device> new_device(
        std::shared_ptr<vornlib::AbstractZezuVerAdapter> adapter);
    vornconfig::Device::LogFunction log_function();
    /// The selected Device changes: an open prompt belongs to the old one.
    void drop_prompt();
    /// `d` lost its records' sensor (another serial or class answered).
    void forget_page_and_buttons();
    /// Write, Protect, Measuring values and Calibration: what needs a Read.
    void disable_read_buttons();
    /// Lists the HID sensor `info` under `key` with a new Device.
    void add_hid_entry(const QString& key, const vornlib::HidDeviceInfo& info);
    void on_calibration_closed();
    /// Whether the value window exists and is shown (without making it).
    bool value_dialog_shown() const;

    // Made on first use (see helpDialog(), fwUpdater(), valueDialog()).
    std::unique_ptr<Help> _helpDialog;
    FwUpdater* _fwUpdater = nullptr;
    MeasValDialog* _valueDialog = nullptr;

    std::shared_ptr<vornconfig::Device> _device;
    std::unique_ptr<vornlib::HidEnumerator> _e;
    vornconfig::SensorTree _vorn_sensors;
    std::unique_ptr<vornconfig::Downloader> _vorn_sensor_json_dl;
    /// The red line of a sensor-list download that failed, for the firmware
    /// dialog; none while the list is merged or on its way.
    std::optional<QString> _sensor_list_problem;
    /// From the start of the sensor-list download to its result.
    bool _sensor_list_downloading = false;
    std::shared_ptr<LogHandler> _log_handler;
    quint64 _bl_timer_count = 0;
    bool _closed = false;
};
