/*
 * Turns one form into a reusable prompt that does not block. Each prompt() rewires the OK signal
 * to a new continuation, so the dialog can serve different requests in turn. The entered text
 * stays in the form's field until it is handed over and then emptied.
 */
#include "configurator/password_dialog.h"

#include <QDialogButtonBox>
#include <QIcon>
#include <QLineEdit>
#include <QtGlobal>
#include <exception>

#include "configurator/resources.h"
#include "ui_password.h"

PasswordDialog::PasswordDialog() : QDialog(nullptr), ui(std::make_unique<Ui_Password>()) {
    ui->setupUi(this);
    setWindowIcon(app_icon());
}

PasswordDialog::~PasswordDialog() = default;

QDialogButtonBox* PasswordDialog::button() const {
    return ui->buttonBox;
}

QString PasswordDialog::text() const {
    return ui->label->text();
}

void PasswordDialog::setText(const QString& text) {
    ui->label->setText(text);
}

QString PasswordDialog::password() const {
    return ui->password->text();
}

void PasswordDialog::clear() {
    ui->password->clear();
}

void PasswordDialog::prompt(const QString& text, const QObject* context,
                            std::function<void(const QString&)> continuation,
                            std::function<void(const QString&)> on_error) {
    setText(text);
    // Receivers left from an earlier prompt would otherwise run their old continuation along with
    // the new one.
    QObject::disconnect(button(), &QDialogButtonBox::accepted, nullptr, nullptr);
    // Connected first because Qt calls slots in connection order: the dialog is already hidden
    // when the continuation runs.
    connect(button(), &QDialogButtonBox::accepted, this, &QWidget::hide);
    connect(button(), &QDialogButtonBox::accepted, context ? context : this,
            [this, continuation = std::move(continuation), on_error = std::move(on_error)] {
                const QString entered = password();
                QString error;
                try {
                    continuation(entered);
                } catch (const std::exception& e) {
                    // Exceptions must not leave a slot through Qt's event loop, so both handlers
                    // turn them into text.
                    error = QString::fromUtf8(e.what());
                } catch (...) {
                    error = QStringLiteral("unknown error");
                }
                // Emptied whatever the continuation did, so a password never
                // lingers in the field after it was used.
                clear();
                // Null means that nothing was thrown; an exception with an empty what() gives an
                // empty but non-null string and is still reported.
                if (!error.isNull()) {
                    if (on_error)
                        on_error(error);
                    else
                        qWarning("password prompt: %s", qUtf8Printable(error));
                }
            });
    show();
}
