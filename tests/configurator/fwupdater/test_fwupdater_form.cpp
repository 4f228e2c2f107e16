// The firmware-update form on a plain dialog: widget tree, settings,
// placeholder texts, and that it binds nothing to the button box.
#include <QDialog>
#include <QLabel>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "tests/configurator/fwupdater/fwupdater_rig.h"

namespace {

// setupUi gives the dialog its object name only when it has none yet, so a name set by the owner
// beforehand survives. Each branch gets a dialog of its own.
TEST(FwUpdaterForm, NamesAnUnnamedDialogOnly) {
    QDialog unnamed;
    Ui_FwUpdater a;
    a.setupUi(&unnamed);
    EXPECT_EQ(unnamed.objectName(), "FwUpdater");
    QDialog named;
    named.setObjectName("kept");
    Ui_FwUpdater b;
    b.setupUi(&named);
    EXPECT_EQ(named.objectName(), "kept");
}

TEST(FwUpdaterForm, TreeAndSettings) {
    QDialog d;
    Ui_FwUpdater ui;
    ui.setupUi(&d);
    // The dialog is not shown in this test, so these values are the ones setupUi wrote, before a
    // layout pass on screen could change them.
    EXPECT_EQ(d.size(), QSize(400, 300));
    EXPECT_EQ(d.windowTitle(), "Dialog");
    EXPECT_EQ(ui.label->text(), "TextLabel");
    EXPECT_EQ(ui.status->text(), "TextLabel");

    ASSERT_EQ(d.layout(), ui.verticalLayout);
    // The counts are asserted, not just expected: itemAt returns null past the end, and the calls
    // below dereference its result.
    ASSERT_EQ(ui.verticalLayout->count(), 2);
    EXPECT_EQ(ui.verticalLayout->itemAt(0)->widget(), ui.widget);
    EXPECT_EQ(ui.verticalLayout->itemAt(1)->widget(), ui.buttonBox);
    ASSERT_EQ(ui.widget->layout(), ui.verticalLayout_2);
    ASSERT_EQ(ui.verticalLayout_2->count(), 3);
    EXPECT_EQ(ui.verticalLayout_2->itemAt(0)->widget(), ui.label);
    EXPECT_EQ(ui.verticalLayout_2->itemAt(1)->widget(), ui.progress);
    EXPECT_EQ(ui.verticalLayout_2->itemAt(2)->widget(), ui.status);

    EXPECT_EQ(ui.label->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    // Expanding here against Preferred on the status line is what sends spare height to the
    // heading; OnlyTheHeadingGrows checks the effect in pixels.
    EXPECT_EQ(ui.label->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    EXPECT_EQ(ui.label->sizePolicy().horizontalStretch(), 0);
    // 16777215 is Qt's own upper bound for a widget's size, so the heading has no maximum of its
    // own.
    EXPECT_EQ(ui.label->maximumSize(), QSize(16777215, 16777215));
    EXPECT_EQ(ui.label->alignment(), Qt::AlignCenter);
    EXPECT_FALSE(ui.label->wordWrap());
    EXPECT_EQ(ui.label->textFormat(), Qt::AutoText);
    EXPECT_EQ(ui.status->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);
    EXPECT_EQ(ui.status->alignment(), Qt::AlignCenter);

    EXPECT_EQ(ui.progress->value(), 0);
    EXPECT_FALSE(ui.progress->isTextVisible());
    EXPECT_EQ(ui.progress->minimum(), 0);
    EXPECT_EQ(ui.progress->maximum(), 100);

    EXPECT_EQ(ui.buttonBox->orientation(), Qt::Horizontal);
    EXPECT_EQ(ui.buttonBox->standardButtons(), QDialogButtonBox::Close | QDialogButtonBox::Ok);
    EXPECT_TRUE(ui.buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
    EXPECT_TRUE(ui.buttonBox->button(QDialogButtonBox::Close)->isEnabled());
}

TEST(FwUpdaterForm, ButtonsAreBoundToNothing) {
    QDialog d;
    Ui_FwUpdater ui;
    ui.setupUi(&d);
    d.show();
    // The box turns a click on Close into rejected and one on Ok into accepted. Both must arrive
    // while finished stays at 0, since a connection made by the form would close the dialog before
    // its owner could decide.
    QSignalSpy rejected(ui.buttonBox, &QDialogButtonBox::rejected);
    QSignalSpy accepted(ui.buttonBox, &QDialogButtonBox::accepted);
    QSignalSpy finished(&d, &QDialog::finished);
    QTest::mouseClick(ui.buttonBox->button(QDialogButtonBox::Close), Qt::LeftButton);
    QTest::mouseClick(ui.buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_EQ(rejected.count(), 1);
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_TRUE(d.isVisible());
}

TEST(FwUpdaterForm, OnlyTheHeadingGrows) {
    QDialog d;
    Ui_FwUpdater ui;
    ui.setupUi(&d);
    d.show();
    // Heights are valid only once the layout has run, so events are processed after show and again
    // after the resize. From 300 to 600 pixels the dialog gains 300, and the label must take all
    // of them.
    QApplication::processEvents();
    const int label = ui.label->height(), bar = ui.progress->height(), status = ui.status->height(),
              box = ui.buttonBox->height();
    d.resize(400, 600);
    QApplication::processEvents();
    EXPECT_EQ(ui.label->height(), label + 300);
    EXPECT_EQ(ui.progress->height(), bar);
    EXPECT_EQ(ui.status->height(), status);
    EXPECT_EQ(ui.buttonBox->height(), box);
}

}  // namespace
