#include "configurator/fwupdater.h"

#include <fmt/format.h>

#include <QBuffer>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHideEvent>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QShowEvent>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "configurator/fw_archive.h"
#include "configurator/mainwindowinterface.h"
#include "configurator/resources.h"
#include "configurator/textfit.h"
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

// A text from the sensor list or the sensor, in one line of at most this
// many pixels in the font it is shown in; the whole text goes to the tool tip.
constexpr int kShownTextWidth = 360;
// A status text of this many pixels on one line wraps into about four lines;
// a longer one is shortened in the middle.
constexpr int kStatusTextWidth = 4 * kShownTextWidth;
// What the dialog leaves of the screen's width around its labels.
constexpr int kScreenMargin = 80;

QFont scaled(QFont f, qreal factor, bool bold) {
    if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() * factor);
    else if (f.pixelSize() > 0)
        f.setPixelSize(qRound(f.pixelSize() * factor));
    f.setBold(bold);
    return f;
}

/// The fonts of the heading's parts, as rich text sizes them: <h1> (twice
/// the size, bold), <h3> (1.2 times, bold) and <tt> (fixed pitch).
struct HeadingFonts {
    QFont h1, h3, tt;
    explicit HeadingFonts(const QFont& base)
        : h1(scaled(base, 2.0, true)),
          h3(scaled(base, 1.2, true)),
          tt(QFontDatabase::systemFont(QFontDatabase::FixedFont)) {
        if (base.pointSizeF() > 0) tt.setPointSizeF(base.pointSizeF());
    }
};

/// The pieces of a heading from outside, escaped for rich text and
/// shortened to kShownTextWidth; those shortened are kept whole for the tool
/// tip.
class HeadingTexts {
  public:
    QString piece(const std::string& text, const QFont& font) {
        const QString whole = QString::fromStdString(text);
        const QString shown = QFontMetrics(font).elidedText(whole, Qt::ElideRight, kShownTextWidth);
        if (shown != whole) _whole << whole;
        return shown.toHtmlEscaped();
    }
    /// Rich text (so a peer's markup stays text), empty when nothing was shortened.
    QString tool_tip() const {
        if (_whole.isEmpty()) return {};
        QStringList lines;
        for (const QString& w : _whole) lines << textfit::isolated(w.toHtmlEscaped());
        return QStringLiteral("<p>") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>");
    }

  private:
    QStringList _whole;
};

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
/// failure is logged, its status text put in `failure`, and nothing is
/// returned.
std::optional<Archive> checked_archive(const vornconfig::Downloader::Stream& stream,
                                       const std::optional<int>& nb, Echo echo, QString& failure) {
    Archive archive;
    QJsonValue sw;
    try {
        archive = read_archive(stream);
        sw = metadata_sw_number(archive.meta);
    } catch (const ArchiveError& e) {
        logger().error("error reading file: {}", e.what());
        failure = QString::fromStdString(e.what());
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
        failure = FwUpdater::tr("Software number mismatch, abort");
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
    set_status(QString());
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Update"));
    ui->buttonBox->button(QDialogButtonBox::Close)->setText(tr("Close"));
    // Long texts wrap, and no text widens the dialog beyond the screen
    // (the limit follows the screen at each showing).
    ui->label->setWordWrap(true);
    ui->status->setWordWrap(true);
    // The attempt's timers are the dialog's own, so that a Close can stop them.
    const auto single_shot = [this](auto slot) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        connect(timer, &QTimer::timeout, this, slot);
        return timer;
    };
    _run_timer = single_shot(&FwUpdater::_do_update);
    _timeout_timer = single_shot(&FwUpdater::_bootloader_timeout);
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
    set_status(QString::fromStdString(e.what()));
}

void FwUpdater::set_status(const QString& text) {
    const QFontMetrics metrics(ui->status->font());
    QString shown = text;
    if (metrics.horizontalAdvance(text) > kStatusTextWidth)
        shown = metrics.elidedText(text, Qt::ElideMiddle, kStatusTextWidth);
    ui->status->setTextFormat(Qt::PlainText);
    ui->status->setText(shown);
    ui->status->setToolTip(metrics.horizontalAdvance(text) > kShownTextWidth
                               ? QStringLiteral("<p>") + text.toHtmlEscaped() +
                                     QStringLiteral("</p>")
                               : QString());
}

void FwUpdater::set_status_html(const QString& html) {
    ui->status->setTextFormat(Qt::RichText);
    ui->status->setText(html);
    ui->status->setToolTip(QString());
}

QString FwUpdater::with_list_problem(const QString& text) const {
    const auto* mw = mainWindowOf(this);
    // The choice is made from the built-in list meanwhile, and is not
    // revised while the dialog is shown.
    if (mw && mw->sensor_list_downloading())
        return text + u'\n' +
               QStringLiteral(
                   "The sensor list is still being downloaded: close and open this "
                   "dialog again in a moment");
    const std::optional<QString> problem = mw ? mw->sensor_list_problem() : std::nullopt;
    return problem ? text + u'\n' + *problem : text;
}

void FwUpdater::arm_run(int ms) {
    _run_timer->start(ms);
}

void FwUpdater::cancel() {
    _run_timer->stop();
    _timeout_timer->stop();
    // Nothing awaited any more: a bootloader that turns up later, also while
    // the dialog is shown again, is the main window's to list.
    _serial.reset();
    _fw_archive.reset();
    _app_sw_number.reset();
    _applied = false;
    if (!_downloading) return;
    _downloading = false;
    // Waits a moment for the worker to let go; its result is dropped with it.
    d.reset();
    set_status(QStringLiteral("download cancelled"));
}

void FwUpdater::reject() {
    emit closeRequested();
}

// --- show, hide -----------------------------------------------------------------

// A window restored after being minimised is shown again by the window
// system (a spontaneous event): the update in progress goes on untouched.

void FwUpdater::showEvent(QShowEvent* ev) {
    if (!ev->spontaneous()) {
        try {
            show_steps();
        } catch (const std::exception& e) {
            _setButtonDisabled(true);
            report_failure(e);
        }
    }
    QDialog::showEvent(ev);
}

void FwUpdater::hideEvent(QHideEvent* ev) {
    if (!ev->spontaneous()) {
        cancel();
        QObject::disconnect(_hotplug);
        _hotplug = {};
        // The adapter is not closed here: a shared one stays the main window's,
        // an own one closes with its Device.
        device.reset();
    }
    QDialog::hideEvent(ev);
}

void FwUpdater::show_steps() {
    _progress();
    if (const QScreen* where = screen()) {
        const int widest = where->availableGeometry().width() - kScreenMargin;
        ui->label->setMaximumWidth(widest);
        ui->status->setMaximumWidth(widest);
    }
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
        ui->label->setToolTip(QString());
        _setButtonDisabled(true);
    }
}

void FwUpdater::offer(const std::shared_ptr<vornconfig::Device>& dev, bool bootloader) {
    // Nothing is offered until a variant is chosen below.
    _new_variant.reset();
    _setButtonDisabled(true);
    const HeadingFonts fonts(ui->label->font());
    HeadingTexts texts;
    const QString name = texts.piece(dev->name(), fonts.h1);
    const auto heading = [this, &texts](const QString& html) {
        ui->label->setText(html);
        ui->label->setToolTip(texts.tool_tip());
    };
    const std::optional<int> sw = bootloader ? dev->app_sw_number() : dev->sw_number();
    if (!sw) {
        // A bootloader without a description names no application.
        heading(QStringLiteral("<h1>%1</h1>").arg(name));
        set_status(QStringLiteral("No application known for this bootloader"));
        return;
    }
    const auto* mw = mainWindowOf(this);
    const vornconfig::SensorTree* model =
        vornconfig::getNode(mw->vorn_sensors(), "*.firmware.number", vornconfig::SensorTree(*sw));
    if (!model) {
        heading(QStringLiteral("<h1>%1</h1>").arg(name));
        set_status(with_list_problem(
            QStringLiteral("Software number %1 is not in the sensor list").arg(*sw)));
        return;
    }
    const QString model_name = texts.piece(model->value("name", std::string()), fonts.h3);
    const std::string current = bootloader ? std::string("0") : dev->version_str();
    const vornconfig::SensorTree* variant = nullptr;
    try {
        variant = vornconfig::findNewVersion(model->at("firmware").at("variants"), current,
                                             dev->print_nb());
    } catch (const std::exception& e) {
        // A version the comparison rejects: nothing offered, its text shown.
        heading(QStringLiteral("<h1>%1</h1>\n<h3>%2</h3>").arg(name, model_name));
        set_status(QString::fromStdString(e.what()));
        return;
    }
    if (!variant) {
        heading(QStringLiteral("<h1>%1</h1>\n<h3>%2</h3>\n<p>Current version: <tt>%3</tt></p>")
                    .arg(name, model_name,
                         bootloader ? QStringLiteral("-") : texts.piece(current, fonts.tt)));
        set_status(with_list_problem(QStringLiteral("No newer firmware for this sensor")));
        return;
    }
    _new_variant = *variant;
    const QString version = texts.piece(variant->value("version", std::string()), fonts.tt);
    if (bootloader) {
        heading(trtext::fill(tr("<h1>{}</h1>\n<h3>{}</h3>\n<p>Version to install: <tt>{}</tt></p>"),
                             {name, model_name, version}));
        set_status_html(tr("Press <i>Install</i> to proceed or <i>Close</i> to cancel"));
        ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("Install"));
    } else {
        const QString shown_current = texts.piece(current, fonts.tt);
        heading(trtext::fill(tr("<h1>{}</h1>\n<h3>{}</h3>\n<p>\nCurrent version: "
                                "<tt>{}</tt> - Available version: <tt>{}</tt></p>"),
                             {name, model_name, shown_current, version}));
        set_status_html(tr("Press <i>Update</i> to proceed or <i>Close</i> to cancel"));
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
            set_status(tr("no download information found"));
            return;
        }
        // A new attempt: its image is still to be applied.
        _applied = false;
        set_status(tr("downloading firmware"));
        d = vornconfig::makeDownloader(QString::fromStdString(url));
        // A download that drags on ends with its time-out text, the sensor untouched.
        d->setTotalTimeout(download_limit_ms);
        connect(d.get(), &vornconfig::Downloader::result, this, &FwUpdater::_download_done);
        _downloading = true;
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
    _downloading = false;
    if (e) {
        set_status(QString::fromUtf8(e->what()));
        return;
    }
    set_status(tr("download complete, reboot to bootloader"));
    auto* mw = mainWindowOf(this);
    const std::shared_ptr<vornconfig::Device> sel = mw ? mw->device() : nullptr;
    // Only the sensor the offer was made for is restarted, and only while
    // it is still the selected one.
    const std::shared_ptr<vornconfig::Device> offered = _offered.lock();
    if (!sel || sel != offered) {
        _fw_archive = std::move(b);
        set_status(tr("no device available"));
        return;
    }
    // The archive is checked before the sensor is touched: a Reset for an
    // archive the run would refuse leaves the sensor in its bootloader.
    QString refused;
    if (!checked_archive(b, sel->is_bootloader() ? sel->app_sw_number() : sel->sw_number(),
                         Echo::OnMismatch, refused)) {
        set_status(refused);
        return;
    }
    _fw_archive = std::move(b);
    if (sel->is_bootloader()) {
        device = std::make_shared<vornconfig::Device>(
            std::make_shared<vornlib::StmBlProtocol>(sel->protocol->adapter()), log_function());
        _app_sw_number = sel->app_sw_number();
        set_status(tr("Starting update"));
        arm_run(kStartDelay);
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
    _timeout_timer->start(kBootloaderTimeout);
}

void FwUpdater::_bootloader_timeout() {
    try {
        if (!_serial) return;
        if (!device || !device->is_bootloader()) set_status(tr("Activating bootloader failed"));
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
            set_status(tr("Activating bootloader failed"));
            continue;
        }
        set_status(tr("Bootloader activated, starting update"));
        // One run: a bootloader that drops off and comes back before it
        // starts moves it on, with the Device just made.
        arm_run(kReachedDelay);
    }
}

// --- the update run ------------------------------------------------------------------

void FwUpdater::_do_update() {
    // One update, one run: none beside a run under way, and none once the
    // bootloader took this attempt's image. Either run reports its own end.
    if (_running || _applied) return;
    _running = true;
    const auto done = qScopeGuard([this] { _running = false; });
    try {
        do_update();
    } catch (const std::exception& e) {
        report_failure(e);
    }
}

void FwUpdater::do_update() {
    QString refused;
    std::optional<Archive> checked =
        checked_archive(_fw_archive, _app_sw_number, Echo::Always, refused);
    if (!checked) {
        set_status(refused);
        return;
    }
    Archive& archive = *checked;
    // No bootloader to send to (the connection to it was dropped): the
    // sensor stays in its bootloader.
    const std::shared_ptr<vornconfig::Device> dev = device;
    const auto proto =
        dev ? std::dynamic_pointer_cast<vornlib::StmBlProtocol>(dev->protocol) : nullptr;
    if (!proto) {
        set_status(QStringLiteral(
            "update not started: no connection to the bootloader, close and try again"));
        return;
    }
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
            set_status(trtext::fill(text, {QString::fromStdString(e.what())}));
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
                 // Applied: this attempt runs no more.
                 _serial.reset();
                 _applied = true;
                 proto->simple_cmd(vornlib::BlCmd::Leave, {vornlib::BlStatus::Ok_Wait});
             });
    }
    if (ok) set_status(tr("bootloader operation successful"));
}
