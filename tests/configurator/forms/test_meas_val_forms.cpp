// The value window's two forms against their design tables, and their texts
// in English and German.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "configurator/measvaldialog.h"
#include "configurator/scaledlabel.h"
#include "tests/configurator/forms/form_table.h"
#include "ui_ui_meas_val.h"
#include "ui_ui_meas_val_dialog.h"

using formtest::FormRow;
using formtest::Place;
using formtest::policy;
using formtest::v;
using QSP = QSizePolicy;

namespace {

// Builds two generated forms on plain widgets and compares the result with expected rows, then
// builds the window class that puts its own title over one of them. In the table tests setupUi
// runs first, the rows then take the pointers it filled in, and check_form walks the finished tree
// against them. Separate assertions cover what the rows leave out, such as item counts and the
// parent of a nested layout. The tests share no widgets, so each can run alone.
TEST(MeasValDialogForm, BuildsAsDesigned) {
    QDialog d;
    Ui_MeasValDialog ui;
    ui.setupUi(&d);
    EXPECT_EQ(d.objectName(), "MeasValDialog");
    EXPECT_EQ(d.size(), QSize(500, 500));
    EXPECT_EQ(d.windowTitle(), "Measurement Value(s)");
    // The rows copy pointers out of ui, so the table must come after setupUi. The expected text
    // follows from two other entries: %v in the format "%vs" stands for the current value, so 24
    // reads "24s".
    const FormRow rows[] = {
        {ui.verticalLayout, "verticalLayout", "QVBoxLayout", "MeasValDialog", Place::on()},
        {ui.layoutValues, "layoutValues", "QVBoxLayout", "", Place::box("verticalLayout", 0)},
        {ui.progressBar,
         "progressBar",
         "QProgressBar",
         "MeasValDialog",
         Place::box("verticalLayout", 1),
         {{"minimum", 0},
          {"maximum", 100},
          {"value", 24},
          {"textVisible", true},
          {"invertedAppearance", false},
          {"format", "%vs"},
          {"text", "24s"}}},
        {ui.buttonBox,
         "buttonBox",
         "QDialogButtonBox",
         "MeasValDialog",
         Place::box("verticalLayout", 2),
         {{"orientation", v(Qt::Horizontal)},
          {"standardButtons", v(QDialogButtonBox::StandardButtons(QDialogButtonBox::Close))}}},
    };
    formtest::check_form(&d, rows);
    // The count would catch an extra item in the layout that no row mentions.
    EXPECT_EQ(ui.verticalLayout->count(), 3);
    EXPECT_EQ(ui.layoutValues->count(), 0);
    // A nested layout is a child of the layout that holds it, not of the dialog.
    EXPECT_EQ(ui.layoutValues->parent(), ui.verticalLayout);
}

TEST(MeasValForms, KeepAGivenNameAndCloseRejects) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((formtest::name_after_setup<Ui_MeasValDialog, QDialog>("mine")), "mine");
    EXPECT_EQ((formtest::name_after_setup<Ui_MeasVal, QWidget>("mine")), "mine");
    QDialog d;
    Ui_MeasValDialog ui;
    ui.setupUi(&d);
    bool accepted = false, hidden = false;
    QObject::connect(&d, &QDialog::accepted, [&] { accepted = true; });
    // Rejected is 0, which is also a dialog's result before it has been closed, so the code alone
    // proves little. The hidden flag shows that the press really closed the dialog.
    EXPECT_EQ(formtest::press(d, ui.buttonBox, QDialogButtonBox::Close, &hidden),
              QDialog::Rejected);
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(accepted);
}

TEST(MeasValForm, BuildsAsDesigned) {
    QWidget w;
    Ui_MeasVal ui;
    ui.setupUi(&w);
    EXPECT_EQ(w.objectName(), "MeasVal");
    EXPECT_EQ(w.size(), QSize(839, 394));
    EXPECT_EQ(w.windowTitle(), "Form");
    // The label's Maximum height policy stops it growing past its size hint, which leaves the
    // spare height to value. With Ignored in both directions, a long value text does not push the
    // layout wider.
    const FormRow rows[] = {
        {ui.verticalLayout,
         "verticalLayout",
         "QVBoxLayout",
         "MeasVal",
         Place::on(),
         {{"@margins", v(QMargins(0, 0, 0, 0))}}},
        {ui.label,
         "label",
         "QLabel",
         "MeasVal",
         Place::box("verticalLayout", 0),
         {{"sizePolicy", policy(QSP::Preferred, QSP::Maximum)},
          {"@pointSize", 12},
          {"textFormat", v(Qt::AutoText)},
          {"alignment", v(Qt::Alignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter))},
          {"text", "TextLabel"}}},
        {ui.value,
         "value",
         "ScaledLabel",
         "MeasVal",
         Place::box("verticalLayout", 1),
         {{"sizePolicy", policy(QSP::Ignored, QSP::Ignored)},
          {"@families", QStringList({"Monospace"})},
          {"@pointSize", 20},
          {"@bold", true},
          {"frameShape", v(QFrame::NoFrame)},
          {"textFormat", v(Qt::PlainText)},
          {"alignment", v(Qt::Alignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter))},
          {"textInteractionFlags",
           v(Qt::TextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard |
                                      Qt::TextSelectableByMouse))},
          {"text", "TextLabel"}}},
    };
    formtest::check_form(&w, rows);
    EXPECT_EQ(ui.verticalLayout->count(), 2);
    // The label's own family and weight are not set.
    EXPECT_FALSE(ui.label->font().bold());
    // Comparing with a default QFont keeps the check independent of the fonts on the machine.
    EXPECT_EQ(ui.label->font().families(), QFont().families());
}

TEST(MeasValForms, GermanWhereTheCatalogueTranslates) {
    // Must exist before setupUi, which looks up the texts as it runs.
    formtest::German de;
    QDialog d;
    Ui_MeasValDialog ui;
    ui.setupUi(&d);
    EXPECT_EQ(d.windowTitle(), "Messwert(e)");
    // The %v placeholder has to survive translation, or the bar would no longer show its value.
    EXPECT_EQ(ui.progressBar->format(), "%vs");
    QWidget w;
    Ui_MeasVal tile;
    tile.setupUi(&w);
    EXPECT_EQ(w.windowTitle(), "Form");
    EXPECT_EQ(tile.label->text(), "TextLabel");
    EXPECT_EQ(tile.value->text(), "TextLabel");
    // Declared before window so that it is destroyed after it; a parent deletes the children it
    // still has, and window lives on the stack.
    QWidget parent;
    MeasValDialog window(&parent);
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Kiv VornConfigurator - Sensorwert(e)"));
}

TEST(MeasValForms, WindowReplacesTheFormTitle) {
    QWidget parent;
    MeasValDialog window(&parent);
    EXPECT_EQ(window.windowTitle(), "Kiv VornConfigurator - Sensor Value(s)");
    EXPECT_EQ(window.objectName(), "MeasValDialog");
    EXPECT_FALSE(window.isVisible());
    // Construction alone starts neither timer, though the progress interval of 20 ms is already
    // set.
    EXPECT_FALSE(window.progress_timer().isActive());
    EXPECT_FALSE(window.value_timer().isActive());
    EXPECT_EQ(window.progress_timer().interval(), 20);
    EXPECT_TRUE(window.val_widgets().empty());
    EXPECT_EQ(window.reader(), nullptr);
}

}  // namespace
