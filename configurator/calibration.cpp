// The calibration window: construction, reading and showing the record,
// writing it, keys and signatures, and the calibration-data file.
#include "configurator/calibration.h"

#include <QAction>
#include <QCheckBox>
#include <QDate>
#include <QDateEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QHideEvent>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabWidget>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <exception>

#include "configurator/calibration_data.h"
#include "configurator/file_io.h"
#include "configurator/helper.h"
#include "configurator/modal.h"
#include "configurator/password_dialog.h"
#include "configurator/resources.h"
#include "configurator/trtext.h"
#include "ui_calibration.h"

using vornlib::Bytes;
using vornlib::DeviceCalibrationConfig_1;

namespace vornconfig {

// Shows one sensor's calibration record in a form and brings it back to the sensor or into a file.
// A read and an import both end in _read_or_import(), which fills the form from the record the
// Device holds; a write copies the form into that same record and has the Device send it. The
// flags _recordShown, _writing and _written decide together whether Write is enabled. The two keys
// serve signing and verifying, over the same message layout. Methods that open a dialog check
// afterwards that the window still exists, as it may be gone by then.
QString _docLocation() {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

}  // namespace vornconfig

namespace {

constexpr int kStatusMs = 5000;

QString qtext(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// Lowest byte first: 123456 (0x0001E240) becomes 40 E2 01 00. _sign() and verify() both put these
// four bytes before the record's bytes, so a change of order here makes existing signatures fail.
Bytes serial_le(std::uint32_t serial) {
    return {static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8),
            static_cast<std::uint8_t>(serial >> 16), static_cast<std::uint8_t>(serial >> 24)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

Calibration::Calibration(std::shared_ptr<vornconfig::Device> d, const vornconfig::SensorTree& s,
                         vornconfig::Device::LogFunction log)
    : QWidget(nullptr),
      ui(std::make_unique<Ui_Calibration>()),
      _log(std::move(log)),
      device(std::move(d)),
      vorn_sensors(&s),
      _sensor(device->identity()) {
    ui->setupUi(this);
    setWindowIcon(app_icon());
    setWindowTitle(tr("Kiv VornConfigurator - Calibration"));
    // Qt leaves this window out when it decides whether the last window has closed: the program
    // neither ends with it nor runs on because of it.
    setAttribute(Qt::WA_QuitOnClose, false);

    // An unknown channel count gives no tabs at all, and _cc stays empty.
    const int channels = device->nb_of_channels().value_or(0);
    for (int n = 1; n <= channels; ++n) {
        // Channels count from 1. Qt's parent owns the tab; _cc holds a plain pointer to it, which
        // _read_or_import() has to replace when it swaps a tab.
        auto* tab = new CalibChannelConfig(n, this);
        ui->tabWidget->addTab(tab, tabTitle(n));
        _cc[n] = tab;
    }

    connect(ui->but_read, &QPushButton::clicked, this, [this] { _read(); });
    connect(ui->but_write, &QPushButton::clicked, this, [this] { _write(); });
    connect(ui->but_export, &QPushButton::clicked, this, [this] { _export(); });
    connect(ui->but_import, &QPushButton::clicked, this, [this] { _import(); });
    // textChanged also comes from setPlainText(), so a description brought by a read or an import
    // passes the same limit as typed text.
    connect(ui->te_description, &QPlainTextEdit::textChanged, this, &Calibration::_validateDesc);

    _statusbar = new QStatusBar(this);
    _statusbar->setObjectName(QStringLiteral("statusbar"));
    ui->vl_main->addWidget(_statusbar);
    // Rich text, because the verdict in _updateSignStatus() carries font tags. As a permanent
    // widget it stays visible while temporary messages come and go.
    _signStatus = new QLabel(QString(), this);
    _signStatus->setObjectName(QStringLiteral("signStatus"));
    _signStatus->setTextFormat(Qt::RichText);
    _statusbar->addPermanentWidget(_signStatus, 0);

    _keyMenu = new QMenu(this);
    struct Entry {
        QString text;
        const char* key;
        bool enabled;
    };
    // The names in the second column tie three places together: _signAction() compares them, and
    // _updateSignStatus() looks two of them up with at(), which throws for a name that is missing.
    // Saving and forgetting start disabled, as no key is held yet.
    const Entry entries[] = {
        {tr("Load public key"), "load-public", true},
        {tr("Save public key"), "save-public", false},
        {tr("Load private key"), "load-private", true},
        {tr("Generate key-pair"), "gen-key", true},
        {tr("Forget keys"), "forget-keys", false},
    };
    for (const Entry& e : entries) {
        auto* action = new QAction(e.text, this);
        const QString key = QString::fromLatin1(e.key);
        _signActions[key] = action;
        // The lambda takes its own copy of key, since the loop variable is gone when the action is
        // triggered.
        connect(action, &QAction::triggered, this, [this, key] { _signAction(key); });
        action->setEnabled(e.enabled);
        _keyMenu->addAction(action);
    }
    ui->tb_signKeys->setMenu(_keyMenu);
    ui->tb_signKeys->setIcon(QIcon(QStringLiteral(":/signature.svg")));

    _password_dialog = std::make_unique<PasswordDialog>();
    // Nothing to write before a read (or an import) has brought a record.
    _updateWriteButton();

    // The first read runs from the event loop, once the main window has
    // shown this window.
    QTimer::singleShot(0, this, [this] { _read(); });
}

// Defined here, where Ui_Calibration is a complete type, as unique_ptr needs it to delete the
// object.
Calibration::~Calibration() = default;

// Gives "Ch 3 - None" both when the Device has no name for channel 3 and when asking for it
// throws. The name is put in last, so a percent sign in it is not taken for a placeholder.
QString Calibration::tabTitle(int n) const {
    std::optional<std::string> name;
    try {
        name = device->channel_name(n);
    } catch (const std::exception&) {
        // No capability record: no name either.
    }
    return QStringLiteral("Ch %1 - %2")
        .arg(n)
        .arg(name ? QString::fromStdString(*name) : QStringLiteral("None"));
}

// The sensor that the form's content belongs to. While a record is shown that is the one the
// record came from, which can differ from the one the window was opened for; before that it is
// _sensor. The channel count for filling a record and the serial number for signing and exporting
// come from here.
vornconfig::SensorIdentity Calibration::shownSensor() const {
    return _recordShown ? device->calibration_config_from() : _sensor;
}

// Titles are set through indexOf(), so the tab's position is looked up instead of being derived
// from the channel number.
void Calibration::update_tabs() {
    for (const auto& [n, tab] : _cc)
        ui->tabWidget->setTabText(ui->tabWidget->indexOf(tab), tabTitle(n));
}

// The description's signal is connected before the status bar is made; the test covers a message
// that comes in between.
void Calibration::showStatus(const QString& text, int ms) {
    if (_statusbar) _statusbar->showMessage(text, ms);
}

// An empty result means that the reason is already in the status bar, so callers just return.
std::optional<QByteArray> Calibration::readFile(const QString& path) {
    QString error;
    std::optional<QByteArray> bytes = vornconfig::read_file(path, error);
    if (!bytes) showStatus(error);
    return bytes;
}

// Returns true on success; on failure it has shown the reason itself. owner_only is what keeps a
// private key's file from being readable by others.
bool Calibration::saveFile(const QString& path, const std::string& bytes, bool owner_only) {
    const std::optional<QString> error = vornconfig::save_file(
        path, QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
        owner_only ? vornconfig::FileAccess::OwnerOnly : vornconfig::FileAccess::Usual);
    if (error) showStatus(*error);
    return !error;
}

void Calibration::hideEvent(QHideEvent* event) {
    // Every hide, minimising included (a spontaneous hide of a window that
    // stays visible); the window system's late word on a window hidden
    // already tells nothing new.
    if (!event->spontaneous() || isVisible()) emit closed();
    QWidget::hideEvent(event);
}

// ---------------------------------------------------------------------------
// The description limit
// ---------------------------------------------------------------------------

void Calibration::_validateDesc() {
    if (_inValidateDesc) return;  // our own removals change the text again
    _inValidateDesc = true;
    bool cut = false;
    // The limit counts UTF-8 bytes and not characters: an "é" takes two of them.
    const auto limit = static_cast<qsizetype>(DeviceCalibrationConfig_1::MaxDescriptionLength);
    // The first pass cuts just before the cursor, where text was typed or pasted last. If too
    // little stands there, the second cuts the rest at the end: with 10 bytes too many in plain
    // ASCII and the cursor at position 3, the first pass removes 3 and the second 7.
    for (int pass = 0; pass < 2; ++pass) {
        const QString text = ui->te_description->toPlainText();
        const qsizetype excess = text.toUtf8().size() - limit;
        if (excess <= 0) break;
        QTextCursor cursor = ui->te_description->textCursor();
        cursor.clearSelection();
        // With the cursor at the start nothing precedes it: cut at the end.
        if (cursor.position() == 0 || pass == 1) cursor.movePosition(QTextCursor::End);
        const int end = cursor.position();
        // Whole characters just before the cursor, as few as make it fit.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
        // Boundaries of whole graphemes, so that neither a surrogate pair nor a letter with its
        // combining accents is split.
        finder.setPosition(end);
        qsizetype removed = 0;
        int start = end;
        while (removed < excess) {
            const qsizetype prev = finder.toPreviousBoundary();
            if (prev < 0) break;
            // Positions are UTF-16 units, while the excess is in bytes, so each piece is converted
            // before it is counted. With one byte too many and an "é" before the cursor, both its
            // bytes go and the text ends one below the limit.
            removed += text.mid(prev, start - prev).toUtf8().size();
            start = static_cast<int>(prev);
        }
        // Nothing could be selected, so a further pass would not help either.
        if (start == end) break;
        // The first call drops the anchor at the end and the second drags the position back to
        // start, which selects the piece to remove.
        cursor.setPosition(end);
        cursor.setPosition(start, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
        // textCursor() handed out a copy, so the visible caret moves to the cut only with this
        // call.
        ui->te_description->setTextCursor(cursor);
        cut = true;
    }
    _inValidateDesc = false;
    if (cut)
        showStatus(trtext::fill(tr("Maximum length of description ({} bytes) reached"),
                                {QString::number(limit)}));
}

// ---------------------------------------------------------------------------
// Reading and showing
// ---------------------------------------------------------------------------

void Calibration::_read() {
    // The inner try sorts out failures of the read itself, which leave the form and the flags as
    // they were. The outer one catches what goes wrong while the record is shown; by then
    // _read_or_import() has cleared _recordShown, so a half-filled form cannot be written.
    try {
        std::shared_ptr<vornlib::DeviceConfig> record;
        try {
            record = device->cmd_read_calibration_config();
        } catch (const vornconfig::SensorChangedError& e) {
            // Another sensor behind the same port: its record would show
            // under this one's tabs and serial. The window keeps what it
            // shows; the main window's Read identifies the new sensor.
            showStatus(trtext::with_reason(
                tr("Error reading calibration config"),
                qtext(e) + QStringLiteral("; close this window to read the new sensor")));
            return;
        } catch (const std::exception& e) {
            // No answer, or none that makes a record: the sensor's record is
            // unknown, so the window keeps what it shows, and so does the
            // Device. An empty record comes only from a sensor that answers
            // that it holds none.
            showStatus(trtext::with_reason(tr("Error reading calibration config"), qtext(e)));
            return;
        }
        if (!record) {
            // The fields keep their text, but it no longer stands for a record of the sensor, so
            // Write is disabled.
            _recordShown = false;
            _updateWriteButton();
            showStatus(tr("Error reading calibration config"));
            return;
        }
        // Both the C++ type and the id that the record reports must fit. A null result of the cast
        // covers records of another type.
        const auto cal = std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(record);
        if (!cal || record->identification() != vornlib::DeviceConfigId::CalibrationConfig_1) {
            // The Device now holds that record: nothing the window could fill.
            _recordShown = false;
            _updateWriteButton();
            showStatus(tr("Unknown calibration config"));
            return;
        }
        _read_or_import(*cal);
    } catch (const std::exception& e) {
        showStatus(qtext(e));
    }
}

// Ends in one of three displays: no verdict without a key or without a non-empty signature of type
// 1, otherwise verified or a verification error. The serial number comes from the Device and not
// from shownSensor(), because _read_or_import() calls this with _recordShown already false, when
// shownSensor() would answer with the sensor the window was opened for.
void Calibration::verify(const DeviceCalibrationConfig_1& c) {
    if (!_verification_key) {
        _updateSignStatus();
        return;
    }
    const auto [signature, signed_bytes] = c.signature_verification();
    if (signature.typ != 1 || signature.value.empty()) {
        _updateSignStatus();
        return;
    }
    // The serial number of the sensor the record came from.
    Bytes message = serial_le(device->calibration_config_from().serial_nb);
    // Serial number first, then the signed bytes, exactly as _sign() builds its message. The
    // serial number ties a signature to one sensor: the same record on another one does not
    // verify.
    message.insert(message.end(), signed_bytes.begin(), signed_bytes.end());
    _updateSignStatus(_verification_key->verify(signature.value, message));
}

// Common end of a read and an import. The Device must already hold c, since verify() asks it where
// the record came from. If a step throws, Write stays disabled because _recordShown is set again
// only at the end.
void Calibration::_read_or_import(const DeviceCalibrationConfig_1& c, bool /*is_import*/) {
    // Until the record is shown whole, the window holds no record to write.
    _recordShown = false;
    _updateWriteButton();
    verify(c);
    ui->le_calibrator->setText(QString::fromStdString(c.calibrator));
    // The validity's calendar date in UTC; the write stores that date at
    // 00:00:00 UTC, so a date read and written again stays the same in every
    // time zone.
    const vornlib::DateTime v = c.validity.has_zone() ? c.validity.to_utc() : c.validity;
    // A validity of 23:30 in a zone two hours behind UTC is 01:30 UTC of the next day, so the next
    // day is shown.
    ui->de_validUntil->setDate(QDate(v.year(), v.month(), v.day()));
    ui->te_description->setPlainText(QString::fromStdString(c.description));
    ui->le_sensorName->setText(QString::fromStdString(c.name));

    // tab is a reference to the map's own pointer, so assigning to it below changes _cc.
    for (auto& [n, tab] : _cc) {
        const auto it = c.channel_data.find(n);
        if (it != c.channel_data.end()) {
            tab->set_channel_config(it->second);
            continue;
        }
        // No record for this channel: a fresh, reset tab in its place.
        const int current = ui->tabWidget->currentIndex();
        const int pos = ui->tabWidget->indexOf(tab);
        // removeTab() takes the page out of the tab widget without deleting it; the old page is
        // deleted further down.
        ui->tabWidget->removeTab(pos);
        auto* fresh = new CalibChannelConfig(n, this);
        fresh->clear(true);
        ui->tabWidget->insertTab(pos, fresh, tabTitle(n));
        ui->tabWidget->setCurrentIndex(current);
        // Deletes the old tab at the end of this pass, after _cc has been pointed to the fresh
        // one, so the map is not left with a dangling pointer.
        std::unique_ptr<CalibChannelConfig> old(tab);
        tab = fresh;
    }
    _recordShown = true;
    // A new record in the form makes Write available again after a successful write.
    _written = false;
    _updateWriteButton();
    // A message still on display is kept, for instance the one about a description cut while it
    // was being filled in above.
    if (_statusbar->currentMessage().isEmpty())
        showStatus(tr("Reading configuration succeeded"), 2500);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

void Calibration::_fill_in(DeviceCalibrationConfig_1& c,
                           std::optional<vornlib::DateTime> change_date) {
    // _write() passes the held record's date when it only compares, because the current time would
    // make two otherwise equal records differ.
    c.change_date = change_date ? *change_date : vornlib::DateTime::now_utc();
    c.calibrator = ui->le_calibrator->text().toStdString();
    c.description = ui->te_description->toPlainText().toStdString();
    c.name = ui->le_sensorName->text().toStdString();
    const QDate date = ui->de_validUntil->date();
    c.validity = vornlib::DateTime::from_parts(date.year(), date.month(), date.day());
    // Goes by the sensor the record belongs to. A channel without a tab is passed over, and
    // whatever c holds for it stays.
    const int channels = shownSensor().nb_of_channels.value_or(0);
    for (int n = 1; n <= channels; ++n) {
        const auto it = _cc.find(n);
        if (it != _cc.end()) c.channel_data.insert_or_assign(n, it->second->get_channel_config());
    }
}

void Calibration::writeResult(const QString& text, const QString& color) {
    showStatus(text);
    // Also in the main window's log: an unplug closes this window, and its
    // status bar with it, right after the write.
    if (_log) _log(QStringLiteral("calibration:") + text, color);
}

// Also the callback for a password prompt that ends without a password. Clearing both boxes means
// that the next Write neither asks for a new password nor signs unless the user ticks them again.
void Calibration::writeFailed(const QString& text) {
    writeResult(text, QStringLiteral("red"));
    ui->cb_protect->setChecked(false);
    ui->cb_sign->setChecked(false);
}

// The one place that decides about the button, so it has to be called after a change of these
// flags. After a successful write _recordShown is still true, but _written keeps the button off
// until a record is shown anew.
void Calibration::_updateWriteButton() {
    ui->but_write->setEnabled(_recordShown && !_writing && !_written);
}

// Runs once per attempt and is entered again by the password prompts. A click passes no passwords;
// the protect prompt comes back with a new one, the unlock prompt with the old one and whatever
// new one was given before.
void Calibration::_write(std::optional<QString> old_password, std::optional<QString> new_password) {
    auto on_error = [this](const QString& text) { writeFailed(text); };
    try {
        // With either password present the question has been asked already, so a retry goes past
        // this and does not prompt in a circle.
        if (!old_password && !new_password && ui->cb_protect->isChecked()) {
            _password_dialog->prompt(
                tr("Enter a password to protect the new configuration"), this,
                [this](const QString& typed) { _write(std::nullopt, typed); }, on_error);
            return;
        }
        const std::shared_ptr<vornlib::DeviceConfig> held = device->calibration_config();
        const auto current = std::dynamic_pointer_cast<DeviceCalibrationConfig_1>(held);
        // A held record of another type is refused here; no held record at all falls through to
        // the next test.
        if (held && !current) {
            showStatus(tr("Unknown calibration config"));
            return;
        }
        if (!current || !_recordShown) {
            // What the window shows came from no read: storing it could wipe
            // the sensor's record.
            showStatus(QStringLiteral(
                "Nothing written: no calibration record was read from the sensor; press Read"));
            return;
        }
        // Also a second click queued during the write finds Write disabled.
        _writing = true;
        _updateWriteButton();
        // Runs on each way out, exceptions included. writeOutcome() is called within its lifetime,
        // so this last update already takes _written into account.
        const auto done = qScopeGuard([this] {
            _writing = false;
            _updateWriteButton();
        });
        // Gives an empty signature, so that two packed records can be compared by content alone.
        const DeviceCalibrationConfig_1::SignatureGenerator comparison = [](const Bytes&) {
            return DeviceCalibrationConfig_1::Signature();
        };
        // A signed record that the window shows unchanged is written as held,
        // so its signature stays valid.
        bool keep = false;
        // An unsigned record has no signature to preserve, and with the sign box ticked a new one
        // is wanted, so in both cases keep stays false.
        if (current->signature.typ != 0 && !ui->cb_sign->isChecked()) {
            // Packing with the comparison signer can leave the empty signature in the Device's own
            // record. The real one is put back on both the normal and the exception path, or the
            // record would go out without it.
            const DeviceCalibrationConfig_1::Signature signature = current->signature;
            Bytes held_bytes;
            try {
                held_bytes = current->pack(comparison);
            } catch (...) {
                current->signature = signature;
                throw;
            }
            current->signature = signature;
            DeviceCalibrationConfig_1 shown;
            // With the same change date the bytes differ just where the form does. If only the
            // name was edited, they are unequal, keep stays false, and the record is written with
            // a new date and without its old signature.
            _fill_in(shown, current->change_date);
            keep = shown.pack(comparison) == held_bytes;
        }
        vornlib::WriteResult result;
        if (keep) {
            // No signer for this write. scope looks idle but has to live until the command below
            // has returned.
            auto scope = current->signature_generator(nullptr);
            result = device->cmd_write_calibration_config(old_password, new_password);
        } else {
            // The write command takes no record: it sends the one the Device holds, and current
            // points to it, so the form is copied into that object.
            _fill_in(*current);
            DeviceCalibrationConfig_1::SignatureGenerator signer;
            // Without a tick signer stays empty and the record goes out unsigned. With a tick
            // _sign() runs during the write; if it throws, the handler below reports the write as
            // failed.
            if (ui->cb_sign->isChecked()) signer = [this](const Bytes& d) { return _sign(d); };
            auto scope = current->signature_generator(signer);
            result = device->cmd_write_calibration_config(old_password, new_password);
        }
        writeOutcome(result, new_password);
    } catch (const std::exception& e) {
        writeFailed(tr("Writing configuration failed") + QStringLiteral(": ") + qtext(e));
    }
}

void Calibration::writeOutcome(vornlib::WriteResult result,
                               const std::optional<QString>& new_password) {
    // Written and Failed end the attempt, while WrongPassword starts another one through the
    // prompt, as often as the user types a wrong password.
    switch (result) {
        case vornlib::WriteResult::WrongPassword:
            showStatus(tr("Wrong password to unlock current configuration"));
            _password_dialog->prompt(
                tr("Enter the password to unlock the current configuration"), this,
                [this, new_password](const QString& typed) { _write(typed, new_password); },
                [this](const QString& text) { writeFailed(text); });
            // Returns before the boxes are cleared, so the sign box is still ticked when the retry
            // reads it.
            return;
        case vornlib::WriteResult::Written:
            // As in the main window: Write waits for the next read, so a
            // double click writes once.
            _written = true;
            writeResult(tr("Writing configuration succeeded"), QStringLiteral("green"));
            break;
        case vornlib::WriteResult::Failed:
            writeFailed(trtext::with_reason(tr("Writing configuration failed"),
                                            QString::fromStdString(device->write_failure())));
            return;
    }
    ui->cb_protect->setChecked(false);
    ui->cb_sign->setChecked(false);
}

// ---------------------------------------------------------------------------
// Keys and signatures
// ---------------------------------------------------------------------------

DeviceCalibrationConfig_1::Signature Calibration::_sign(const Bytes& d) const {
    // The sign box is enabled just while a private key is held; this covers the remaining cases,
    // and the callers turn the exception into a message.
    if (!_signing_key) throw std::runtime_error("no private key loaded");
    // Has to give the same serial number that verify() will ask for when the record is read back.
    // During a write a record is shown, so both come from the Device's origin of the record.
    Bytes message = serial_le(shownSensor().serial_nb);
    message.insert(message.end(), d.begin(), d.end());
    // 1 is the type that verify() accepts; another value would leave the record without a verdict.
    return DeviceCalibrationConfig_1::Signature(1, _signing_key->sign(message));
}

// Called without an argument it drops an earlier verdict, as after a change of keys; a new verdict
// comes with the next read or import.
void Calibration::_updateSignStatus(std::optional<bool> verified) {
    const bool priv = _signing_key.has_value();
    _signActions.at(QStringLiteral("save-public"))->setEnabled(priv);
    ui->cb_sign->setEnabled(priv);
    // Disabling a checkbox does not untick it, and _write() looks at the tick.
    if (!priv) ui->cb_sign->setChecked(false);
    _signActions.at(QStringLiteral("forget-keys"))
        ->setEnabled(priv || _verification_key.has_value());
    QString text;
    if (priv)
        text += tr(" / Private+Public key loaded");
    else if (_verification_key)
        text += tr(" / Public key loaded");
    // An empty optional equals neither true nor false, so without a check no verdict is added.
    if (verified == true)
        text += tr(" / <font color=green>Configuration: <b>verified</b></font>");
    else if (verified == false)
        text += tr(" / <font color=red>Configuration: <b>verification error</b></font>");
    // Each part starts with a separator of three characters, and the first one is cut off: " /
    // Public key loaded" is shown as "Public key loaded". Translations have to keep those three
    // characters. Empty text stays empty.
    _signStatus->setText(text.mid(3));
}

void Calibration::loadKey(KeyKind kind) {
    QPointer<Calibration> self(this);
    const bool priv = kind == KeyKind::Private;
    auto* dialog = new QFileDialog(
        this, priv ? tr("Load private key") : tr("Load public key"), vornconfig::_docLocation(),
        priv ? QStringLiteral("Private key (*.pem)") : QStringLiteral("Public key (*.pem)"));
    const vornconfig::modal::DialogGuard guard{dialog};
    dialog->setWindowIcon(app_icon());
    const std::optional<QString> path = vornconfig::modal::selectFile(*dialog);
    // self comes first: if the window was destroyed while the dialog ran, no member may be
    // touched. Without a path the user cancelled.
    if (!self || !path) return;
    const std::optional<QByteArray> bytes = readFile(*path);
    if (!bytes) return;
    const std::string text = bytes->toStdString();
    try {
        if (!vornlib::is_valid_utf8(text))
            throw vornconfig::ed25519::KeyError("the file is no UTF-8 text");
        if (priv) {
            // Parsed into a local first, so a bad file leaves the held keys as they were. The
            // public half is derived before the key is moved from.
            vornconfig::ed25519::PrivateKey key = vornconfig::ed25519::PrivateKey::from_pem(text);
            _verification_key = key.public_key();
            _signing_key = std::move(key);
            showStatus(tr("Private key loaded successfully"));
        } else {
            _verification_key = vornconfig::ed25519::PublicKey::from_pem(text);
            showStatus(tr("Public key loaded successfully"));
        }
    } catch (const vornconfig::ed25519::KeyError& e) {
        showStatus(tr("Error loading key from file: ") + qtext(e));
    }
}

// The key of the given kind must be held, as it is dereferenced unchecked. alive tells the caller
// whether the window outlived the dialogs; when it is false, the caller must not touch members. A
// path without the outcome Saved or Failed means that the user declined to replace a file.
Calibration::SavedKey Calibration::saveKey(KeyKind kind, const QString& start_dir, bool& alive) {
    QPointer<Calibration> self(this);
    const bool priv = kind == KeyKind::Private;
    const QString caption = priv ? tr("Save private key") : tr("Save public key");
    auto* dialog = new QFileDialog(this, caption, start_dir);
    const vornconfig::modal::DialogGuard guard{dialog};
    dialog->setWindowIcon(app_icon());
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(priv ? QStringLiteral("Private key (*.pem)")
                               : QStringLiteral("Public key (*.pem)"));
    SavedKey out;
    out.path = vornconfig::modal::selectFile(*dialog);
    alive = !self.isNull();
    if (!alive || !out.path) return out;
    // A reference, so the suffix added below also reaches the caller's path.
    QString& path = *out.path;
    // The comparison is case-sensitive: "key.PEM" becomes "key.PEM.pem".
    const bool appended = !path.endsWith(QStringLiteral(".pem"), Qt::CaseSensitive);
    if (appended) path += QStringLiteral(".pem");
    // The dialog asked about the name as chosen, not about the longer one.
    if (appended && QFileInfo::exists(path)) {
        const bool replace =
            vornconfig::modal::ask(this, caption,
                                   QStringLiteral("%1 already exists.\nDo you want to replace it?")
                                       .arg(QFileInfo(path).fileName()));
        // The question ran a dialog too, so the window may have gone since the last check.
        alive = !self.isNull();
        if (!alive || !replace) return out;
    }
    // The private key owner-only; the public key is made to be handed out,
    // so its file gets the usual mode (an old file's, else the default).
    const std::string pem = priv ? _signing_key->to_pem() : _verification_key->to_pem();
    if (!saveFile(path, pem, priv)) {
        out.outcome = SavedKey::Failed;
        return out;
    }
    out.outcome = SavedKey::Saved;
    showStatus(priv ? tr("Private key saved successfully") : tr("Public key saved successfully"));
    return out;
}

// One entry for the five menu actions. Keys change inside the branches, and the buttons and the
// status text follow once at the end, also after an exception.
void Calibration::_signAction(const QString& a) {
    QPointer<Calibration> self(this);
    try {
        bool alive = true;
        if (a == QStringLiteral("load-private")) {
            loadKey(KeyKind::Private);
        } else if (a == QStringLiteral("load-public")) {
            loadKey(KeyKind::Public);
        } else if (a == QStringLiteral("save-public")) {
            if (_verification_key) saveKey(KeyKind::Public, vornconfig::_docLocation(), alive);
        } else if (a == QStringLiteral("gen-key")) {
            // The new pair replaces the held keys whatever the dialogs bring,
            // unless its private key could not be saved: a key that lives
            // only in memory would sign records that no one can sign again
            // once the program ends. Then the keys held before come back,
            // and no public key of the dropped pair is offered for saving.
            std::optional<vornconfig::ed25519::PrivateKey> previous_signing =
                std::move(_signing_key);
            std::optional<vornconfig::ed25519::PublicKey> previous_verification =
                std::move(_verification_key);
            vornconfig::ed25519::PrivateKey key = vornconfig::ed25519::PrivateKey::generate();
            // The public half is taken first, because the next line moves key away.
            _verification_key = key.public_key();
            _signing_key = std::move(key);
            const SavedKey kept = saveKey(KeyKind::Private, vornconfig::_docLocation(), alive);
            // A cancelled dialog is not a failure: the new pair then stays in memory and the
            // public key is still offered. If the window is gone, neither branch runs.
            if (alive && kept.outcome == SavedKey::Failed) {
                _signing_key = std::move(previous_signing);
                _verification_key = std::move(previous_verification);
            } else if (alive) {
                // The second dialog opens where the private key was put, or in the documents
                // folder if no file was chosen.
                const QString dir =
                    kept.path ? QFileInfo(*kept.path).path() : vornconfig::_docLocation();
                saveKey(KeyKind::Public, dir, alive);
            }
        } else if (a == QStringLiteral("forget-keys")) {
            _signing_key.reset();
            _verification_key.reset();
        }
        if (!alive || !self) return;  // the window went while a dialog ran
    } catch (const std::exception& e) {
        if (!self) return;
        showStatus(qtext(e));
    }
    if (self) _updateSignStatus();
}

// ---------------------------------------------------------------------------
// The calibration-data file
// ---------------------------------------------------------------------------

void Calibration::_export() {
    QPointer<Calibration> self(this);
    try {
        // A record of its own, so exporting does not alter the one the Device holds. It takes the
        // form as it stands, edits not yet written included, with the current time as its change
        // date.
        DeviceCalibrationConfig_1 record;
        _fill_in(record);
        std::map<int, vornconfig::calibration_data::Points> points;
        for (const auto& [n, tab] : _cc) {
            // Channels without points get no entry in the map.
            auto p = tab->get_points();
            if (!p.empty()) points[n] = std::move(p);
        }
        // Signed (or not) over its packed form now, before the dialog opens.
        if (ui->cb_sign->isChecked())
            (void)record.pack([this](const Bytes& d) { return _sign(d); });
        else
            (void)record.pack(nullptr);
        // The serial number the shown record came from, not the one of a
        // later Discover.
        const std::uint32_t serial = shownSensor().serial_nb;
        const vornconfig::calibration_data::SensorIdentity sensor{serial, device->sw_number(),
                                                                  device->version_txt()};
        const std::string text = vornconfig::calibration_data::to_text(
            vornconfig::calibration_data::make_document(record, sensor, points));

        // The suggested file name is the first of these that is not empty: the name in the form,
        // the name in the sensor tree for this software number, the Device's name, a fixed word.
        QString name = ui->le_sensorName->text();
        if (name.isEmpty() && device->sw_number()) {
            const vornconfig::SensorTree* model =
                vornconfig::getNode(*vorn_sensors, "*.firmware.number", *device->sw_number());
            // The tree's content is checked step by step, because get() throws on a value of
            // another type.
            if (model && model->is_object() && model->contains("name") &&
                (*model)["name"].is_string())
                name = QString::fromStdString((*model)["name"].get<std::string>());
        }
        if (name.isEmpty()) name = QString::fromStdString(device->name());
        if (name.isEmpty()) name = QStringLiteral("kiv-vorn");

        auto* dialog =
            new QFileDialog(this, tr("Export calibration data"), vornconfig::_docLocation());
        const vornconfig::modal::DialogGuard guard{dialog};
        dialog->setWindowIcon(app_icon());
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setNameFilter(
            trtext::fill(tr("Kiv-Vorn calibration data {}"), {QStringLiteral("(*.vcal)")}));
        dialog->setDefaultSuffix(QStringLiteral("vcal"));
        // A sensor "Tank 3" with serial number 123456 is offered as "Tank 3-SN123456", and the
        // dialog adds .vcal. The first filter in _import() finds such files by the SN part.
        dialog->selectFile(QStringLiteral("%1-SN%2").arg(name).arg(serial));
        const std::optional<QString> path = vornconfig::modal::selectFile(*dialog);
        if (!self || !path) return;

        // The whole document or nothing: a failed write leaves the old file.
        if (saveFile(*path, text)) showStatus(tr("Calibration data saved successfully"));
    } catch (const std::exception& e) {
        if (self) showStatus(qtext(e));
    }
}

void Calibration::_import() {
    QPointer<Calibration> self(this);
    try {
        auto* dialog =
            new QFileDialog(this, tr("Import calibration data"), vornconfig::_docLocation());
        const vornconfig::modal::DialogGuard guard{dialog};
        dialog->setWindowIcon(app_icon());
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        const QString data = tr("Kiv-Vorn calibration data {}");
        // The first filter narrows the list to names that end in this sensor's serial number; the
        // others let the user take a file made for another sensor.
        dialog->setNameFilters(
            {trtext::fill(data, {QStringLiteral("(*SN%1.vcal)").arg(device->serial_nb())}),
             trtext::fill(data, {QStringLiteral("(*.vcal)")}), tr("Any file (*)")});
        const std::optional<QString> path = vornconfig::modal::selectFile(*dialog);
        if (!self || !path) return;

        const std::optional<QByteArray> bytes = readFile(*path);
        if (!bytes) return;
        vornconfig::calibration_data::Imported imported;
        // A try of its own, so that the wrong document and the wrong sensor type get their own
        // messages. Each failure returns before the Device or the form is changed.
        try {
            imported = vornconfig::calibration_data::parse(
                std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())),
                device->sw_number(), device->nb_of_channels().value_or(0));
        } catch (const vornconfig::calibration_data::WrongIdError&) {
            showStatus(tr("Calibration data id in unsupported"));
            return;
        } catch (const vornconfig::calibration_data::WrongSensorTypeError&) {
            showStatus(tr("Calibration data is for another sensor type"));
            return;
        } catch (const std::exception& e) {
            showStatus(QStringLiteral("Error parsing calibration data: ") + qtext(e));
            return;
        }
        // Everything is checked: only now do the Device and the window change.
        device->calibration_config(imported.record);
        // The Device gets the record first, since verify() and a later write both go by what it
        // holds.
        _read_or_import(*imported.record, true);
        // Comes after the form is filled, because tabs may have been swapped there and _cc now has
        // the fresh ones. The file keys points by decimal text: channel 3 is found under "3".
        for (const auto& [n, tab] : _cc) {
            const auto it = imported.points.find(std::to_string(n));
            if (it != imported.points.end()) tab->set_points(it->second);
        }
    } catch (const std::exception& e) {
        if (self) showStatus(QStringLiteral("Error parsing calibration data: ") + qtext(e));
    }
}
