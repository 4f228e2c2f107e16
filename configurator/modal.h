// The calibration window's modal steps behind one seam: file dialogs, the
// measured-value reader dialogs and questions. The program runs them with
// QDialog::exec; tests install hooks that answer at once (a chosen path, an
// accepted dialog) and may drop the window meanwhile, as an unplugged sensor
// does.
//
// A modal step can outlive its window: the main window drops the calibration
// window when its sensor goes, also while one of its dialogs runs. Make each
// dialog on the heap with its window (or tab) as parent and a DialogGuard,
// hold a QPointer to the window, and return at once after the step when that
// pointer is null.
//
// GUI thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

namespace vornconfig::modal {

struct Hooks {
    /// Shows a file dialog; the first selected file, or none when rejected.
    std::function<std::optional<QString>(QFileDialog&)> file;
    /// Runs any other dialog modally; its result code.
    std::function<int(QDialog&)> exec;
    /// Asks a yes/no question; true for yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> ask;
};

/// Deletes a dialog made on the heap for one modal step when the step's
/// scope ends, unless its parent took it along meanwhile.
struct DialogGuard {
    QPointer<QDialog> dialog;
    ~DialogGuard() { delete dialog.data(); }
};

/// Installs `hooks` (empty members: the default for that step) and returns
/// the hooks in force before.
Hooks setHooks(Hooks hooks);

/// The first selected file of `dialog` once it was accepted; none when it
/// was rejected or destroyed while it ran.
std::optional<QString> selectFile(QFileDialog& dialog);
/// QDialog::exec, or the hook; Rejected when the dialog was destroyed while
/// it ran.
int exec(QDialog& dialog);
/// A Yes/No question box (No by default); true for Yes.
bool ask(QWidget* parent, const QString& title, const QString& text);

}  // namespace vornconfig::modal
