#include "configurator/vornconfigurator.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QShortcut>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <exception>
#include <iostream>

#include "configurator/calibration.h"
#include "configurator/fwupdater.h"
#include "configurator/help.h"
#include "configurator/helper.h"
#include "configurator/measvaldialog.h"
#include "configurator/password_dialog.h"
#include "configurator/pre_calibration_dialog.h"
#include "configurator/resources.h"
#include "configurator/textfit.h"
#include "configurator/trtext.h"
#include "configurator/userconfig.h"
#include "ui_mainwindow.h"
#include "vornlib/vornlib/vornbusadapter/ft4222.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vorndevice/config.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

using vornconfig::Device;
using vornconfig::Password;
using vornconfig::SensorTree;

namespace {

constexpr int kStatusMs = 5000;
constexpr int kReadSucceededMs = 2500;
constexpr int kDownloadedMs = 2000;
constexpr int kBootloaderDelayMs = 2200;
// How long a Read tries to open a device that refuses its first open.
constexpr double kReopenSeconds = 1.0;
// The log pane keeps the newest lines (a Read adds about 70); older ones go.
constexpr int kLogBlocks = 5000;

const QString kRed = QStringLiteral("red");

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// The editor page fills a copy, so a refused or failed write leaves the
// record as read (the calibration opening looks at it).
std::shared_ptr<vornlib::DeviceConfig> copy_user_config(const vornlib::DeviceConfig& rec) {
    if (auto* r2 = dynamic_cast<const vornlib::DeviceUserConfig_2*>(&rec))
        return std::make_shared<vornlib::DeviceUserConfig_2>(*r2);
    if (auto* r1 = dynamic_cast<const vornlib::DeviceUserConfig_1*>(&rec))
        return std::make_shared<vornlib::DeviceUserConfig_1>(*r1);
    throw vornlib::ConfigError("no editor for user configuration id " +
                               std::to_string(static_cast<int>(rec.identification())));
}

// The numbers of the active channels, in the record's channel order.
std::vector<int> active_channels(const vornlib::DeviceConfig& rec) {
    std::vector<int> out;
    auto collect = [&out](const auto& channel_data) {
        for (const auto& [nb, ch] : channel_data)
            if (ch.active) out.push_back(static_cast<int>(nb));
    };
    if (auto* r2 = dynamic_cast<const vornlib::DeviceUserConfig_2*>(&rec))
        collect(r2->channel_data);
    else if (auto* r1 = dynamic_cast<const vornlib::DeviceUserConfig_1*>(&rec))
        collect(r1->channel_data);
    return out;
}

// The text under `key` of a model record; none when absent or no text.
std::optional<std::string> text_at(const SensorTree& node, const char* key) {
    if (!node.is_object()) return std::nullopt;
    auto it = node.find(key);
    if (it == node.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// ------------------------------------------------------------- LogHandler

const std::vector<std::pair<int, QString>> VornConfigurator::LogHandler::_colorMap = {
    {50, QStringLiteral("red")},   {40, QStringLiteral("red")},  {30, QStringLiteral("orange")},
    {20, QStringLiteral("green")}, {10, QStringLiteral("blue")}, {0, QStringLiteral("black")}};

VornConfigurator::LogHandler::LogHandler(VornConfigurator* window, vornlog::Level level)
    : _gui(QThread::currentThread()), _window(window) {
    setLevel(level);
}

QString VornConfigurator::LogHandler::colorOf(int level) {
    for (const auto& [at_least, color] : _colorMap)
        if (level >= at_least) return color;
    return _colorMap.back().second;
}

#pragma push_macro("emit")
#undef emit
void VornConfigurator::LogHandler::emit(const vornlog::Record& record) {
    const QString text = qs(record.name) + u':' + qs(record.message);
    const QString color = colorOf(static_cast<int>(record.level));
    if (QThread::currentThread() == _gui) {
        // Only this thread changes _window, so it reads it without the lock.
        if (_window) _window->log(text, color);
        return;
    }
    std::lock_guard lock(_mutex);
    if (!_window) return;
    // Posted to the window: dropped with the window if it goes first.
    VornConfigurator* w = _window;
    QMetaObject::invokeMethod(
        w, [w, text, color] { w->log(text, color); }, Qt::QueuedConnection);
}

#pragma pop_macro("emit")

void VornConfigurator::LogHandler::detach() {
    std::lock_guard lock(_mutex);
    _window = nullptr;
}

// ------------------------------------------------------------ construction

VornConfigurator::VornConfigurator() : QMainWindow(nullptr), ui(std::make_unique<Ui_MainWindow>()) {
    // The icon is decoded on a worker while the form makes its widgets; the
    // first window to show it (the password dialog) takes it from there.
    prefetch_app_icon();
    ui->setupUi(this);
    // Serial and version are shown as they are; only the name label carries
    // (fixed) markup.
    ui->lab_serial->setTextFormat(Qt::PlainText);
    ui->lab_version->setTextFormat(Qt::PlainText);
    ui->pte_log->setMaximumBlockCount(kLogBlocks);
    password_dialog = std::make_unique<PasswordDialog>();
    setWindowTitle(tr("Kiv VornConfigurator"));
    setWindowIcon(app_icon());
    ui->help->setIcon(QIcon(QStringLiteral(":/info.svg")));
    connect(ui->help, &QPushButton::clicked, this,
            [this] { guarded([this] { helpDialog()->show(); }); });

    _toggle_fw_update_shortcut =
        new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), this);
    // While the value window reads, no other bus command may start: the
    // protocol and the adapter hold no locks.
    connect(_toggle_fw_update_shortcut, &QShortcut::activated, this, [this] {
        guarded([this] {
            if (!value_dialog_shown()) _enable_fwupdater();
        });
    });
    connect(ui->but_read, &QPushButton::clicked, this, [this] { read_config(); });
    connect(ui->but_write, &QPushButton::clicked, this,
            [this] { guarded([this] { write_config(); }); });
    connect(ui->but_val, &QPushButton::clicked, this,
            [this] { guarded([this] { _open_value_dialog(); }); });
    connect(ui->cb_adapter, &QComboBox::currentIndexChanged, this,
            [this](int idx) { guarded([this, idx] { _select_adapter(idx); }); });

    _toggle_calib_shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), this);
    connect(_toggle_calib_shortcut, &QShortcut::activated, this, [this] {
        guarded([this] {
            if (!value_dialog_shown()) _show_calibration(true);
        });
    });
    connect(ui->but_calib, &QPushButton::clicked, this,
            [this] { guarded([this] { _show_calibration(true); }); });

    _disable_btn();

    ui->dw_log->hide();
    _toggle_log_shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L), this);
    connect(_toggle_log_shortcut, &QShortcut::activated, this,
            [this] { ui->dw_log->setVisible(!ui->dw_log->isVisible()); });

    _log_handler = std::make_shared<LogHandler>(this, vornlog::Level::Info);
    vornlog::rootLogger().addHandler(_log_handler);
    try {
        _get_ft4222_adapters();
        _e = std::make_unique<vornlib::HidEnumerator>();
        connect(
            _e.get(), &vornlib::HidEnumerator::devicesChanged, this,
            [this](const QList<vornlib::HidDeviceInfo>& added,
                   const QList<vornlib::HidDeviceInfo>& removed) {
                guarded([&] { _new_hid_device(added, removed); });
            },
            Qt::QueuedConnection);
        _vorn_sensors = vornconfig::vorn_sensors().at("models");
        _vorn_sensor_json_dl =
            vornconfig::makeDownloader(QString::fromUtf8(vornconfig::VORN_SENSORS_REMOTE_FILE));
        connect(
            _vorn_sensor_json_dl.get(), &vornconfig::Downloader::result, this,
            [this](vornconfig::Downloader::Error e, vornconfig::Downloader::Stream b) {
                guarded([&] { _vorn_sensor_json_dl_done(e, b); });
            },
            Qt::QueuedConnection);
        _vorn_sensor_json_dl->start();
        _sensor_list_downloading = true;
    } catch (...) {
        // No destructor runs for a window that was never made: the root
        // logger must not keep a handler that points at it.
        _log_handler->detach();
        vornlog::rootLogger().removeHandler(_log_handler);
        throw;
    }
}

VornConfigurator::~VornConfigurator() {
    _log_handler->detach();
    vornlog::rootLogger().removeHandler(_log_handler);
    // The parts below go while the window is half gone: none of their
    // signals may reach it any more.
    for (QObject* child : findChildren<QObject*>())
        QObject::disconnect(child, nullptr, this, nullptr);
    QObject::disconnect(password_dialog->button(), nullptr, this, nullptr);
    if (_calibUi) QObject::disconnect(_calibUi.get(), nullptr, this, nullptr);
    if (_vorn_sensor_json_dl)
        QObject::disconnect(_vorn_sensor_json_dl.get(), nullptr, this, nullptr);
    if (_e) {
        QObject::disconnect(_e.get(), nullptr, this, nullptr);
        _e->stop();
    }
    _calibUi.reset();
    config_ui.reset();
}

void VornConfigurator::closeEvent(QCloseEvent* ev) {
    _closed = true;
    // A firmware download still running ends here: the sensor is not reset
    // after the window is gone.
    if (_fwUpdater) _fwUpdater->cancel();
    if (_e) _e->stop();
    // A download that still runs is cancelled and its result dropped, so the
    // process ends with its last window also while the server stalls.
    _vorn_sensor_json_dl.reset();
    QMainWindow::closeEvent(ev);
}

// ------------------------------------------------- windows made on first use

Help* VornConfigurator::helpDialog() {
    if (!_helpDialog) _helpDialog = std::make_unique<Help>();
    return _helpDialog.get();
}

FwUpdater* VornConfigurator::fwUpdater() {
    if (!_fwUpdater) {
        _fwUpdater = new FwUpdater(this);
        connect(_fwUpdater, &FwUpdater::closeRequested, this,
                [this] { guarded([this] { _disable_fwupdater(); }); });
    }
    return _fwUpdater;
}

MeasValDialog* VornConfigurator::valueDialog() {
    if (!_valueDialog) {
        _valueDialog = new MeasValDialog(this);
        connect(_valueDialog, &MeasValDialog::closeRequested, this,
                [this] { guarded([this] { _close_value_dialog(); }); });
    }
    return _valueDialog;
}

bool VornConfigurator::value_dialog_shown() const {
    return _valueDialog && _valueDialog->isVisible();
}

// ----------------------------------------------------------------- helpers

void VornConfigurator::guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& e) {
        show_error(QString::fromUtf8(e.what()));
    } catch (...) {
        show_error(QStringLiteral("unknown error"));
    }
}

void VornConfigurator::show_error(const QString& text) {
    ui->statusbar->showMessage(text, kStatusMs);
    log(text, kRed);
}

vornconfig::Device::LogFunction VornConfigurator::log_function() {
    return [w = QPointer<VornConfigurator>(this)](const QString& txt,
                                                  const std::optional<QString>& color) {
        if (w) w->log(txt, color);
    };
}

std::shared_ptr<Device> VornConfigurator::new_device(
    std::shared_ptr<vornlib::AbstractZezuVerAdapter> adapter) {
    return std::make_shared<Device>(std::make_shared<vornlib::VornProtocol>(std::move(adapter)),
                                    log_function());
}

void VornConfigurator::drop_prompt() {
    password_dialog->hide();
    QObject::disconnect(password_dialog->button(), &QDialogButtonBox::accepted, nullptr, nullptr);
    password_dialog->clear();
}

void VornConfigurator::forget_page_and_buttons() {
    _read_config_setup(nullptr);
    disable_read_buttons();
}

void VornConfigurator::disable_read_buttons() {
    ui->but_write->setEnabled(false);
    ui->cb_pass_prot->setEnabled(false);
    ui->but_val->setEnabled(false);
    ui->but_calib->setEnabled(false);
}

QString VornConfigurator::_hid_key(const std::string& path) {
    return QStringLiteral("hid:") + QString::fromLatin1(QByteArray::fromStdString(path).toHex());
}

QString VornConfigurator::_i2c_key(std::uint32_t location) {
    return QStringLiteral("i2c:") + QString::number(location);
}

// ----------------------------------------------------------------- log pane

QString VornConfigurator::_html_escape(const QString& text) {
    return text.toHtmlEscaped().replace(u'\'', QStringLiteral("&#x27;"));
}

void VornConfigurator::log(const QString& txt, const std::optional<QString>& color) {
    if (!color) {
        ui->pte_log->appendPlainText(txt);
        return;
    }
    ui->pte_log->appendHtml(
        QStringLiteral("<font color=\"%1\">%2</font>").arg(*color, _html_escape(txt)));
}

// ------------------------------------------------------------ small windows

void VornConfigurator::_disable_btn() {
    ui->but_read->setEnabled(false);
    disable_read_buttons();
}

void VornConfigurator::_enable_fwupdater() {
    // The update owns the bus from here: a Read or Write still waiting for
    // its password would send between its steps, so it is let go (as Cancel).
    drop_prompt();
    fwUpdater()->setVisible(true);
    ui->centralwidget->setDisabled(true);
}

void VornConfigurator::_disable_fwupdater() {
    // Not made yet: it was never shown.
    if (_fwUpdater) _fwUpdater->setVisible(false);
    ui->centralwidget->setDisabled(false);
}

void VornConfigurator::_open_value_dialog() {
    // The reader becomes the only user of the bus: a Read or Write still
    // waiting for its password would send from here while it reads, so it
    // is let go (as Cancel: a ticked "Protect with password" stays).
    drop_prompt();
    valueDialog()->setVisible(true);
    ui->centralwidget->setDisabled(true);
    if (_calibUi) _calibUi->setDisabled(true);
}

void VornConfigurator::_close_value_dialog() {
    setDisabled(false);
    ui->centralwidget->setDisabled(false);
    if (_calibUi) _calibUi->setDisabled(false);
}

// ------------------------------------------------------ adapters, hot-plug

void VornConfigurator::_get_ft4222_adapters() {
    if (!vornlib::ZezuVerAdapterFT4222::is_supported()) return;
    std::vector<vornlib::FT4222DeviceInfo> infos;
    try {
        infos = vornlib::ZezuVerAdapterFT4222::get_adapter_info_list();
    } catch (const std::exception& e) {
        // A broken bridge library costs the bridges, not the program.
        log(QStringLiteral("could not list the FT4222 bridges: %1")
                .arg(QString::fromUtf8(e.what())),
            kRed);
        return;
    }
    // An FT4222H in mode 0 shows as two records (interfaces A and B).
    for (std::size_t i = 0; i < infos.size(); i += 2) {
        const auto& info = infos[i];
        const QString text = info.description == "FT4222 A" ? QStringLiteral("FT4222")
                                                            : QString::fromUtf8(info.description);
        const QString key = _i2c_key(info.location);
        vornlib::ZezuVerAdapterFT4222::Params params;
        params.location = info.location;
        params.do_not_open = true;
        devices[key] = new_device(std::make_shared<vornlib::ZezuVerAdapterFT4222>(params));
        ui->cb_adapter->addItem(text, key);
    }
}

void VornConfigurator::_new_hid_device(const QList<vornlib::HidDeviceInfo>& added,
                                       const QList<vornlib::HidDeviceInfo>& removed) {
    if (_closed) return;
    std::cout << "added: " << vornlib::describe(added)
              << "\nremoved: " << vornlib::describe(removed) << "\n"
              << std::flush;
    for (const auto& r : removed) {
        const QString key = _hid_key(r.path);
        devices.erase(key);
        _bl_devices_for_later.erase(key);
        const int idx = ui->cb_adapter->findData(key);
        if (idx >= 0) ui->cb_adapter->removeItem(idx);
    }
    for (const auto& a : added) {
        const QString product = qs(a.product_string);
        const QString key = _hid_key(a.path);
        if (product.toLower().contains(QStringLiteral("bootloader"))) {
            const quint64 timer = ++_bl_timer_count;
            _bl_devices_for_later[key] = PendingDevice{a, timer};
            // Precise: a coarse timer of this length may fire 5 % early.
            QTimer::singleShot(kBootloaderDelayMs, Qt::PreciseTimer, this, [this, key, timer] {
                guarded([&] { _check_bl_device_for_later(key, timer); });
            });
        } else if (!product.isEmpty()) {
            add_hid_entry(key, a);
        }
    }
}

void VornConfigurator::_check_bl_device_for_later(const QString& d, quint64 timer) {
    auto it = _bl_devices_for_later.find(d);
    if (it == _bl_devices_for_later.end() || it->second.timer != timer) return;
    const vornlib::HidDeviceInfo info = it->second.info;
    add_hid_entry(d, info);
    _bl_devices_for_later.erase(d);
}

void VornConfigurator::add_hid_entry(const QString& key, const vornlib::HidDeviceInfo& info) {
    vornlib::ZezuVerAdapterHid::Params params;
    params.path = info.path;
    params.do_not_open = true;
    devices[key] = new_device(std::make_shared<vornlib::ZezuVerAdapterHid>(params));
    // Both strings come from the sensor: each keeps its own writing direction,
    // so an override in one cannot turn the other round.
    ui->cb_adapter->addItem(QStringLiteral("%1 - %2").arg(textfit::isolated(qs(info.product_string)),
                                                          textfit::isolated(qs(info.serial_number))),
                            key);
}

void VornConfigurator::_select_adapter(int idx) {
    auto select = [this](std::shared_ptr<Device> next) {
        if (next != _device) drop_prompt();
        _device = std::move(next);
    };
    // The buttons that need a Read of the new sensor, and the windows that
    // work on the old one.
    auto let_go = [this] {
        disable_read_buttons();
        // A value window not made yet has nothing to let go of.
        if (_valueDialog) _valueDialog->close();
        _show_calibration(false);
    };
    const auto it =
        idx < 0 ? devices.end() : devices.find(ui->cb_adapter->itemData(idx).toString());
    if (it == devices.end()) {
        // No entry, or one without a Device: no selection. An entry keeps
        // the state of Read.
        select(nullptr);
        _update_name_ser_ver_labels(nullptr);
        _read_config_setup(nullptr);
        let_go();
        if (idx < 0) ui->but_read->setEnabled(false);
        return;
    }
    if (it->second != _device) {
        select(it->second);
        // The value and calibration windows let go of the old sensor even
        // when the new one's labels or page fail.
        std::exception_ptr failure;
        try {
            _update_name_ser_ver_labels(_device);
            _read_config_setup(_device);
        } catch (...) {
            failure = std::current_exception();
        }
        let_go();
        ui->but_read->setEnabled(true);
        if (failure) std::rethrow_exception(failure);
    }
    ui->but_read->setEnabled(true);
}

// -------------------------------------------------------------------- Read

void VornConfigurator::read_config(const std::optional<QString>& password) {
    guarded([this, &password] {
        if (!_device) return;
        ui->statusbar->clearMessage();
        const std::shared_ptr<Device> d = _device;
        // A command without an answer ends the Read with what went wrong on
        // the wire; the labels keep what they showed.
        const auto no_answer = [this, &d] {
            ui->statusbar->showMessage(qs(d->failure()), kStatusMs);
        };
        const auto held_serial = d->serial_nb();
        const int held_class = d->device_class();
        bool discovered = false;
        try {
            discovered = d->cmd_discover();
        } catch (const vornlib::IOError&) {
            // A sensor just back on USB (in its bootloader, say) may refuse
            // its first opens: it gets a second, as the firmware update's
            // take-over gives it, and the Read says why when that is not
            // enough.
            const auto hid =
                std::dynamic_pointer_cast<vornlib::ZezuVerAdapterHid>(d->protocol->adapter());
            if (!hid || hid->is_open()) throw;
            try {
                hid->open(kReopenSeconds);
            } catch (const vornlib::IOError& again) {
                show_error(QStringLiteral("could not open the device: %1").arg(qs(again.what())));
                return;
            }
            hid->close();
            discovered = d->cmd_discover();
        }
        if (!discovered) return no_answer();
        // A bridge keeps its entry whatever sensor sits behind it: records of
        // another sensor must not be shown or written back.
        if (held_serial != 0 && (d->serial_nb() != held_serial || d->device_class() != held_class))
            forget_page_and_buttons();
        if (!d->cmd_description()) return no_answer();
        if (!d->is_bootloader()) {
            if (!d->cmd_capabilities_hash()) return no_answer();
            if (!d->cmd_capabilities()) return no_answer();
            // Another channel count, say: the page of the record read before
            // is not this sensor's, whatever the user-configuration read
            // brings.
            if (d->user_config() && d->read_from_another_sensor(d->user_config_from()))
                forget_page_and_buttons();
            _read_config_user_config(d, password);
        }
        _update_name_ser_ver_labels(d);
        if (_calibUi) _calibUi->update_tabs();
    });
}

void VornConfigurator::_read_config_user_config(const std::shared_ptr<Device>& d,
                                                const std::optional<QString>& password) {
    std::shared_ptr<vornlib::DeviceConfig> rec;
    try {
        rec = d->cmd_read_user_config(Password(password));
    } catch (const std::exception& e) {
        ui->statusbar->showMessage(QString::fromUtf8(e.what()), kStatusMs);
        return;
    }
    if (!rec) {
        if (const auto message = d->message())
            ui->statusbar->showMessage(
                trtext::fill(tr("Error getting user config: {}"), {qs(*message)}), kStatusMs);
        std::weak_ptr<Device> weak = d;
        password_dialog->prompt(
            tr("Enter the password to unlock the current configuration"), this,
            [this, weak](const QString& entered) {
                const auto held = weak.lock();
                if (!held || held != _device) return;
                // Another sensor may sit behind the port by now: the whole
                // Read again, so the password is hashed with the serial
                // number that Discover finds and the record is that sensor's.
                read_config(entered);
            },
            [this](const QString& error) { show_error(error); });
        return;
    }
    password_dialog->clear();
    _read_config_setup(d);
    if (!config_ui) {
        ui->statusbar->showMessage(QStringLiteral("no editor for user configuration id %1")
                                       .arg(static_cast<int>(rec->identification())),
                                   kStatusMs);
        return;
    }
    ui->statusbar->showMessage(tr("Reading configuration succeeded"), kReadSucceededMs);
    ui->but_write->setEnabled(true);
    ui->cb_pass_prot->setEnabled(true);
    ui->but_val->setEnabled(true);
    if (VORN_SENSOR_MIN_FW_VERSION_CALIBRATION <= d->version_nb()) ui->but_calib->setEnabled(true);
}

void VornConfigurator::_read_config_setup(const std::shared_ptr<Device>& d) {
    const auto drop_page = [this] {
        ui->config->layout()->removeWidget(config_ui.get());
        config_ui->hide();
        // Its parent frame owns it until it goes; later, in case we are
        // inside one of its own handlers.
        config_ui.release()->deleteLater();
    };
    if (config_ui) drop_page();
    if (!d || !d->infos_available() || !d->user_config()) return;
    auto page = new_user_config(static_cast<int>(d->user_config()->identification()));
    if (!page) return;
    config_ui = std::move(page);
    ui->config->layout()->addWidget(config_ui.get());
    try {
        config_ui->setup(*d);
    } catch (...) {
        // No half-filled page stays in the window.
        drop_page();
        throw;
    }
}

// ----------------------------------------------------- labels and offer

void VornConfigurator::_update_name_ser_ver_labels(const std::shared_ptr<Device>& d) {
    // The sensor's texts (up to 255 bytes each) are cut to the labels' width,
    // whole in their tool tips, so that no text widens the window.
    using textfit::Span;
    if (!d || (!d->infos_available() && !d->is_bootloader())) {
        ui->lab_serial->setText(QString());
        textfit::setFittedText(ui->lab_version, {});
        textfit::setFittedText(ui->lab_name, {}, &_html_escape);
        _update_fwup_button();
        return;
    }
    ui->lab_serial->setText(QString::number(d->serial_nb()));
    // The version text as version_txt() gives it ("0.11 'beta'"), with the
    // firmware and its description pieces of their own.
    std::vector<Span> version;
    if (const auto& desc = d->description()) {
        version.push_back(Span{qs(desc->firmware)});
        if (!desc->sw_desc.empty()) {
            version.push_back(Span{QStringLiteral(" '"), false, true});
            version.push_back(Span{qs(desc->sw_desc)});
            version.push_back(Span{QStringLiteral("'"), false, true});
        }
    }
    textfit::setFittedText(ui->lab_version, std::move(version));
    const bool bootloader = d->is_bootloader();
    const std::optional<int> sw = bootloader ? d->app_sw_number() : d->sw_number();
    const SensorTree* model =
        sw ? vornconfig::getNode(_vorn_sensors, "*.firmware.number", SensorTree(*sw)) : nullptr;
    try {
        const SensorTree* variant = nullptr;
        if (model) {
            const std::string current = bootloader ? std::string("0") : d->version_str();
            variant = vornconfig::findNewVersion(model->at("firmware").at("variants"), current,
                                                 d->print_nb());
        }
        if (variant)
            _update_fwup_button(qs(variant->at("version").get<std::string>()));
        else
            _update_fwup_button();
    } catch (const std::exception& e) {
        // A version that is not made of numbers, or a model without
        // variants: no offer, and the name is shown all the same.
        _update_fwup_button();
        log(QStringLiteral("no firmware offer: %1").arg(QString::fromUtf8(e.what())), kRed);
    }
    // The sensor's name and the list's model name are pieces of their own,
    // each kept apart in its writing direction: neither turns the software
    // number round.
    const std::string name = d->name();
    const QString number = sw ? QString::number(*sw) : QStringLiteral("?");
    std::vector<Span> spans;
    if (bootloader)
        spans = {Span{QStringLiteral("Bootloader"), true, true},
                 Span{QStringLiteral(" for "), false, true}, Span{qs(name)}};
    else
        spans = {Span{qs(name), true}};
    spans.push_back(Span{QStringLiteral(" ("), false, true});
    const auto model_name = model ? text_at(*model, "name") : std::nullopt;
    if (model_name && *model_name != name) {
        spans.push_back(Span{qs(*model_name)});
        spans.push_back(Span{QStringLiteral("/") + number + u')', false, true});
    } else {
        spans.push_back(Span{number + u')', false, true});
    }
    textfit::setFittedText(ui->lab_name, std::move(spans), &_html_escape);
}

void VornConfigurator::_update_fwup_button(const std::optional<QString>& ver) {
    if (!ver) {
        if (_fwup_button) _fwup_button->hide();
        textfit::setFittedWidth(ui->lab_version, -1);
        return;
    }
    const bool bootloader = _device && _device->is_bootloader();
    const QString text = bootloader ? trtext::fill(tr("Load application v{}"), {*ver})
                                    : trtext::fill(tr("v{} available"), {*ver});
    const QFontMetrics metrics(ui->lab_version->font());
    const int gap = metrics.horizontalAdvance(QStringLiteral("xxx"));
    if (!_fwup_button) {
        _fwup_button = new QPushButton(ui->lab_version);
        _fwup_button->setObjectName(QStringLiteral("but_fwup"));
        _fwup_button->hide();
        const QFont font = ui->lab_version->font();
        _fwup_button->setStyleSheet(QStringLiteral("QPushButton { color: green; font-size: %1pt; }")
                                        .arg(font.pointSize() - 1));
        connect(_fwup_button, &QPushButton::clicked, this,
                [this] { guarded([this] { _enable_fwupdater(); }); });
        const int button_height = metrics.height() + 3;
        const int label_height = ui->lab_version->geometry().height();
        _fwup_button->setMaximumHeight(button_height);
        // A long version text is cut so that the button fits after it.
        _fwup_button->setText(text);
        _fwup_button->adjustSize();
        textfit::setFittedWidth(
            ui->lab_version, ui->lab_version->contentsRect().width() - _fwup_button->width() - gap);
        const int x = metrics.horizontalAdvance(ui->lab_version->text() + QStringLiteral("xxx"));
        const int y = static_cast<int>((label_height - button_height) / 2.0 + 1);
        _fwup_button->move(x, y);
    }
    // The text ends before the button's place, whatever the label's width.
    textfit::setFittedWidth(ui->lab_version, _fwup_button->x() - gap);
    _fwup_button->setText(text);
    _fwup_button->adjustSize();
    _fwup_button->setVisible(true);
}

// ------------------------------------------------------------------- Write

void VornConfigurator::write_config(const std::optional<QString>& old_password,
                                    const std::optional<QString>& new_password) {
    if (!_device) return;
    if (!config_ui) return;
    const std::shared_ptr<Device> d = _device;
    const std::weak_ptr<Device> weak = d;
    auto on_error = [this](const QString& error) { show_error(error); };
    if (!old_password && !new_password && ui->cb_pass_prot->isChecked()) {
        password_dialog->prompt(
            tr("Enter a password to protect the new configuration"), this,
            [this, weak](const QString& entered) {
                const auto held = weak.lock();
                if (!held || held != _device) return;
                write_config(std::nullopt, entered);
            },
            on_error);
        return;
    }
    vornlib::WriteResult result;
    try {
        const auto held = d->user_config();
        if (!held)
            throw vornconfig::DeviceNotReadError("no user configuration read from the sensor");
        // The page may not fit a sensor identified since: the refusal says
        // why before the page is asked for its fields.
        if (const auto why = d->read_from_another_sensor(d->user_config_from())) {
            ui->statusbar->showMessage(write_failed(qs(*why)), kStatusMs);
            ui->cb_pass_prot->setChecked(false);
            return;
        }
        auto record = copy_user_config(*held);
        config_ui->fill_in(*d, *record, Password(new_password));
        result = d->cmd_write_user_config(record, Password(old_password), Password(new_password));
    } catch (const std::exception& e) {
        // An unplugged sensor, a field the page refuses: the buttons and the
        // tick stay for another attempt.
        show_error(write_failed(QString::fromUtf8(e.what())));
        return;
    }
    switch (result) {
        case vornlib::WriteResult::WrongPassword:
            ui->statusbar->showMessage(tr("Wrong password to unlock current configuration"),
                                       kStatusMs);
            password_dialog->prompt(
                tr("Enter the password to unlock the current configuration"), this,
                [this, weak, new_password](const QString& entered) {
                    const auto again = weak.lock();
                    if (!again || again != _device) return;
                    write_config(entered, new_password);
                },
                on_error);
            return;
        case vornlib::WriteResult::Written:
            ui->statusbar->showMessage(tr("Writing configuration succeeded"), kStatusMs);
            disable_read_buttons();
            break;
        case vornlib::WriteResult::Failed:
            ui->statusbar->showMessage(write_failed(qs(d->write_failure())), kStatusMs);
            break;
    }
    ui->cb_pass_prot->setChecked(false);
}

QString VornConfigurator::write_failed(const QString& why) {
    return trtext::with_reason(tr("Writing configuration failed"), why);
}

// -------------------------------------------------------- sensor list

void VornConfigurator::_vorn_sensor_json_dl_done(vornconfig::Downloader::Error e,
                                                 vornconfig::Downloader::Stream b) {
    _sensor_list_downloading = false;
    // The list stays the built-in one: the red line says why, and the
    // firmware dialog says it too when it finds nothing.
    const auto not_used = [this](const QString& line) {
        _sensor_list_problem = line;
        log(line, kRed);
    };
    if (e || !b) {
        not_used(QStringLiteral("could not download 'vorn-sensors.json'"));
        return;
    }
    const QByteArray body = b->data();
    SensorTree doc;
    try {
        doc = vornconfig::parse_sensor_list(std::string_view(body.constData(), body.size()));
    } catch (const std::exception& ex) {
        not_used(QStringLiteral("could not parse 'vorn-sensors.json': %1").arg(qs(ex.what())));
        return;
    }
    if (!doc.is_object() || !doc.contains("models")) {
        not_used(QStringLiteral("error in 'vorn-sensors.json'"));
        return;
    }
    const SensorTree& models = doc.at("models");
    const std::vector<std::string> problems = vornconfig::merge_models(_vorn_sensors, models);
    if (!models.is_object()) {
        for (const std::string& line : problems) not_used(qs(line));
        return;
    }
    for (const std::string& line : problems) log(qs(line), kRed);
    ui->statusbar->showMessage(tr("Updated configuration downloaded"), kDownloadedMs);
}

// ------------------------------------------------------------ calibration

void VornConfigurator::_show_calibration(bool state) {
    if (!state) {
        if (!_calibUi) return;
        _calibUi->close();
        _calibUi.reset();
        return;
    }
    if (!_device || !_device->infos_available() || !_device->user_config()) return;
    const std::vector<int> active = active_channels(*_device->user_config());
    if (!active.empty()) {
        PreCalibrationDialog notice(this, active);
        notice.exec();
        return;
    }
    // As for the firmware update: an open prompt's write would reach the
    // sensor behind the calibration window.
    drop_prompt();
    // A window kept from before a Read that found another sensor (or another
    // channel count) has the tabs and the record of that one.
    if (_calibUi && _calibUi->sensor() != _device->identity()) _show_calibration(false);
    if (!_calibUi) {
        _calibUi = std::make_unique<Calibration>(_device, _vorn_sensors, log_function());
        connect(_calibUi.get(), &Calibration::closed, this, [this] { on_calibration_closed(); });
    }
    _calibUi->show();
    setDisabled(true);
}

void VornConfigurator::on_calibration_closed() {
    // Whatever the Read does, the main window comes back.
    const auto enable = qScopeGuard([this] { setDisabled(false); });
    read_config();
}
