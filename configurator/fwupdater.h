// The firmware-update dialog. Each time it is shown it looks at the sensor
// selected in the main window and offers the newest compatible firmware of
// the sensor list; Ok downloads the archive, brings the sensor into its
// bootloader (a Reset when it runs its application, then the bootloader's new
// USB device) and writes description and image through the bootloader
// protocol, reporting each step in its status line.
//
// The dialog reads the main window through mainWindowOf(this) at every use
// and keeps no copy of its device, enumerator, sensor list or log. The only
// Device it owns is its own over StmBlProtocol, dropped whenever it is
// hidden. Its own code never hides it: Close, Escape and the title bar's close
// button emit closeRequested() (the design's `close`, renamed because
// QWidget::close exists), once per dismissal, and the main window hides it.
// Hiding it (not a minimised window) ends the attempt whole, at any phase
// before the run: a download still running is cancelled, the time-out after
// the Reset and an update run not yet started are stopped, and what the
// attempt awaited and kept (the serial, the archive, the software number) is
// dropped, so no later bootloader receives its image and nothing of it writes
// into a later showing. A sensor a Close left in its bootloader is offered
// for Install at the next showing. One Ok gives at most one run that gets
// the image applied: a run never starts while another runs, nor once the
// bootloader has accepted Apply; a run that does not start says why.
//
// Texts from the sensor list and the sensor (names, versions, addresses in
// error texts) are escaped where they go and kept to a bounded width; the
// whole text is in the tool tip, so no list makes the dialog wider than the
// screen.
//
// Everything runs in the GUI thread; the bus work (Reset, the bootloader's
// open with retries, Discover, the whole update run) blocks it while it runs.
#pragma once

#include <QDialog>
#include <QList>
#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <QtGlobal>
#include <memory>
#include <optional>

#include "configurator/device.h"
#include "configurator/downloader.h"
#include "configurator/fw_archive.h"
#include "configurator/helper.h"
#include "vornlib/vornlib/utils/hid_enumerator.h"

class Ui_FwUpdater;

// Kept out of any namespace: tr() and the form share the context "FwUpdater".
class FwUpdater : public QDialog {
    Q_OBJECT
  public:
    /// Largest archive members the run reads: the description and the
    /// metadata, and the image.
    static constexpr qint64 kMaxMetaBytes = vornconfig::kMaxArchiveMetaBytes;
    static constexpr qint64 kMaxImageBytes = vornconfig::kMaxArchiveImageBytes;
    /// The longest a firmware download may take, redirects included.
    static constexpr int kDownloadLimitMs = 120000;

    explicit FwUpdater(QWidget* parent);
    ~FwUpdater() override;

    /// Disables (true) or enables the Ok button ("Update" or "Install").
    void _setButtonDisabled(bool b);
    /// The progress bar: reset without `x`; `x` percent without `y`; else
    /// 100 * x / y truncated (100 for a total of 0).
    void _progress(std::optional<qint64> x = std::nullopt, std::optional<qint64> y = std::nullopt);
    /// Ends the current attempt whole: a download still running is cancelled
    /// (its result never arrives), the time-out and an armed update run are
    /// stopped, and the awaited serial, the archive, the software number and
    /// the applied mark are dropped. The hide steps and the main window's
    /// close call it.
    void cancel();

    std::unique_ptr<Ui_FwUpdater> ui;
    /// Decimal serial of the sensor whose bootloader is awaited; none while
    /// nothing is awaited (and once the bootloader accepted Apply).
    std::optional<QString> _serial;
    /// The update device: the dialog's own connection to the bootloader.
    std::shared_ptr<vornconfig::Device> device;
    /// The archive of the last completed download.
    vornconfig::Downloader::Stream _fw_archive;
    /// The variant offered at the latest showing (a copy: the sensor list
    /// may be merged meanwhile).
    std::optional<vornconfig::SensorTree> _new_variant;
    /// The application software number the archive's metadata must carry.
    std::optional<int> _app_sw_number;
    /// The latest download; replacing it cancels one still running.
    std::unique_ptr<vornconfig::Downloader> d;
    /// The limit of the next download (tests shorten it).
    int download_limit_ms = kDownloadLimitMs;
    /// The bootloader accepted Apply in this attempt: no further run until
    /// the next Ok.
    bool _applied = false;

  public slots:
    void _button_pressed();
    void _download_done(vornconfig::Downloader::Error e, vornconfig::Downloader::Stream b);
    void _bootloader_timeout();
    void _new_hid_device(const QList<vornlib::HidDeviceInfo>& added,
                         const QList<vornlib::HidDeviceInfo>& removed);
    void _do_update();
    /// Escape (and the title bar's close, through QDialog::closeEvent):
    /// emits closeRequested() and leaves hiding to the main window.
    void reject() override;

  signals:
    /// Close was asked for (the design's `close`).
    void closeRequested();

  protected:
    void showEvent(QShowEvent* ev) override;
    void hideEvent(QHideEvent* ev) override;

  private:
    /// A status text shown as it is (error texts, and everything else that
    /// is no markup of ours), kept to a bounded size; the whole text is in
    /// the tool tip when it does not fit one line.
    void set_status(const QString& text);
    /// One of the dialog's own rich-text prompts.
    void set_status_html(const QString& html);
    /// Starts (or restarts) the update run's timer: one run, `ms` from now.
    void arm_run(int ms);
    /// The main window's reason why the downloaded sensor list is not in use
    /// (still on its way, or refused), on a line of its own after `text`.
    QString with_list_problem(const QString& text) const;
    void show_steps();
    void offer(const std::shared_ptr<vornconfig::Device>& dev, bool bootloader);
    void download_done(vornconfig::Downloader::Error e, vornconfig::Downloader::Stream b);
    void new_hid_device(const QList<vornlib::HidDeviceInfo>& added);
    void do_update();
    /// The main window's log, read at every call (the new Devices' log function).
    vornconfig::Device::LogFunction log_function();
    /// Logged on "fwupdater" and shown in the status line.
    void report_failure(const std::exception& e);

    /// The sensor the latest offer was made for.
    std::weak_ptr<vornconfig::Device> _offered;
    QMetaObject::Connection _hotplug;
    /// The update run's single shot: 100 ms, or 1000 ms after a restart.
    QTimer* _run_timer = nullptr;
    /// The single shot of the time-out after the Reset.
    QTimer* _timeout_timer = nullptr;
    bool _downloading = false;  ///< `d` runs and its result is still to come
    bool _running = false;      ///< inside the update run
};
