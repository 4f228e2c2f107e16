/*
 * Checks the help dialog at three levels: the rule that shortens a version number, the bare form
 * that Ui_Help builds, and the finished window in English and in German. The window tests take the
 * expected version from the same function the rule test pins down, so apart from the release check
 * they survive a version change. Contents are read straight from ui->textEdit, and closing and
 * typing are simulated with QTest. Widgets need a running QApplication, so one must exist before
 * these tests start.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTranslator>
#include <QVBoxLayout>

#include "configurator/help.h"
#include "configurator/version.h"
#include "ui_help.h"

namespace {

TEST(HelpVersion, DisplayRule) {
    // A third part of 0 is dropped and any other is kept: "2.0.0" gives "2.0", while "2.1.3" stays
    // whole. Only one ".0" goes, so "0.0.0" gives "0.0" and not "0", and a two-part "2.1" passes
    // unchanged.
    EXPECT_EQ(Help::_get_version("2.0.0"), "2.0");
    EXPECT_EQ(Help::_get_version("2.1.3"), "2.1.3");
    EXPECT_EQ(Help::_get_version("2.1.0"), "2.1");
    EXPECT_EQ(Help::_get_version("0.0.0"), "0.0");
    EXPECT_EQ(Help::_get_version("2.1"), "2.1");
    EXPECT_EQ(Help::_get_version(), Help::_get_version(version::VERSION));
}

// This release is 2.0.0, which the help text shows as 2.0.
TEST(HelpVersion, ThisBuildIs200) {
    EXPECT_EQ(version::VERSION, "2.0.0");
    Help h;
    // The newline in the pattern matters: without it an unshortened "2.0.0" would also match, as
    // it begins with "2.0".
    EXPECT_TRUE(h.ui->textEdit->toPlainText().contains("2021-2024 Kiv, Version: 2.0\n"))
        << h.ui->textEdit->toPlainText().toStdString();
}

TEST(HelpForm, BuildsAsDesigned) {
    QDialog d;
    Ui_Help ui;
    ui.setupUi(&d);
    EXPECT_EQ(d.objectName(), "Help");
    EXPECT_EQ(d.size(), QSize(500, 400));
    EXPECT_EQ(d.windowTitle(), "Dialog");
    auto* layout = qobject_cast<QVBoxLayout*>(d.layout());
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->objectName(), "verticalLayout");
    // ASSERT rather than EXPECT, because itemAt() returns null past the end and the next lines
    // dereference it.
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(layout->itemAt(0)->widget(), ui.textEdit);
    EXPECT_EQ(layout->itemAt(1)->widget(), ui.buttonBox);
    EXPECT_TRUE(ui.textEdit->isReadOnly());
    EXPECT_TRUE(ui.textEdit->toPlainText().isEmpty());
    EXPECT_EQ(ui.buttonBox->standardButtons(), QDialogButtonBox::Close);
    // setupUi() names the dialog only if it has no name yet, so a name set by the caller
    // beforehand survives.
    QDialog named;
    named.setObjectName("mine");
    Ui_Help ui2;
    ui2.setupUi(&named);
    EXPECT_EQ(named.objectName(), "mine");
}

TEST(Help, EnglishTitleAndText) {
    Help h;
    EXPECT_EQ(h.parent(), nullptr);
    EXPECT_EQ(h.windowTitle(), "Kiv VornConfigurator - Help");
    EXPECT_FALSE(h.windowIcon().isNull());
    const QString text = h.ui->textEdit->toPlainText();
    EXPECT_TRUE(text.contains("Vorn-Configurator"));
    EXPECT_TRUE(text.contains("2021-2024 Kiv, Version: " + Help::_get_version()))
        << text.toStdString();
    EXPECT_TRUE(text.contains(
        "This tool lets you configure the following properties of your Vorn-Sensor:"));
    EXPECT_TRUE(text.contains(QString::fromUtf8("ƒᵪ = a×x + b")));
    // A leftover "{}" would mean the version was never put into its place in the text.
    EXPECT_FALSE(text.contains("{}"));
    // Given as Markdown: the heading is a heading, not "# ..." text.
    EXPECT_FALSE(text.contains("# Vorn"));
    EXPECT_TRUE(h.ui->textEdit->toMarkdown().contains("# Vorn-Configurator"));
}

TEST(Help, GermanUnderSwissLocale) {
    QTranslator t;
    // With an empty file name and prefix, Qt looks in the directory for files named after the
    // locale alone and falls back from de_CH to plain de. A Swiss user thus gets German without a
    // separate Swiss file.
    ASSERT_TRUE(t.load(QLocale("de_CH"), QString(), QString(), ":/i18n/"));
    // The translator has to be installed before Help is constructed, since the dialog takes its
    // texts then. It is removed before the checks so that later tests see English again; the
    // German text read below is what construction left in the widgets.
    QCoreApplication::installTranslator(&t);
    Help h;
    QCoreApplication::removeTranslator(&t);
    EXPECT_EQ(h.windowTitle(), "Kiv VornConfigurator - Hilfe");
    const QString text = h.ui->textEdit->toPlainText();
    EXPECT_TRUE(text.contains("Mit diesem Werkzeug")) << text.toStdString();
    EXPECT_TRUE(text.contains("2021-2024 Kiv, Version: " + Help::_get_version()));
    EXPECT_FALSE(text.contains("{}"));
}

TEST(Help, CloseRejectsAndHides) {
    Help h;
    h.show();
    QTest::mouseClick(h.ui->buttonBox->button(QDialogButtonBox::Close), Qt::LeftButton);
    EXPECT_FALSE(h.isVisible());
    EXPECT_EQ(h.result(), QDialog::Rejected);
    h.show();
    // Escape goes to the dialog itself and takes QDialog's built-in reject path, separate from the
    // button tested above.
    QTest::keyClick(&h, Qt::Key_Escape);
    EXPECT_FALSE(h.isVisible());
}

TEST(Help, ViewIsReadOnly) {
    Help h;
    h.show();
    const QString before = h.ui->textEdit->toPlainText();
    h.ui->textEdit->setFocus();
    QTest::keyClicks(h.ui->textEdit, "typed");
    // Backspace is tried as well as typing, since a view could refuse new text and still allow
    // deletion.
    QTest::keyClick(h.ui->textEdit, Qt::Key_Backspace);
    EXPECT_EQ(h.ui->textEdit->toPlainText(), before);
}

TEST(Help, ShowingTwiceKeepsOneDialog) {
    Help h;
    h.show();
    const QString text = h.ui->textEdit->toPlainText();
    h.show();
    int n = 0;
    // Hidden dialogs are skipped, so only windows on screen count towards the expected one.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<Help*>(w) && w->isVisible()) ++n;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(h.ui->textEdit->toPlainText(), text);
}

}  // namespace
