#include "configurator/fwupdater.h"

#include <fmt/format.h>

#include <QBuffer>
#include <QHideEvent>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "configurator/fw_archive.h"
#include "configurator/mainwindowinterface.h"
#include "configurator/resources.h"
#include "configurator/trtext.h"
#include "ui_fwupdater.h"
#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vornprotocol/stmblprotocol.h"

namespace {

vornlog::Logger& logger() {
    return vornlog::getLogger("fwupdater");
}

// The hand-over's single-shot timers (milliseconds).
constexpr int kStartDelay = 100;          // sensor already in its bootloader
constexpr int kBootloaderTimeout = 3000;  // after the Reset
constexpr int kReachedDelay = 1000;       // restarted bootloader discovered

using vornconfig::Archive;
using vornconfig::ArchiveError;
using vornconfig::metadata_sw_number;
using vornconfig::read_archive;

QString esc(const std::string& s) {
    return QString::fromStdString(s).toHtmlEscaped();
}

// The plain text form of a metadata value, for the standard-output line.
std::string plain(const QJsonValue& v) {
    switch (v.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            return "None";
        case QJsonValue::Bool:
            return v.toBool() ? "True" : "False";
        case QJsonValue::Double: {
            const double x = v.toDouble();
            if (std::trunc(x) == x && std::fabs(x) < 1e15) return fmt::format("{}", qint64(x));
            return fmt::format("{}", x);
        }
        case QJsonValue::String:
            return v.toString().toStdString();
        case QJsonValue::Array:
            return QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact).toStdString();
        case QJsonValue::Object:
            return QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString();
    }
    return {};
}

bool same_number(const QJsonValue& v, const std::optional<int>& nb) {
    return nb && v.isDouble() && v.toDouble() == static_cast<double>(*nb);
}

/// When the line of the compared software numbers goes to standard output.
enum class Echo { Always, OnMismatch };

/// The archive read whole, its software number compared with `nb`. A
/// failure is logged and shown in the dialog's status line, and nothing is
/// returned.
std::optional<Archive> checked_archive(FwUpdater& dlg, const vornconfig::Downloader::Stream& stream,
                                       const std::optional<int>& nb, Echo echo) {
    Archive archive;
    QJsonValue sw;
    try {
        archive = read_archive(stream);
        sw = metadata_sw_number(archive.meta);
    } catch (const ArchiveError& e) {
        logger().error("error reading file: {}", e.what());
        dlg.ui->status->setText(QString::fromStdString(e.what()));
        return std::nullopt;
    }
    const bool same = same_number(sw, nb);
    if (echo == Echo::Always || !same) {
        std::fputs(
            (plain(sw) + " " + (nb ? std::to_string(*nb) : std::string("None")) + "\n").c_str(),
            stdout);
        std::fflush(stdout);
    }
    if (!same) {
        logger().error("sw number in update's metadata does not match");
        dlg.ui->status->setText(FwUpdater::tr("Software number mismatch, abort"));
        return std::nullopt;
    }
    return archive;
}

}  // namespace

FwUpdater::FwUpdater(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui_FwUpdater>()) {
    // The update's log lines must reach standard error even where nothing set
    // up logging before; the start-up's own request came first and wins.
    vornlog::basicConfig();
    ui->setupUi(this);
    setWindowIcon(app_icon());
    setWindowTitle(tr("Kiv VornConfigurator - Firmware Update"));
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &FwUpdater::_button_pressed);
    // The form binds no rejection: the Close button asks the main window.
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &FwUpdater::closeRequested);
    ui->status->setText(QString());
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Update"));
    ui->buttonBox->button(QDialogButtonBox::Close)->setText(tr("Close"));
}

FwUpdater::~FwUpdater() = default;

void FwUpdater::_setButtonDisabled(bool b) {
    ui->buttonBox->button(QDialogButtonBox::Ok)->setDisabled(b);
}

void FwUpdater::_progress(std::optional<qint64> x, std::optional<qint64> y) {
    if (!x) {
        ui->progress->reset();
        return;
    }
    if (!y) {
        ui->progress->setValue(static_cast<int>(std::clamp<qint64>(*x, INT_MIN, INT_MAX)));
        return;
    }
    // An empty block has no percentage: it is all there.
    if (*y == 0) {
        ui->progress->setValue(100);
        return;
    }
    const double pct = std::trunc(static_cast<double>(*x) * 100.0 / static_cast<double>(*y));
    ui->progress->setValue(static_cast<int>(std::clamp(pct, double(INT_MIN), double(INT_MAX))));
}

vornconfig::Device::LogFunction FwUpdater::log_function() {
    QPointer<FwUpdater> self(this);
    return [self](const QString& txt, const std::optional<QString>& color) {
        if (!self) return;
        if (auto* mw = mainWindowOf(self.data())) mw->log(txt, color);
    };
}

void FwUpdater::report_failure(const std::exception& e) {
    logger().error("{}", e.what());
    ui->status->setText(QString::fromStdString(e.what()));
}

void FwUpdater::reject() {
    emit closeRequested();
}

// --- show, hide -----------------------------------------------------------------

void FwUpdater::showEvent(QShowEvent* ev) {
    try {
        show_steps();
    } catch (const std::exception& e) {
        _setButtonDisabled(true);
        report_failure(e);
    }
    QDialog::showEvent(ev);
}

void FwUpdater::hideEvent(QHideEvent* ev) {
    QObject::disconnect(_hotplug);
    _hotplug = {};
    // The adapter is not closed here: a shared one stays the main window's,
    // an own one closes with its Device.
    device.reset();
    QDialog::hideEvent(ev);
}

void FwUpdater::show_steps() {
    _progress();
    auto* mw = mainWindowOf(this);
    // Connected in pairs with the hide steps: one report reaches the dialog once.
    QObject::disconnect(_hotplug);
    _hotplug = {};
    if (mw && mw->e())
        _hotplug = connect(mw->e(), &vornlib::HidEnumerator::devicesChanged, this,
                           &FwUpdater::_new_hid_device);
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Update"));
    const std::shared_ptr<vornconfig::Device> dev = mw ? mw->device() : nullptr;
    _offered = dev;
    if (dev && dev->infos_available()) {
        offer(dev, false);
    } else if (dev && dev->is_bootloader()) {
        offer(dev, true);
    } else {
        ui->label->setText(tr("no device available"));
        _setButtonDisabled(true);
    }
}

void FwUpdater::offer(const std::shared_ptr<vornconfig::Device>& dev, bool bootloader) {
    // Nothing is offered until a variant is chosen below.
    _new_variant.reset();
    _setButtonDisabled(true);
    const std::optional<int> sw = bootloader ? dev->app_sw_number() : dev->sw_number();
    if (!sw) {
        // A bootloader without a description names no application.
        ui->label->setText(QStringLiteral("<h1>%1</h1>").arg(esc(dev->name())));
        ui->status->setText(QStringLiteral("No application known for this bootloader"));
        return;
    }
    const auto* mw = mainWindowOf(this);
    const vornconfig::SensorTree* model =
        vornconfig::getNode(mw->vorn_sensors(), "*.firmware.number", vornconfig::SensorTree(*sw));
    if (!model) {
        ui->label->setText(QStringLiteral("<h1>%1</h1>").arg(esc(dev->name())));
        ui->status->setText(
            QStringLiteral("Software number %1 is not in the sensor list").arg(*sw));
        return;
    }
    const QString model_name = esc(model->value("name", std::string()));
    const std::string current = bootloader ? std::string("0") : dev->version_str();
    const vornconfig::SensorTree* variant = nullptr;
    try {
        variant = vornconfig::findNewVersion(model->at("firmware").at("variants"), current,
                                             dev->print_nb());
    } catch (const std::exception& e) {
        // A version the comparison rejects: nothing offered, its text shown.
        ui->label->setText(
            QStringLiteral("<h1>%1</h1>\n<h3>%2</h3>").arg(esc(dev->name()), model_name));
        ui->status->setText(QString::fromStdString(e.what()));
        return;
    }
    if (!variant) {
        ui->label->setText(
            QStringLiteral("<h1>%1</h1>\n<h3>%2</h3>\n<p>Current version: <tt>%3</tt></p>")
                .arg(esc(dev->name()), model_name,
                     bootloader ? QStringLiteral("-") : esc(current)));
        ui->status->setText(QStringLiteral("No newer firmware for this sensor"));
        return;
    }
    _new_variant = *variant;
    const QString version = esc(variant->value("version", std::string()));
    if (bootloader) {
        ui->label->setText(
            trtext::fill(tr("<h1>{}</h1>\n<h3>{}</h3>\n<p>Version to install: <tt>{}</tt></p>"),
                         {esc(dev->name()), model_name, version}));
        ui->status->setText(tr("Press <i>Install</i> to proceed or <i>Close</i> to cancel"));
        ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Install"));
    } else {
        ui->label->setText(trtext::fill(tr("<h1>{}</h1>\n<h3>{}</h3>\n<p>\nCurrent version: "
                                           "<tt>{}</tt> - Available version: <tt>{}</tt></p>"),
                                        {esc(dev->name()), model_name, esc(current), version}));
        ui->status->setText(tr("Press <i>Update</i> to proceed or <i>Close</i> to cancel"));
    }
    _setButtonDisabled(false);
}

// --- download and hand-over ---------------------------------------------------------

void FwUpdater::_button_pressed() {
    try {
        _setButtonDisabled(true);
        auto* mw = mainWindowOf(this);
        if (!mw || !mw->device()) return;
        const std::string url = _new_variant && _new_variant->is_object() &&
                                        _new_variant->contains("url") &&
                                        (*_new_variant)["url"].is_string()
                                    ? (*_new_variant)["url"].get<std::string>()
                                    : std::string();
        // Archives come only over a verified connection.
        if (url.rfind("https://", 0) != 0) {
            ui->status->setText(tr("no download information found"));
            return;
        }
        ui->status->setText(tr("downloading firmware"));
        d = std::make_unique<vornconfig::Downloader>(QString::fromStdString(url));
        connect(d.get(), &vornconfig::Downloader::result, this, &FwUpdater::_download_done);
        d->start();
    } catch (const std::exception& e) {
        report_failure(e);
    }
}

void FwUpdater::_download_done(vornconfig::Downloader::Error e, vornconfig::Downloader::Stream b) {
    try {
        download_done(std::move(e), std::move(b));
    } catch (const std::exception& ex) {
        report_failure(ex);
    }
}

void FwUpdater::download_done(vornconfig::Downloader::Error e, vornconfig::Downloader::Stream b) {
    if (e) {
        ui->status->setText(QString::fromUtf8(e->what()));
        return;
    }
    ui->status->setText(tr("download complete, reboot to bootloader"));
    auto* mw = mainWindowOf(this);
    const std::shared_ptr<vornconfig::Device> sel = mw ? mw->device() : nullptr;
    // Only the sensor the offer was made for is restarted, and only while
    // it is still the selected one.
    const std::shared_ptr<vornconfig::Device> offered = _offered.lock();
    if (!sel || sel != offered) {
        _fw_archive = std::move(b);
        ui->status->setText(tr("no device available"));
        return;
    }
    // The archive is checked before the sensor is touched: a Reset for an
    // archive the run would refuse leaves the sensor in its bootloader.
    if (!checked_archive(*this, b, sel->is_bootloader() ? sel->app_sw_number() : sel->sw_number(),
                         Echo::OnMismatch))
        return;
    _fw_archive = std::move(b);
    if (sel->is_bootloader()) {
        device = std::make_shared<vornconfig::Device>(
            std::make_shared<vornlib::StmBlProtocol>(sel->protocol->adapter()), log_function());
        _app_sw_number = sel->app_sw_number();
        ui->status->setText(tr("Starting update"));
        QTimer::singleShot(kStartDelay, this, &FwUpdater::_do_update);
        return;
    }
    _serial = QString::number(sel->serial_nb());
    _app_sw_number = sel->sw_number();
    try {
        // A Reset without an answer is not examined either: the sensor may
        // have restarted before answering.
        (void)sel->cmd_reset();
    } catch (const vornlib::IOError&) {
        // Nor one whose adapter failed: a sensor restarting can drop off
        // the bus mid-answer. A sensor that never comes back as its
        // bootloader is reported by the time-out below.
    }
    QTimer::singleShot(kBootloaderTimeout, this, &FwUpdater::_bootloader_timeout);
}

void FwUpdater::_bootloader_timeout() {
    try {
        if (!_serial) return;
        if (!device || !device->is_bootloader())
            ui->status->setText(tr("Activating bootloader failed"));
    } catch (const std::exception& e) {
        report_failure(e);
    }
}

void FwUpdater::_new_hid_device(const QList<vornlib::HidDeviceInfo>& added,
                                const QList<vornlib::HidDeviceInfo>& /*removed*/) {
    try {
        new_hid_device(added);
    } catch (const std::exception& e) {
        report_failure(e);
    }
}

void FwUpdater::new_hid_device(const QList<vornlib::HidDeviceInfo>& added) {
    for (const vornlib::HidDeviceInfo& info : added) {
        if (!_serial || QString::fromStdString(info.serial_number) != *_serial) continue;
        if (!QString::fromStdString(info.product_string)
                 .contains(QLatin1String("bootloader"), Qt::CaseInsensitive))
            continue;
        std::shared_ptr<vornlib::ZezuVerAdapterHid> adapter;
        try {
            vornlib::ZezuVerAdapterHid::Params params;
            params.path = info.path;
            params.do_not_open = false;
            params.retry_for = 1;
            adapter = std::make_shared<vornlib::ZezuVerAdapterHid>(params);
        } catch (const vornlib::IOError&) {
            // The heading says it; the library logs its open attempts.
            ui->label->setText(
                tr("error opening the device in bootloader mode<br>close and try again"));
            return;
        }
        device = std::make_shared<vornconfig::Device>(
            std::make_shared<vornlib::StmBlProtocol>(adapter), log_function());
        bool reached = false;
        try {
            reached = device->cmd_discover(true) && device->is_bootloader() &&
                      QString::number(device->serial_nb()) == *_serial;
        } catch (const vornlib::VornLibError&) {
            // Reported below as a bootloader not reached.
        }
        if (!reached) {
            // Still waiting: a later report of the same bootloader is tried again.
            ui->status->setText(tr("Activating bootloader failed"));
            continue;
        }
        ui->status->setText(tr("Bootloader activated, starting update"));
        QTimer::singleShot(kReachedDelay, this, &FwUpdater::_do_update);
    }
}

// --- the update run ------------------------------------------------------------------

void FwUpdater::_do_update() {
    try {
        do_update();
    } catch (const std::exception& e) {
        report_failure(e);
    }
}

void FwUpdater::do_update() {
    std::optional<Archive> checked =
        checked_archive(*this, _fw_archive, _app_sw_number, Echo::Always);
    if (!checked) return;
    Archive& archive = *checked;
    // Hidden since the run was scheduled: the sensor stays in its bootloader.
    const std::shared_ptr<vornconfig::Device> dev = device;
    if (!dev) return;
    const auto proto = std::dynamic_pointer_cast<vornlib::StmBlProtocol>(dev->protocol);
    if (!proto) return;
    const auto adapter = proto->adapter();

    QBuffer desc(&archive.desc);
    QBuffer image(&archive.image);
    desc.open(QIODevice::ReadOnly);
    image.open(QIODevice::ReadOnly);
    const vornlib::StmBlProtocol::Progress progress = [this](qint64 x, qint64 y) {
        _progress(x, y);
    };
    // One step of the run: any failure (the bootloader's refusal, an
    // unplugged sensor) is reported with the step's text and ends the run.
    const auto step = [this](const char* what, const QString& text, const auto& fn) {
        try {
            fn();
            return true;
        } catch (const std::exception& e) {
            logger().error("{}: {}", what, e.what());
            ui->status->setText(trtext::fill(text, {QString::fromStdString(e.what())}));
            return false;
        }
    };
    bool ok = false;
    {
        auto scope = adapter->opened();
        ok = step("write description failed", tr("write description failed: {}"),
                  [&] { proto->write_desc(desc, archive.desc.size(), progress); }) &&
             step("write image failed", tr("write image failed: {}"),
                  [&] { proto->write_image(image, archive.image.size(), progress); }) &&
             step("applying update failed", tr("applying update failed: {}"),
                  [&] { proto->simple_cmd(vornlib::BlCmd::Apply); }) &&
             step("starting application failed", tr("starting application failed: {}"), [&] {
                 _serial.reset();
                 proto->simple_cmd(vornlib::BlCmd::Leave, {vornlib::BlStatus::Ok_Wait});
             });
    }
    if (ok) ui->status->setText(tr("bootloader operation successful"));
}
