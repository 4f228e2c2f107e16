// The password prompt shared by every window that asks for a sensor password.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>

class QDialogButtonBox;
class Ui_Password;

// A non-modal top-level dialog with a prompt line, a masked entry and OK and
// Cancel. A window makes one and reuses it for every prompt; it knows nothing
// of sensors or hashing. Cancel, Escape and the close button only hide it and
// keep what was typed; emptying the entry is the caller's decision.
class PasswordDialog : public QDialog {
    Q_OBJECT
  public:
    PasswordDialog();
    ~PasswordDialog() override;

    QDialogButtonBox* button() const;
    QString text() const;
    void setText(const QString& text);
    QString password() const;
    void clear();

    // One prompt: sets the prompt text, drops every receiver of the button
    // box's accepted signal (the form's own connection to accept included),
    // connects hide and then the continuation, and shows the dialog without
    // blocking. On OK the dialog hides, then `continuation` runs once with the
    // entered text (possibly empty) and the entry is emptied. The continuation
    // is bound to `context`: once that object is gone it never runs. A newer
    // prompt replaces the continuation of one still open. An exception thrown
    // by the continuation is caught and its text handed to `on_error` (the
    // window's status line, say); without one it is logged as a Qt warning.
    void prompt(const QString& text, const QObject* context,
                std::function<void(const QString&)> continuation,
                std::function<void(const QString&)> on_error = {});

    std::unique_ptr<Ui_Password> ui;
};
