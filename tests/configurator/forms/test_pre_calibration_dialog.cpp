// The pre-calibration notice: its form against the design table, the notice
// text with the channel list, its Markdown rendering and its German text.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>
#include <QTimer>
#include <QVBoxLayout>

#include "configurator/pre_calibration_dialog.h"
#include "tests/configurator/forms/form_table.h"
#include "ui_pre_calibration_dialog.h"

using formtest::FormRow;
using formtest::Place;
using formtest::v;

namespace {

// Checks the notice at two levels. The bare generated form is set up on a plain dialog and
// compared with a table of expected widgets, and the finished dialog is built with channel lists
// and its label compared with a template text. That label text then goes through render(), which
// parses it with QTextDocument and sorts the result into bold runs, italic runs, list items and
// plain paragraphs. The tests share only constants and helpers without state, and each builds its
// own dialog, so their order does not matter.
const char* const kNotice =
    "**Calibration can not be performed if a channel configuration is active.**\n"
    "\n"
    "Currently the configuration is active on channel **{}**. Perform the following\n"
    "steps to deactivate the configuration. The entered values will not get lost,\n"
    "but a possible conversion function may be recalculated as the calibration\n"
    "will change the value.\n"
    "\n"
    "1. Make sure the *Active* checkbox is clear for each channel\n"
    "2. Write down the configuration by pressing the *Write* button\n"
    "3. Read back the configuration by pressing the *Read* button\n"
    "\n"
    "After that, you should be able to perform the calibration.";

// The label's text as Qt renders Markdown: the runs with the given weight or
// style, in document order.
struct Rendered {
    // One entry per run of equal formatting, not per word: a whole bold sentence is a single
    // entry.
    QStringList bold;
    QStringList italic;
    // List items are only counted. Their text stays out of `paragraphs`, but their italic and bold
    // runs are still collected.
    int list_items = 0;
    QStringList paragraphs;
};

Rendered render(const QString& markdown) {
    QTextDocument doc;
    doc.setMarkdown(markdown);
    Rendered r;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (b.textList())
            ++r.list_items;
        else
            r.paragraphs << b.text();
        // A fragment is a stretch of characters with one format, so a paragraph with a bold number
        // in it yields three: before, the number, after.
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            // The two checks are independent: a run that is both bold and italic lands in both
            // lists.
            if (f.charFormat().fontWeight() >= QFont::Bold) r.bold << f.text();
            if (f.charFormat().fontItalic()) r.italic << f.text();
        }
    }
    return r;
}

TEST(PreCalibrationDialogForm, BuildsAsDesignedAndCloseRejects) {
    QDialog d;
    Ui_PreCalibrationDialog ui;
    ui.setupUi(&d);
    EXPECT_EQ(d.objectName(), "PreCalibrationDialog");
    EXPECT_EQ(d.size(), QSize(500, 300));
    EXPECT_EQ(d.windowTitle(), "");
    // Both widgets have the dialog as their parent, although the layout places them: a Qt layout
    // arranges widgets but never owns them as a parent.
    const FormRow rows[] = {
        {ui.verticalLayout, "verticalLayout", "QVBoxLayout", "PreCalibrationDialog", Place::on()},
        {ui.label,
         "label",
         "QLabel",
         "PreCalibrationDialog",
         Place::box("verticalLayout", 0),
         {{"@pointSize", 10},
          {"alignment", v(Qt::Alignment(Qt::AlignJustify | Qt::AlignVCenter))},
          {"wordWrap", true},
          {"textFormat", v(Qt::AutoText)},
          {"text", ""}}},
        {ui.buttonBox,
         "buttonBox",
         "QDialogButtonBox",
         "PreCalibrationDialog",
         Place::box("verticalLayout", 1),
         {{"orientation", v(Qt::Horizontal)},
          {"standardButtons", v(QDialogButtonBox::StandardButtons(QDialogButtonBox::Close))}}},
    };
    formtest::check_form(&d, rows);
    // The table covers positions 0 and 1; the count catches a further item in the layout that no
    // row names.
    EXPECT_EQ(ui.verticalLayout->count(), 2);

    bool hidden = false;
    // Close carries the reject role in a QDialogButtonBox, which is why the dialog's result is
    // Rejected.
    EXPECT_EQ(formtest::press(d, ui.buttonBox, QDialogButtonBox::Close, &hidden),
              QDialog::Rejected);
    EXPECT_TRUE(hidden);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_EQ((formtest::name_after_setup<Ui_PreCalibrationDialog, QDialog>("mine")), "mine");
}

struct ListRow {
    const char* name;
    // Deliberately not sorted in some rows: the notice must keep the caller's order, so {4, 2}
    // reads "4,2" and not "2,4".
    std::vector<int> channels;
    const char* shown;
};

class PreCalibrationChannels : public ::testing::TestWithParam<ListRow> {};

TEST_P(PreCalibrationChannels, NoticeNamesTheChannelsAsGiven) {
    QWidget parent;
    PreCalibrationDialog d(&parent, GetParam().channels);
    EXPECT_EQ(d.parent(), &parent);
    EXPECT_EQ(d.windowTitle(), "Kiv VornConfigurator - Calibration");
    EXPECT_FALSE(d.windowIcon().isNull());
    // The form alone says AutoText, as the form test shows, so the dialog itself has to switch the
    // label to Markdown.
    EXPECT_EQ(d.ui->label->textFormat(), Qt::MarkdownText);
    const QString text = d.ui->label->text();
    // The template holds one {} between asterisks, so for {12, 1, 16} the line reads "channel
    // **12,1,16**."
    EXPECT_EQ(text, QString::fromUtf8(kNotice).replace("{}", GetParam().shown));
    EXPECT_FALSE(text.endsWith('\n'));
    EXPECT_EQ(text.count('\n'), 11);  // twelve lines

    const Rendered r = render(text);
    // Stops here on a wrong count, since the next lines index into the list.
    ASSERT_EQ(r.bold.size(), 2) << r.bold.join('|').toStdString();
    EXPECT_EQ(r.bold[0], "Calibration can not be performed if a channel configuration is active.");
    EXPECT_EQ(r.bold[1], GetParam().shown);
    EXPECT_EQ(r.italic, QStringList({"Active", "Write", "Read"}));
    EXPECT_EQ(r.list_items, 3);
    ASSERT_EQ(r.paragraphs.size(), 3);
    // The source breaks this paragraph over four lines; Markdown joins them into one block, so its
    // first and last words are found in the same entry.
    EXPECT_TRUE(r.paragraphs[1].startsWith("Currently the configuration is active on channel "));
    EXPECT_TRUE(r.paragraphs[1].endsWith("will change the value."));
    EXPECT_EQ(r.paragraphs[2], "After that, you should be able to perform the calibration.");
}

INSTANTIATE_TEST_SUITE_P(Table, PreCalibrationChannels,
                         ::testing::Values(ListRow{"OneAndThree", {1, 3}, "1,3"},
                                           ListRow{"Two", {2}, "2"},
                                           ListRow{"FourThenTwoUnsorted", {4, 2}, "4,2"},
                                           ListRow{"TwoDigits", {12, 1, 16}, "12,1,16"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PreCalibrationDialog, GermanTitleAndNoticeWithTheList) {
    // Declared before the dialog, so German is in place while the constructor builds its texts,
    // and it outlives the dialog.
    formtest::German de;
    PreCalibrationDialog d(nullptr, {4, 2});
    EXPECT_EQ(d.windowTitle(), "Kiv VornConfigurator - Kalibration");
    const QString text = d.ui->label->text();
    EXPECT_TRUE(text.startsWith(QString::fromUtf8(
        "**Eine Kalibration ist nicht möglich, solange eine Kanalkonfiguration aktiv ist.**")))
        << text.toStdString();
    EXPECT_FALSE(text.contains("{}"));
    const Rendered r = render(text);
    ASSERT_EQ(r.bold.size(), 2);
    EXPECT_EQ(r.bold[1], "4,2");
    EXPECT_EQ(r.italic, QStringList({"Aktiviert", "Schreiben", "Lesen"}));
}

TEST(PreCalibrationDialog, ExecEndsWithClose) {
    PreCalibrationDialog d(nullptr, {1});
    // exec() blocks in its own event loop, so the click has to be queued beforehand; the zero
    // timer fires once that loop runs.
    QTimer::singleShot(0, &d, [&d] {
        QTest::mouseClick(d.ui->buttonBox->button(QDialogButtonBox::Close), Qt::LeftButton);
    });
    EXPECT_EQ(d.exec(), QDialog::Rejected);
}

}  // namespace
