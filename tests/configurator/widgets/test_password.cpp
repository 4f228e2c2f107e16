/*
 * Tests the password dialog as a form and as a reusable, non-modal prompt. A prompt sets the text,
 * shows the dialog and stores a continuation bound to an owner object; OK then hides the dialog,
 * runs the continuation with the typed text and clears the field, in that order. Cancel and Escape
 * only hide it. The cases after the basic one vary a single condition each, such as an empty
 * entry, a replaced prompt, a deleted owner, a nested prompt or a throwing continuation.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <stdexcept>

#include "configurator/password_dialog.h"
#include "ui_password.h"

namespace {

QPushButton* ok(PasswordDialog& d) {
    return d.button()->button(QDialogButtonBox::Ok);
}
QPushButton* cancel(PasswordDialog& d) {
    return d.button()->button(QDialogButtonBox::Cancel);
}

// Counts hidden dialogs too, so a prompt that created an extra dialog without showing it would
// still be noticed.
int password_dialogs() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<PasswordDialog*>(w)) ++n;
    return n;
}

TEST(PasswordForm, BuildsAsDesigned) {
    PasswordDialog d;
    EXPECT_EQ(d.objectName(), "Password");
    EXPECT_EQ(d.size(), QSize(400, 97));
    EXPECT_EQ(d.windowTitle(), "Password");
    EXPECT_EQ(d.parent(), nullptr);
    EXPECT_FALSE(d.windowIcon().isNull());
    auto* layout = qobject_cast<QVBoxLayout*>(d.layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->objectName(), "verticalLayout");
    // The count must hold before itemAt() is used, as a missing item would be a null pointer.
    ASSERT_EQ(layout->count(), 3);
    EXPECT_EQ(layout->itemAt(0)->widget(), d.ui->label);
    EXPECT_EQ(layout->itemAt(1)->widget(), d.ui->password);
    EXPECT_EQ(layout->itemAt(2)->widget(), d.ui->buttonBox);
    EXPECT_EQ(d.ui->label->objectName(), "label");
    EXPECT_EQ(d.ui->password->objectName(), "password");
    EXPECT_EQ(d.ui->buttonBox->objectName(), "buttonBox");
    EXPECT_EQ(d.ui->password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(d.ui->password->placeholderText(), "Password");
    EXPECT_EQ(d.ui->buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(d.ui->buttonBox->orientation(), Qt::Horizontal);
    EXPECT_EQ(d.text(), "Enter password");
    EXPECT_EQ(d.password(), "");
}

TEST(PasswordForm, KeepsAGivenObjectName) {
    // A plain QDialog is used here because PasswordDialog runs setupUi() itself, leaving no chance
    // to set a name first.
    QDialog d;
    d.setObjectName("mine");
    Ui_Password ui;
    ui.setupUi(&d);
    EXPECT_EQ(d.objectName(), "mine");
    QDialog unnamed;
    Ui_Password ui2;
    ui2.setupUi(&unnamed);
    EXPECT_EQ(unnamed.objectName(), "Password");
}

// Without a prompt, OK is still wired to the form's own accept and sets the result code. The first
// call of prompt() takes that wiring away, as the prompt tests below show.
TEST(PasswordForm, OkAcceptsUntilAPromptRebindsIt) {
    PasswordDialog d;
    d.show();
    QTest::mouseClick(ok(d), Qt::LeftButton);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_FALSE(d.isVisible());
}

TEST(PasswordDialog, ClearKeepsThePrompt) {
    PasswordDialog d;
    d.setText("Enter the password to unlock the current configuration");
    QTest::keyClicks(d.ui->password, "secret");
    EXPECT_EQ(d.password(), "secret");
    // clear() empties only the entry; the prompt text stays until setText() or a new prompt
    // replaces it.
    d.clear();
    EXPECT_EQ(d.password(), "");
    EXPECT_EQ(d.text(), "Enter the password to unlock the current configuration");
}

TEST(PasswordDialog, PasswordIsExactlyAsTyped) {
    PasswordDialog d;
    // The spaces at both ends guard against trimming, which would silently change the password.
    QTest::keyClicks(d.ui->password, " a b ");
    EXPECT_EQ(d.password(), " a b ");
    EXPECT_NE(d.ui->password->displayText(), " a b ") << "typed text shown in clear";
}

TEST(PasswordPrompt, OkHidesThenRunsOnceThenClears) {
    PasswordDialog d;
    QObject owner;
    QStringList runs;
    // Starts as true so that the check below also fails if the continuation never runs.
    bool visible_in_continuation = true;
    QString field_in_continuation;
    d.prompt("Enter a password to protect the new configuration", &owner, [&](const QString& pw) {
        runs << pw;
        visible_in_continuation = d.isVisible();
        field_in_continuation = d.password();
    });
    EXPECT_TRUE(d.isVisible());
    EXPECT_FALSE(d.isModal());
    EXPECT_EQ(d.text(), "Enter a password to protect the new configuration");
    QTest::keyClicks(d.ui->password, "n3w");
    QTest::mouseClick(ok(d), Qt::LeftButton);
    EXPECT_EQ(runs, QStringList{"n3w"});
    EXPECT_FALSE(visible_in_continuation) << "dialog must be hidden before the continuation runs";
    // The field still holds the entry while the continuation runs and is emptied only after it
    // returns.
    EXPECT_EQ(field_in_continuation, "n3w");
    EXPECT_EQ(d.password(), "");
    EXPECT_FALSE(d.isVisible());
    // The form's accept is gone: OK no longer sets the result code.
    EXPECT_NE(d.result(), QDialog::Accepted);
}

TEST(PasswordPrompt, EmptyEntryRunsWithEmptyText) {
    PasswordDialog d;
    QObject owner;
    QStringList runs;
    d.prompt("p", &owner, [&](const QString& pw) { runs << pw; });
    QTest::mouseClick(ok(d), Qt::LeftButton);
    // An empty entry is not filtered out: the continuation runs once and has to deal with the
    // empty text itself. ASSERT protects the index on the next line.
    ASSERT_EQ(runs.size(), 1);
    EXPECT_TRUE(runs[0].isEmpty());
}

TEST(PasswordPrompt, SecondPromptReplacesTheFirst) {
    PasswordDialog d;
    QObject owner;
    int first = 0, second = 0;
    // The count is taken relative to a starting value because it includes d and any other password
    // dialog still alive.
    const int before = password_dialogs();
    d.prompt("first", &owner, [&](const QString&) { ++first; });
    d.prompt("second", &owner, [&](const QString&) { ++second; });
    EXPECT_EQ(password_dialogs(), before);
    EXPECT_EQ(d.text(), "second");
    QTest::mouseClick(ok(d), Qt::LeftButton);
    // If the second prompt merely added its handler to the first, one click would run both and
    // first would be 1.
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(d.isVisible());
}

TEST(PasswordPrompt, ReturnPressesOk) {
    PasswordDialog d;
    QObject owner;
    QStringList runs;
    d.prompt("p", &owner, [&](const QString& pw) { runs << pw; });
    d.activateWindow();
    d.ui->password->setFocus();
    QTest::keyClicks(d.ui->password, "abc");
    // The line edit lets Return pass on to the dialog, which clicks its default button, so the key
    // takes the same path as a mouse click on OK.
    QTest::keyClick(d.ui->password, Qt::Key_Return);
    EXPECT_EQ(runs, QStringList{"abc"});
    EXPECT_FALSE(d.isVisible());
}

TEST(PasswordPrompt, CancelAndEscapeRunNothingAndKeepTheText) {
    PasswordDialog d;
    QObject owner;
    int runs = 0;
    d.prompt("p", &owner, [&](const QString&) { ++runs; });
    QTest::keyClicks(d.ui->password, "typed");
    QTest::mouseClick(cancel(d), Qt::LeftButton);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.result(), QDialog::Rejected);
    // Cancelling does not clear the field, unlike OK. The text is still there when the dialog is
    // shown again, so a caller that wants an empty field has to call clear().
    EXPECT_EQ(d.password(), "typed");

    d.show();
    EXPECT_EQ(d.password(), "typed");
    EXPECT_EQ(d.ui->password->echoMode(), QLineEdit::Password);
    QTest::keyClick(d.ui->password, Qt::Key_Escape);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(d.password(), "typed");
    EXPECT_EQ(runs, 0);
}

TEST(PasswordPrompt, IsNonModal) {
    PasswordDialog d;
    QObject owner;
    QWidget other;
    // A second visible window is needed to show that the prompt does not block the rest of the
    // application.
    other.show();
    d.prompt("p", &owner, [](const QString&) {});
    EXPECT_EQ(d.windowModality(), Qt::NonModal);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(other.isEnabled());
}

TEST(PasswordPrompt, GoneContextRunsNothing) {
    PasswordDialog d;
    auto owner = std::make_unique<QObject>();
    int runs = 0;
    d.prompt("p", owner.get(), [&](const QString&) { ++runs; });
    // The continuation is tied to the owner's lifetime, so once the owner is gone OK must not run
    // it. The dialog still has to hide, which means that hiding cannot depend on the owner.
    owner.reset();
    QTest::mouseClick(ok(d), Qt::LeftButton);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(d.isVisible());
}

TEST(PasswordPrompt, ContinuationMayPromptAgain) {
    // A refused password asks again from inside the continuation; the entry of
    // the new prompt is empty when the user sees it.
    PasswordDialog d;
    QObject owner;
    QStringList seen;
    d.prompt("new password", &owner, [&](const QString& pw) {
        seen << pw;
        // This call replaces the continuation while the first one is still running. Hiding before
        // the continuation keeps the new prompt on screen, and clearing after it removes the "N"
        // that is still in the field.
        d.prompt("current password", &owner, [&](const QString& pw2) { seen << "again:" + pw2; });
    });
    QTest::keyClicks(d.ui->password, "N");
    QTest::mouseClick(ok(d), Qt::LeftButton);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.text(), "current password");
    EXPECT_EQ(d.password(), "");
    QTest::keyClicks(d.ui->password, "C");
    QTest::mouseClick(ok(d), Qt::LeftButton);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(seen, (QStringList{"N", "again:C"}));
    EXPECT_FALSE(d.isVisible());
}

TEST(PasswordPrompt, ExceptionIsCaughtAndReported) {
    PasswordDialog d;
    QObject owner;
    QString reported;
    // The last argument receives the exception's text. The exception has to be caught inside the
    // click handler, since Qt does not support exceptions passing through its signal and event
    // delivery. The entry is cleared on this path too.
    d.prompt(
        "p", &owner, [](const QString&) { throw std::runtime_error("no answer from sensor"); },
        [&](const QString& e) { reported = e; });
    QTest::keyClicks(d.ui->password, "pw");
    QTest::mouseClick(ok(d), Qt::LeftButton);
    EXPECT_EQ(reported, "no answer from sensor");
    EXPECT_EQ(d.password(), "");
}

}  // namespace
