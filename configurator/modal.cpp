/*
 * Runs each modal step through an installed hook or, without one, through the dialog's own nested
 * event loop. The dialog can be destroyed while that loop runs, so a QPointer taken before exec()
 * decides afterwards whether the result counts. A vanished dialog is treated like a refusal.
 */
#include "configurator/modal.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <utility>

namespace vornconfig::modal {

namespace {

Hooks& hooks() {
    static Hooks h;
    return h;
}

}  // namespace

Hooks setHooks(Hooks h) {
    return std::exchange(hooks(), std::move(h));
}

std::optional<QString> selectFile(QFileDialog& dialog) {
    if (hooks().file) return hooks().file(dialog);
    QPointer<QFileDialog> guard(&dialog);
    const int result = dialog.exec();
    // The guard is tested before the dialog is used again: selectedFiles() on a destroyed dialog
    // would read freed memory.
    if (!guard || result != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return files.front();
}

int exec(QDialog& dialog) {
    if (hooks().exec) return hooks().exec(dialog);
    QPointer<QDialog> guard(&dialog);
    const int result = dialog.exec();
    return guard ? result : int(QDialog::Rejected);
}

bool ask(QWidget* parent, const QString& title, const QString& text) {
    if (hooks().ask) return hooks().ask(parent, title, text);
    auto* box = new QMessageBox(QMessageBox::Question, title, text,
                                QMessageBox::Yes | QMessageBox::No, parent);
    const DialogGuard guard{box};
    box->setDefaultButton(QMessageBox::No);
    const int result = box->exec();
    // The result is worked out before the guard's destructor deletes the box.
    return guard.dialog && result == QMessageBox::Yes;
}

}  // namespace vornconfig::modal
