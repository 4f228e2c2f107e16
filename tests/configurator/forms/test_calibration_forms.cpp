// The calibration window's three forms, each against its design table, their
// defaults right after setupUi and their texts in English and German.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QTranslator>
#include <QtCharts/QChartView>

#include "tests/configurator/forms/form_table.h"
#include "ui_calibchannelconfig.h"
#include "ui_calibration.h"
#include "ui_calibration_meas_val_reader.h"

using formtest::FormRow;
using formtest::Place;
using formtest::policy;
using formtest::v;
using QSP = QSizePolicy;

namespace {

// Expected by layouts that setupUi strips of their margins; a layout left alone takes them from
// the style. QMargins has no QVariant constructor, hence fromValue, and property_of wraps the
// margins it reads in the same way.
const QVariant kNoMargins = QVariant::fromValue(QMargins(0, 0, 0, 0));
// The roles given to Place::form, which stores them as int in `b`; check_place compares that
// number with the role the form layout reports.
constexpr auto kLabel = QFormLayout::LabelRole;
constexpr auto kField = QFormLayout::FieldRole;

QString u8(const char* s) {
    return QString::fromUtf8(s);
}

// ------------------------------------------------------------ Calibration

std::vector<FormRow> calibration_rows(Ui_Calibration& ui) {
    // The rows follow the order of creation, not the order on screen. label_4 and le_calibrator
    // sit in form row 0, yet they come after the widgets of rows 1 and 2, and check_form compares
    // the children of widget_6 in just this order. Box positions count spacers as well: in
    // horizontalLayout_2 the spacer is item 0, so but_import is item 1 and buttonBox item 5. The
    // pointers are copied out of ui, so setupUi must have run before this is called.
    return {
        {ui.vl_main,
         "vl_main",
         "QVBoxLayout",
         "Calibration",
         Place::on(),
         {{"@spacing", 0}, {"@margins", kNoMargins}}},
        {ui.widget, "widget", "QWidget", "Calibration", Place::box("vl_main", 0)},
        {ui.verticalLayout, "verticalLayout", "QVBoxLayout", "widget", Place::on()},
        {ui.widget_6,
         "widget_6",
         "QWidget",
         "widget",
         Place::box("verticalLayout", 0),
         {{"sizePolicy", policy(QSP::Preferred, QSP::Maximum)}}},
        {ui.formLayout,
         "formLayout",
         "QFormLayout",
         "widget_6",
         Place::on(),
         {{"fieldGrowthPolicy", v(QFormLayout::ExpandingFieldsGrow)}, {"@margins", kNoMargins}}},
        {ui.label_2,
         "label_2",
         "QLabel",
         "widget_6",
         Place::form("formLayout", 1, kLabel),
         {{"text", "Valid until"}}},
        {ui.de_validUntil,
         "de_validUntil",
         "QDateEdit",
         "widget_6",
         Place::form("formLayout", 1, kField),
         {{"sizePolicy", policy(QSP::MinimumExpanding, QSP::Fixed)},
          {"displayFormat", "dd.MM.yyyy"},
          {"calendarPopup", true},
          {"timeSpec", v(Qt::LocalTime)}}},
        {ui.label_3,
         "label_3",
         "QLabel",
         "widget_6",
         Place::form("formLayout", 2, kLabel),
         {{"text", "Description"}}},
        {ui.te_description,
         "te_description",
         "QPlainTextEdit",
         "widget_6",
         Place::form("formLayout", 2, kField),
         {{"sizePolicy", policy(QSP::Expanding, QSP::Expanding)},
          {"minimumSize", QSize(0, 0)},
          {"maximumSize", QSize(16777215, 80)},
          {"plainText", ""}}},
        {ui.label,
         "label",
         "QLabel",
         "widget_6",
         Place::form("formLayout", 3, kLabel),
         {{"text", "Sensor Name"}}},
        {ui.label_4,
         "label_4",
         "QLabel",
         "widget_6",
         Place::form("formLayout", 0, kLabel),
         {{"text", "Calibrator"}}},
        {ui.le_sensorName,
         "le_sensorName",
         "QLineEdit",
         "widget_6",
         Place::form("formLayout", 3, kField),
         {{"sizePolicy", policy(QSP::MinimumExpanding, QSP::Fixed)},
          {"placeholderText", ""},
          {"text", ""}}},
        {ui.le_calibrator,
         "le_calibrator",
         "QLineEdit",
         "widget_6",
         Place::form("formLayout", 0, kField),
         {{"text", ""}}},
        {ui.tabWidget,
         "tabWidget",
         "QTabWidget",
         "widget",
         Place::box("verticalLayout", 1),
         {{"count", 0}, {"currentIndex", -1}}},
        {ui.widget_4, "widget_4", "QWidget", "widget", Place::box("verticalLayout", 2)},
        {ui.horizontalLayout_3,
         "horizontalLayout_3",
         "QHBoxLayout",
         "widget_4",
         Place::on(),
         {{"@margins", kNoMargins}}},
        {ui.tb_signKeys,
         "tb_signKeys",
         "QToolButton",
         "widget_4",
         Place::box("horizontalLayout_3", 0),
         {{"popupMode", v(QToolButton::MenuButtonPopup)},
          {"toolButtonStyle", v(Qt::ToolButtonTextBesideIcon)},
          {"text", "Digital Signature"}}},
        {ui.horizontalSpacer_2,
         "horizontalSpacer_2",
         "spacer",
         "",
         Place::box("horizontalLayout_3", 1),
         {{"@sizeHint", QSize(40, 20)}, {"@policy", policy(QSP::Expanding, QSP::Minimum)}}},
        {ui.cb_sign,
         "cb_sign",
         "QCheckBox",
         "widget_4",
         Place::box("horizontalLayout_3", 2),
         {{"enabled", false}, {"checked", false}, {"text", "Sign"}}},
        {ui.cb_protect,
         "cb_protect",
         "QCheckBox",
         "widget_4",
         Place::box("horizontalLayout_3", 3),
         {{"enabled", true}, {"checked", false}, {"text", "Protect with Password"}}},
        {ui.widget_2, "widget_2", "QWidget", "widget", Place::box("verticalLayout", 3)},
        {ui.horizontalLayout_2,
         "horizontalLayout_2",
         "QHBoxLayout",
         "widget_2",
         Place::on(),
         {{"@margins", kNoMargins}}},
        {ui.horizontalSpacer,
         "horizontalSpacer",
         "spacer",
         "",
         Place::box("horizontalLayout_2", 0),
         {{"@sizeHint", QSize(40, 20)}, {"@policy", policy(QSP::Expanding, QSP::Minimum)}}},
        {ui.but_import,
         "but_import",
         "QPushButton",
         "widget_2",
         Place::box("horizontalLayout_2", 1),
         {{"text", "Import"}}},
        {ui.but_export,
         "but_export",
         "QPushButton",
         "widget_2",
         Place::box("horizontalLayout_2", 2),
         {{"text", "Export"}}},
        {ui.but_read,
         "but_read",
         "QPushButton",
         "widget_2",
         Place::box("horizontalLayout_2", 3),
         {{"text", "Read"}}},
        {ui.but_write,
         "but_write",
         "QPushButton",
         "widget_2",
         Place::box("horizontalLayout_2", 4),
         {{"text", "Write"}}},
        {ui.buttonBox,
         "buttonBox",
         "QDialogButtonBox",
         "widget_2",
         Place::box("horizontalLayout_2", 5),
         {{"sizePolicy", policy(QSP::Maximum, QSP::Fixed)},
          {"standardButtons", v(QDialogButtonBox::StandardButtons(QDialogButtonBox::Close))}}},
    };
}

// Builds the form on a bare widget and combines the row table with checks the table cannot
// express: the form widget itself, the item counts of the layouts and the state of the signature
// button. No translator is installed here, so the expected texts are the English ones.
TEST(CalibrationForm, BuildsAsDesigned) {
    QWidget w;
    Ui_Calibration ui;
    ui.setupUi(&w);
    // The widget had no name, so setupUi gives it the form's name. The rows depend on it, since
    // vl_main and widget name "Calibration" as their parent.
    EXPECT_EQ(w.objectName(), "Calibration");
    // Read before the widget is shown, so this is the size setupUi set, untouched by a window
    // manager.
    EXPECT_EQ(w.size(), QSize(1018, 852));
    EXPECT_EQ(w.windowTitle(), "Calibration");
    const auto rows = calibration_rows(ui);
    formtest::check_form(&w, rows);
    // The rows prove where each listed item sits but would not notice an extra one. The counts
    // close that gap: verticalLayout has rows for the positions 0 to 3 and so must hold 4 items,
    // horizontalLayout_2 for 0 to 5 and so 6. Whoever adds an item to the form has to change both
    // the table and the count.
    EXPECT_EQ(ui.vl_main->count(), 1);
    EXPECT_EQ(ui.verticalLayout->count(), 4);
    EXPECT_EQ(ui.formLayout->rowCount(), 4);
    EXPECT_EQ(ui.horizontalLayout_3->count(), 4);
    EXPECT_EQ(ui.horizontalLayout_2->count(), 6);
    // The button is set to show a menu arrow, but setupUi attaches neither a menu nor an icon;
    // both have to come from the code that uses the form.
    EXPECT_EQ(ui.tb_signKeys->menu(), nullptr);
    EXPECT_TRUE(ui.tb_signKeys->icon().isNull());
}

// The counterpart of the object name checks in the BuildsAsDesigned tests, which start from
// widgets without a name. Here the widget is called "mine" before setupUi runs, and that name has
// to survive.
TEST(CalibrationForms, KeepAGivenObjectName) {
    // The inner parentheses are needed: the preprocessor does not know template brackets and would
    // split the macro argument at the comma between the two types.
    EXPECT_EQ((formtest::name_after_setup<Ui_Calibration, QWidget>("mine")), "mine");
    EXPECT_EQ((formtest::name_after_setup<Ui_CalibChannelConfig, QWidget>("mine")), "mine");
    // This form is set up on a QDialog, as in its other tests, while the two above get a plain
    // QWidget.
    EXPECT_EQ((formtest::name_after_setup<Ui_CalibrationMeasValReader, QDialog>("mine")), "mine");
}

// Gives the window far more height than it needs and checks who receives the surplus. The
// description field has an expanding policy, so only its maximum height of 80 holds it back.
TEST(CalibrationForm, DescriptionNeverTallerThan80) {
    QWidget w;
    Ui_Calibration ui;
    ui.setupUi(&w);
    // Sized before it is shown, so the first layout pass already works with the height of 3000.
    w.resize(1018, 3000);
    w.show();
    // Handles pending resize and layout events, so that the heights read below are the settled
    // ones.
    QApplication::processEvents();
    EXPECT_LE(ui.te_description->height(), 80);
    // 1000 is more than the 852 the whole form is high after setupUi, so the tab widget can only
    // get there by taking up the added height.
    EXPECT_GT(ui.tabWidget->height(), 1000);  // the tab widget takes the room
}

// Goes through a real mouse click, so it covers the button's role, the signal of the button box
// and its connection to the window together. The window is a plain QWidget, which has no accept()
// or reject() to fall back on; it has to be closed.
TEST(CalibrationForm, CloseButtonClosesTheWindow) {
    QWidget w;
    Ui_Calibration ui;
    ui.setupUi(&w);
    w.show();
    // Fatal, because a window that never became visible would satisfy the last check without any
    // click.
    ASSERT_TRUE(w.isVisible());
    QAbstractButton* close = ui.buttonBox->button(QDialogButtonBox::Close);
    // button() returns null when the box has no such standard button, and mouseClick() needs a
    // widget.
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(close, Qt::LeftButton);
    // Closing must do no more than hide the widget: it lives on the stack, so deletion on close
    // would destroy it a second time at the end of the test.
    EXPECT_FALSE(w.isVisible());
}

// ------------------------------------------------------ CalibChannelConfig

std::vector<FormRow> channel_rows(Ui_CalibChannelConfig& ui) {
    // Shared by the spacer rows of this form. Expanding across and Minimum in height, they take
    // the free width of their row and push the neighbouring widgets aside.
    const QSize hint(40, 20);
    const QVariant exp_min = policy(QSP::Expanding, QSP::Minimum);
    // In creation order again, so the grid cells come unsorted: label_9 in column 3 stands before
    // label_7 in column 0. The class column matters where a prefix misleads: le_channel is a
    // QLabel, not a line edit. In horizontalLayout_3 edits and labels alternate to form a
    // polynomial, and with the placeholders it reads 0.0 + x⋅1.0 + x²⋅0.0 + x³⋅0.0, which is x
    // itself. A change of one placeholder would therefore show another polynomial for empty
    // fields.
    return {
        {ui.horizontalLayout, "horizontalLayout", "QHBoxLayout", "CalibChannelConfig", Place::on()},
        {ui.widget, "widget", "QWidget", "CalibChannelConfig", Place::box("horizontalLayout", 0)},
        {ui.verticalLayout_2, "verticalLayout_2", "QVBoxLayout", "widget", Place::on()},
        {ui.widget_2, "widget_2", "QWidget", "widget", Place::box("verticalLayout_2", 0)},
        {ui.gridLayout, "gridLayout", "QGridLayout", "widget_2", Place::on()},
        {ui.label_9,
         "label_9",
         "QLabel",
         "widget_2",
         Place::grid("gridLayout", 0, 3),
         {{"text", "Configuration"}}},
        {ui.label_7,
         "label_7",
         "QLabel",
         "widget_2",
         Place::grid("gridLayout", 0, 0),
         {{"text", "Channel"}}},
        {ui.le_unit,
         "le_unit",
         "QLineEdit",
         "widget_2",
         Place::grid("gridLayout", 3, 1),
         {{"text", ""}}},
        {ui.label_6,
         "label_6",
         "QLabel",
         "widget_2",
         Place::grid("gridLayout", 3, 0),
         {{"text", "Unit"}}},
        {ui.label_5,
         "label_5",
         "QLabel",
         "widget_2",
         Place::grid("gridLayout", 3, 3),
         {{"text", "Visual Precision"}}},
        {ui.label_3,
         "label_3",
         "QLabel",
         "widget_2",
         Place::grid("gridLayout", 1, 0),
         {{"text", "Name"}}},
        {ui.le_name,
         "le_name",
         "QLineEdit",
         "widget_2",
         Place::grid("gridLayout", 1, 1),
         {{"text", ""}}},
        {ui.le_channel,
         "le_channel",
         "QLabel",
         "widget_2",
         Place::grid("gridLayout", 0, 1),
         {{"@bold", true}, {"text", ""}}},
        {ui.label_2,
         "label_2",
         "QLabel",
         "widget_2",
         Place::grid("gridLayout", 1, 3),
         {{"text", "Short Name"}}},
        {ui.widget_10, "widget_10", "QWidget", "widget_2", Place::grid("gridLayout", 0, 4)},
        {ui.horizontalLayout_8,
         "horizontalLayout_8",
         "QHBoxLayout",
         "widget_10",
         Place::on(),
         {{"@margins", kNoMargins}}},
        {ui.horizontalSpacer_5,
         "horizontalSpacer_5",
         "spacer",
         "",
         Place::box("horizontalLayout_8", 0),
         {{"@sizeHint", hint}, {"@policy", exp_min}}},
        {ui.but_reset,
         "but_reset",
         "QPushButton",
         "widget_10",
         Place::box("horizontalLayout_8", 1),
         {{"flat", true}, {"text", ""}}},
        {ui.cb_active,
         "cb_active",
         "QCheckBox",
         "widget_10",
         Place::box("horizontalLayout_8", 2),
         {{"layoutDirection", v(Qt::RightToLeft)}, {"checked", false}, {"text", "Active"}}},
        {ui.le_shortName,
         "le_shortName",
         "QLineEdit",
         "widget_2",
         Place::grid("gridLayout", 1, 4),
         {{"text", ""}}},
        {ui.widget_5, "widget_5", "QWidget", "widget_2", Place::grid("gridLayout", 3, 4)},
        {ui.horizontalLayout_5,
         "horizontalLayout_5",
         "QHBoxLayout",
         "widget_5",
         Place::on(),
         {{"@margins", kNoMargins}}},
        {ui.horizontalSpacer,
         "horizontalSpacer",
         "spacer",
         "",
         Place::box("horizontalLayout_5", 0),
         {{"@sizeHint", hint}, {"@policy", exp_min}}},
        {ui.cb_disp_mode,
         "cb_disp_mode",
         "QComboBox",
         "widget_5",
         Place::box("horizontalLayout_5", 1),
         {{"count", 0}}},
        {ui.sp_disp_digits,
         "sp_disp_digits",
         "QSpinBox",
         "widget_5",
         Place::box("horizontalLayout_5", 2),
         {{"minimum", 0}, {"maximum", 99}, {"value", 0}}},
        {ui.widget_4, "widget_4", "QWidget", "widget", Place::box("verticalLayout_2", 1)},
        {ui.horizontalLayout_2, "horizontalLayout_2", "QHBoxLayout", "widget_4", Place::on()},
        {ui.gb_pointCalib,
         "gb_pointCalib",
         "QGroupBox",
         "widget_4",
         Place::box("horizontalLayout_2", 0),
         {{"sizePolicy", policy(QSP::Maximum, QSP::Preferred)},
          {"layoutDirection", v(Qt::LeftToRight)},
          {"checkable", true},
          {"checked", false},
          {"title", "Points"}}},
        {ui.verticalLayout, "verticalLayout", "QVBoxLayout", "gb_pointCalib", Place::on()},
        {ui.table_calibPoints,
         "table_calibPoints",
         "QTableWidget",
         "gb_pointCalib",
         Place::box("verticalLayout", 0),
         {{"sizePolicy", policy(QSP::Expanding, QSP::Expanding)},
          {"columnCount", 2},
          {"rowCount", 2},
          {"showGrid", true},
          {"@headerVisible", true},
          {"@headerSectionSize", 122},
          {"@header0", "Measured Value"},
          {"@header1", "Expected Value"}}},
        {ui.widget_7,
         "widget_7",
         "QWidget",
         "gb_pointCalib",
         Place::box("verticalLayout", 1),
         {{"sizePolicy", policy(QSP::Expanding, QSP::Preferred)}}},
        {ui.horizontalLayout_4,
         "horizontalLayout_4",
         "QHBoxLayout",
         "widget_7",
         Place::on(),
         {{"@margins", kNoMargins}}},
        {ui.but_load,
         "but_load",
         "QPushButton",
         "widget_7",
         Place::box("horizontalLayout_4", 0),
         {{"flat", true}, {"text", ""}}},
        {ui.but_read,
         "but_read",
         "QPushButton",
         "widget_7",
         Place::box("horizontalLayout_4", 1),
         {{"flat", true}, {"text", ""}}},
        {ui.horizontalSpacer_2,
         "horizontalSpacer_2",
         "spacer",
         "",
         Place::box("horizontalLayout_4", 2),
         {{"@sizeHint", hint}, {"@policy", exp_min}}},
        {ui.but_addRow,
         "but_addRow",
         "QPushButton",
         "widget_7",
         Place::box("horizontalLayout_4", 3),
         {{"flat", true}, {"text", ""}}},
        {ui.but_removeRow,
         "but_removeRow",
         "QPushButton",
         "widget_7",
         Place::box("horizontalLayout_4", 4),
         {{"flat", true}, {"text", ""}}},
        {ui.plot, "plot", "QChartView", "widget_4", Place::box("horizontalLayout_2", 1)},
        {ui.widget_3, "widget_3", "QWidget", "widget", Place::box("verticalLayout_2", 2)},
        {ui.horizontalLayout_6, "horizontalLayout_6", "QHBoxLayout", "widget_3", Place::on()},
        {ui.horizontalSpacer_3,
         "horizontalSpacer_3",
         "spacer",
         "",
         Place::box("horizontalLayout_6", 0),
         {{"@sizeHint", hint}, {"@policy", exp_min}}},
        {ui.label_4,
         "label_4",
         "QLabel",
         "widget_3",
         Place::box("horizontalLayout_6", 1),
         {{"text", "Polynomial order"}}},
        {ui.sb_order,
         "sb_order",
         "QSpinBox",
         "widget_3",
         Place::box("horizontalLayout_6", 2),
         {{"minimum", 1}, {"maximum", 3}, {"value", 3}}},
        {ui.widget_9, "widget_9", "QWidget", "widget_3", Place::box("horizontalLayout_6", 3)},
        {ui.horizontalLayout_7,
         "horizontalLayout_7",
         "QHBoxLayout",
         "widget_9",
         Place::on(),
         {{"@margins", kNoMargins}}},
        {ui.label,
         "label",
         "QLabel",
         "widget_9",
         Place::box("horizontalLayout_7", 0),
         {{"text", "Calibration range"}}},
        {ui.le_rangeStart,
         "le_rangeStart",
         "QLineEdit",
         "widget_9",
         Place::box("horizontalLayout_7", 1),
         {{"sizePolicy", policy(QSP::Maximum, QSP::Fixed)}, {"placeholderText", ""}, {"text", ""}}},
        {ui.le_rangeEnd,
         "le_rangeEnd",
         "QLineEdit",
         "widget_9",
         Place::box("horizontalLayout_7", 2),
         {{"sizePolicy", policy(QSP::Maximum, QSP::Fixed)}, {"placeholderText", ""}, {"text", ""}}},
        {ui.wi_coef, "wi_coef", "QWidget", "widget", Place::box("verticalLayout_2", 3)},
        {ui.horizontalLayout_3, "horizontalLayout_3", "QHBoxLayout", "wi_coef", Place::on()},
        {ui.horizontalSpacer_4,
         "horizontalSpacer_4",
         "spacer",
         "",
         Place::box("horizontalLayout_3", 0),
         {{"@sizeHint", hint}, {"@policy", exp_min}}},
        {ui.but_resetCoef,
         "but_resetCoef",
         "QPushButton",
         "wi_coef",
         Place::box("horizontalLayout_3", 1),
         {{"sizePolicy", policy(QSP::Minimum, QSP::Fixed)}, {"flat", false}, {"text", "Reset"}}},
        {ui.le_a0,
         "le_a0",
         "QLineEdit",
         "wi_coef",
         Place::box("horizontalLayout_3", 2),
         {{"text", ""}, {"placeholderText", "0.0"}}},
        {ui.label_12,
         "label_12",
         "QLabel",
         "wi_coef",
         Place::box("horizontalLayout_3", 3),
         {{"text", u8("+ x\u22C5")}}},
        {ui.le_a1,
         "le_a1",
         "QLineEdit",
         "wi_coef",
         Place::box("horizontalLayout_3", 4),
         {{"text", ""}, {"placeholderText", "1.0"}}},
        {ui.label_13,
         "label_13",
         "QLabel",
         "wi_coef",
         Place::box("horizontalLayout_3", 5),
         {{"text", u8("+ x\u00B2 \u22C5")}}},
        {ui.le_a2,
         "le_a2",
         "QLineEdit",
         "wi_coef",
         Place::box("horizontalLayout_3", 6),
         {{"text", ""}, {"placeholderText", "0.0"}}},
        {ui.label_14,
         "label_14",
         "QLabel",
         "wi_coef",
         Place::box("horizontalLayout_3", 7),
         {{"text", u8("+ x\u00B3 \u22C5")}}},
        {ui.le_a3,
         "le_a3",
         "QLineEdit",
         "wi_coef",
         Place::box("horizontalLayout_3", 8),
         {{"text", ""}, {"placeholderText", "0.0"}}},
    };
}

// Checks the form widget first, then the rows, then the item counts and the gaps in the grid. The
// rows need the object name tested here, as horizontalLayout and widget refer to it as their
// parent.
TEST(CalibChannelConfigForm, BuildsAsDesigned) {
    QWidget w;
    Ui_CalibChannelConfig ui;
    ui.setupUi(&w);
    EXPECT_EQ(w.objectName(), "CalibChannelConfig");
    EXPECT_EQ(w.size(), QSize(1287, 669));
    EXPECT_EQ(w.windowTitle(), "Form");
    const auto rows = channel_rows(ui);
    formtest::check_form(&w, rows);
    EXPECT_EQ(ui.horizontalLayout->count(), 1);
    EXPECT_EQ(ui.verticalLayout_2->count(), 4);
    // The widgets fill rows 0, 1 and 3 in columns 0, 1, 3 and 4, which makes 3 times 4, or 12
    // cells. A wrapped group such as widget_10 counts as one item, whatever its own layout holds.
    EXPECT_EQ(ui.gridLayout->count(), 12);
    EXPECT_EQ(ui.horizontalLayout_2->count(), 2);
    // One spacer, the reset button, four coefficient fields and the three labels between them.
    EXPECT_EQ(ui.horizontalLayout_3->count(), 9);
    // Row 2 and column 2 of the grid stay empty.
    for (int c = 0; c < ui.gridLayout->columnCount(); ++c)
        EXPECT_EQ(ui.gridLayout->itemAtPosition(2, c), nullptr) << c;
    // rowCount() and columnCount() include the empty lines: with the last cell at row 3, column 4
    // they give 4 and 5, so both loops run across the gap and beyond it.
    for (int r = 0; r < ui.gridLayout->rowCount(); ++r)
        EXPECT_EQ(ui.gridLayout->itemAtPosition(r, 2), nullptr) << r;
}

// The rows of the table only prove a row count of 2. This test shows that the cells behind it have
// no items yet, so code that reads a cell after setupUi gets null from item() and must create the
// item or handle its absence.
TEST(CalibChannelConfigForm, PointsTableStartsWithTwoEmptyRows) {
    QWidget w;
    Ui_CalibChannelConfig ui;
    ui.setupUi(&w);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) EXPECT_EQ(ui.table_calibPoints->item(r, c), nullptr);
    // Without header items of their own the rows are labelled by QTableWidget with their numbers,
    // 1 and 2.
    EXPECT_EQ(ui.table_calibPoints->verticalHeaderItem(0), nullptr);
    EXPECT_EQ(ui.table_calibPoints->verticalHeaderItem(1), nullptr);
    // The casts give the braced list a single element type, which the range loop needs to deduce
    // what it iterates over.
    for (QAbstractButton* b :
         {static_cast<QAbstractButton*>(ui.but_reset), static_cast<QAbstractButton*>(ui.but_load),
          static_cast<QAbstractButton*>(ui.but_read), static_cast<QAbstractButton*>(ui.but_addRow),
          static_cast<QAbstractButton*>(ui.but_removeRow)}) {
        EXPECT_TRUE(b->text().isEmpty()) << b->objectName().toStdString();
        // setupUi leaves these buttons with neither text nor icon, so anything they are to show
        // must be set afterwards. The row table covers the empty text too, but the icon is checked
        // only here.
        EXPECT_TRUE(b->icon().isNull()) << b->objectName().toStdString();
    }
}

// Relies on the behaviour of a checkable QGroupBox, which disables its children while it is
// unchecked and enables them again when it is checked. The form starts unchecked, so both states
// can be seen without rebuilding it.
TEST(CalibChannelConfigForm, UncheckedPointsBoxDisablesItsContentsOnly) {
    QWidget w;
    Ui_CalibChannelConfig ui;
    ui.setupUi(&w);
    // The table is a direct child of the group box, while the buttons sit one level deeper in
    // widget_7 and are disabled through it. Having both in the list covers either path.
    const QWidget* inside[] = {ui.table_calibPoints, ui.but_load, ui.but_read, ui.but_addRow,
                               ui.but_removeRow};
    for (const QWidget* x : inside) EXPECT_FALSE(x->isEnabled()) << x->objectName().toStdString();
    // The plot stands beside the group box in widget_4, not inside it, so the check mark must not
    // reach it.
    EXPECT_TRUE(ui.plot->isEnabled());
    // The box itself has to stay enabled, or the user could never check it.
    EXPECT_TRUE(ui.gb_pointCalib->isEnabled());
    ui.gb_pointCalib->setChecked(true);
    // A child that had been disabled explicitly would stay disabled here, so this also shows that
    // setupUi disabled none of them on its own.
    for (const QWidget* x : inside) EXPECT_TRUE(x->isEnabled()) << x->objectName().toStdString();
}

// Tries each end of the range 1 to 3 by stepping, then the upper end by setting a value. Stepping
// must stop at the limit and not wrap round to the other end.
TEST(CalibChannelConfigForm, OrderStaysBetweenOneAndThree) {
    QWidget w;
    Ui_CalibChannelConfig ui;
    ui.setupUi(&w);
    EXPECT_EQ(ui.sb_order->value(), 3);
    ui.sb_order->stepUp();
    EXPECT_EQ(ui.sb_order->value(), 3);
    // Brings the value to the lower limit first, so that the step down starts exactly at the edge.
    ui.sb_order->setValue(1);
    ui.sb_order->stepDown();
    EXPECT_EQ(ui.sb_order->value(), 1);
    // The value is 1 at this point, so the 3 that follows proves that 7 was clamped to the
    // maximum. Had the call been ignored, 1 would still be there.
    ui.sb_order->setValue(7);
    EXPECT_EQ(ui.sb_order->value(), 3);
}

// ------------------------------------------------ CalibrationMeasValReader

std::vector<FormRow> reader_rows(Ui_CalibrationMeasValReader& ui) {
    // The property is compared as a whole set of flags, so the vertical part must be there too.
    // AlignTrailing has the same value as AlignRight and does not change the result: 0x02 | 0x80
    // gives 0x82.
    const auto right = v(Qt::Alignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter));
    // Here the order of creation matches the order on screen. The spacer differs from those of the
    // other two forms: its horizontal policy is Preferred instead of Expanding. The
    // standardButtons row compares the complete set, so a third button beside Ok and Cancel would
    // fail it. Limits such as the maximum of 99 for sb_count are listed although they equal the Qt
    // defaults, which pins them down as well.
    return {
        {ui.verticalLayout, "verticalLayout", "QVBoxLayout", "CalibrationMeasValReader",
         Place::on()},
        {ui.widget,
         "widget",
         "QWidget",
         "CalibrationMeasValReader",
         Place::box("verticalLayout", 0),
         {{"sizePolicy", policy(QSP::Preferred, QSP::Maximum)}}},
        {ui.horizontalLayout, "horizontalLayout", "QHBoxLayout", "widget", Place::on()},
        {ui.widget_2, "widget_2", "QWidget", "widget", Place::box("horizontalLayout", 0)},
        {ui.horizontalLayout_2,
         "horizontalLayout_2",
         "QHBoxLayout",
         "widget_2",
         Place::on(),
         {{"@margins", kNoMargins}}},
        {ui.label,
         "label",
         "QLabel",
         "widget_2",
         Place::box("horizontalLayout_2", 0),
         {{"sizePolicy", policy(QSP::Preferred, QSP::Maximum)},
          {"alignment", right},
          {"text", "Every"}}},
        {ui.sb_delay,
         "sb_delay",
         "QDoubleSpinBox",
         "widget_2",
         Place::box("horizontalLayout_2", 1),
         {{"minimumSize", QSize(100, 0)},
          {"decimals", 1},
          {"singleStep", 0.1},
          {"suffix", "s"},
          {"minimum", 0.0},
          {"maximum", 100.0}}},  // the default 99.99 held to one decimal
        {ui.widget_3, "widget_3", "QWidget", "widget", Place::box("horizontalLayout", 1)},
        {ui.horizontalLayout_3,
         "horizontalLayout_3",
         "QHBoxLayout",
         "widget_3",
         Place::on(),
         {{"@margins", kNoMargins}}},
        {ui.label_2,
         "label_2",
         "QLabel",
         "widget_3",
         Place::box("horizontalLayout_3", 0),
         {{"sizePolicy", policy(QSP::Preferred, QSP::Maximum)},
          {"alignment", right},
          {"text", "Count"}}},
        {ui.sb_count,
         "sb_count",
         "QSpinBox",
         "widget_3",
         Place::box("horizontalLayout_3", 1),
         {{"minimumSize", QSize(100, 0)}, {"value", 10}, {"minimum", 0}, {"maximum", 99}}},
        {ui.horizontalSpacer,
         "horizontalSpacer",
         "spacer",
         "",
         Place::box("horizontalLayout", 2),
         {{"@sizeHint", QSize(40, 20)}, {"@policy", policy(QSP::Preferred, QSP::Minimum)}}},
        {ui.but_start,
         "but_start",
         "QPushButton",
         "widget",
         Place::box("horizontalLayout", 3),
         {{"default", false}, {"text", "Start"}}},
        {ui.value,
         "value",
         "QLabel",
         "CalibrationMeasValReader",
         Place::box("verticalLayout", 1),
         {{"sizePolicy", policy(QSP::Preferred, QSP::Preferred)},
          {"@pointSize", 40},
          {"@bold", true},
          {"alignment", v(Qt::Alignment(Qt::AlignCenter))},
          {"text", ""}}},
        {ui.progressBar,
         "progressBar",
         "QProgressBar",
         "CalibrationMeasValReader",
         Place::box("verticalLayout", 2),
         {{"value", 0}, {"textVisible", false}, {"minimum", 0}, {"maximum", 100}}},
        {ui.buttonBox,
         "buttonBox",
         "QDialogButtonBox",
         "CalibrationMeasValReader",
         Place::box("verticalLayout", 3),
         {{"orientation", v(Qt::Horizontal)},
          {"standardButtons",
           v(QDialogButtonBox::StandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok))}}},
    };
}

// Uses a QDialog as the form widget; check_form takes it as a QWidget, and the ownership check
// ends at the dialog. The dialog is not shown, so size and properties are read just as setupUi
// left them.
TEST(CalibrationMeasValReaderForm, BuildsAsDesigned) {
    QDialog d;
    Ui_CalibrationMeasValReader ui;
    ui.setupUi(&d);
    EXPECT_EQ(d.objectName(), "CalibrationMeasValReader");
    EXPECT_EQ(d.size(), QSize(500, 300));
    EXPECT_EQ(d.windowTitle(), "");
    const auto rows = reader_rows(ui);
    formtest::check_form(&d, rows);
    // Positions 0 to 3 are taken in both layouts; in horizontalLayout the spacer is one of the
    // four.
    EXPECT_EQ(ui.verticalLayout->count(), 4);
    EXPECT_EQ(ui.horizontalLayout->count(), 4);
}

// Clicks each standard button once and checks the dialog's result as well as its disappearance,
// which together show that the button box is connected to accept() and reject().
TEST(CalibrationMeasValReaderForm, OkAcceptsAndCancelRejects) {
    for (const auto& [button, result] : {std::pair{QDialogButtonBox::Ok, QDialog::Accepted},
                                         std::pair{QDialogButtonBox::Cancel, QDialog::Rejected}}) {
        // A new dialog for each pass, so that the result and the hidden state of the first click
        // cannot carry over to the second.
        QDialog d;
        Ui_CalibrationMeasValReader ui;
        ui.setupUi(&d);
        bool hidden = false;
        // A fresh QDialog already has the result 0, which is Rejected, so the Cancel case would
        // pass without any connection. press() sets the result to -1 first, and only a dialog that
        // was really finished gives 0 or 1.
        EXPECT_EQ(formtest::press(d, ui.buttonBox, button, &hidden), result);
        EXPECT_TRUE(hidden);
    }
}

// Types into the field as a user would and then steps it, so that the number of decimals, the
// suffix and the step size are tested in use and not just as properties.
TEST(CalibrationMeasValReaderForm, IntervalTakesOneDecimalInTenthSteps) {
    QDialog d;
    Ui_CalibrationMeasValReader ui;
    ui.setupUi(&d);
    // A widget can take the keyboard focus only once its window is shown.
    d.show();
    // Taken from the spin box's own locale, since the field accepts only that character: "1.25"
    // would not be read as a fraction where the decimal sign is a comma.
    const QChar point = ui.sb_delay->locale().decimalPoint().front();
    ui.sb_delay->setFocus();
    // The first key then replaces the value shown instead of being inserted into it.
    ui.sb_delay->selectAll();
    QTest::keyClicks(ui.sb_delay, QStringLiteral("1") + point + "25");
    // The field accepts "1", the decimal sign and "2" and refuses the "5", as it would be a second
    // decimal. So the value is 1.2, whereas rounding 1.25 could have given 1.3.
    EXPECT_DOUBLE_EQ(ui.sb_delay->value(), 1.2);
    // text() includes the suffix, which was not typed and must have survived the selection and the
    // typing.
    EXPECT_EQ(ui.sb_delay->text(), QStringLiteral("1") + point + "2s");
    ui.sb_delay->stepBy(1);
    // Compared with a tolerance, because 0.1 has no exact binary form and a sum may miss 1.3 in
    // its last digits.
    EXPECT_NEAR(ui.sb_delay->value(), 1.3, 1e-9);
    ui.sb_delay->stepBy(-3);
    // Three steps of 0.1 down from 1.3; a negative count steps downwards.
    EXPECT_NEAR(ui.sb_delay->value(), 1.0, 1e-9);
}

// --------------------------------------------------------------- German

struct Text {
    // The translation context of the entry, here the name of the form. It is used for the direct
    // lookup in expect_texts and in its failure message.
    const char* context;
    QObject* object;
    // A real Qt property name, read with property(). The "@" checks of property_of() are not
    // available here.
    const char* property;
    // The English text, which is both the key for the lookup and the expected text where `german`
    // is null.
    const char* source;
    const char* german;  ///< nullptr: shown as written in every language
};

// Makes up to two checks per entry: what the widget shows, and what the installed catalogue
// returns for the same context and source. If only the first fails, the form did not fetch the
// text; if both fail, the catalogue differs from this list.
void expect_texts(const std::vector<Text>& texts) {
    for (const Text& t : texts) {
        const QString got = t.object->property(t.property).toString();
        const QString want = u8(t.german ? t.german : t.source);
        EXPECT_EQ(got, want) << t.context << " " << t.object->objectName().toStdString() << "."
                             << t.property;
        // Fixed texts are not looked up: for them only the text on the widget counts, whatever the
        // catalogue may hold.
        if (t.german) {
            EXPECT_EQ(QCoreApplication::translate(t.context, t.source), want)
                << "the catalogue's own text: " << t.source;
        }
    }
}

// Sets up the three forms with the German catalogue installed and compares their texts with one
// list. Entries with a null translation are the ones that must stay unchanged, such as the "Form"
// title, the parts of the polynomial and the placeholder numbers.
TEST(CalibrationFormsGerman, TranslatedWhereTheCatalogueSaysAndFixedTextsStay) {
    // Must stand before the setupUi calls, which fetch the texts once and do not repeat it by
    // themselves when a translator is installed later. Being declared first, it is also destroyed
    // last, so the catalogue stays installed as long as the forms exist.
    formtest::German de;
    QWidget cal;
    Ui_Calibration c;
    c.setupUi(&cal);
    QWidget tab;
    Ui_CalibChannelConfig t;
    t.setupUi(&tab);
    QDialog reader;
    Ui_CalibrationMeasValReader r;
    r.setupUi(&reader);
    // A source text must match the form's text character for character, since it serves as the
    // lookup key. Where both languages use the same word, as with "Name" or "Start", it is written
    // out twice, to set it apart from the fixed texts with nullptr.
    expect_texts({
        {"Calibration", &cal, "windowTitle", "Calibration", "Kalibration"},
        {"Calibration", c.label_2, "text", "Valid until", "Gültig bis"},
        {"Calibration", c.label_3, "text", "Description", "Beschreibung"},
        {"Calibration", c.label, "text", "Sensor Name", "Sensorname"},
        {"Calibration", c.label_4, "text", "Calibrator", "Kalibrierer"},
        {"Calibration", c.le_sensorName, "placeholderText", "", nullptr},
        {"Calibration", c.tb_signKeys, "text", "Digital Signature", "Digitale Signatur"},
        {"Calibration", c.cb_sign, "text", "Sign", "Signieren"},
        {"Calibration", c.cb_protect, "text", "Protect with Password", "Mit Passwort schützen"},
        {"Calibration", c.but_import, "text", "Import", "Importieren"},
        {"Calibration", c.but_export, "text", "Export", "Exportieren"},
        {"Calibration", c.but_read, "text", "Read", "Lesen"},
        {"Calibration", c.but_write, "text", "Write", "Schreiben"},
        {"CalibChannelConfig", &tab, "windowTitle", "Form", nullptr},
        {"CalibChannelConfig", t.label_9, "text", "Configuration", "Konfiguration"},
        {"CalibChannelConfig", t.label_7, "text", "Channel", "Kanal"},
        {"CalibChannelConfig", t.label_6, "text", "Unit", "Einheit"},
        {"CalibChannelConfig", t.label_5, "text", "Visual Precision", "Anzeigegenauigkeit"},
        {"CalibChannelConfig", t.label_3, "text", "Name", "Name"},
        {"CalibChannelConfig", t.label_2, "text", "Short Name", "Kurzname"},
        {"CalibChannelConfig", t.cb_active, "text", "Active", "Aktiviert"},
        {"CalibChannelConfig", t.gb_pointCalib, "title", "Points", "Punkte"},
        {"CalibChannelConfig", t.label_4, "text", "Polynomial order", "Polynomgrad"},
        {"CalibChannelConfig", t.label, "text", "Calibration range", "Kalibrationsbereich"},
        {"CalibChannelConfig", t.but_resetCoef, "text", "Reset", "Zurücksetzen"},
        {"CalibChannelConfig", t.label_12, "text", "+ x\u22C5", nullptr},
        {"CalibChannelConfig", t.label_13, "text", "+ x\u00B2 \u22C5", nullptr},
        {"CalibChannelConfig", t.label_14, "text", "+ x\u00B3 \u22C5", nullptr},
        {"CalibChannelConfig", t.le_a0, "placeholderText", "0.0", nullptr},
        {"CalibChannelConfig", t.le_a1, "placeholderText", "1.0", nullptr},
        {"CalibChannelConfig", t.le_a2, "placeholderText", "0.0", nullptr},
        {"CalibChannelConfig", t.le_a3, "placeholderText", "0.0", nullptr},
        {"CalibrationMeasValReader", &reader, "windowTitle", "", nullptr},
        {"CalibrationMeasValReader", r.label, "text", "Every", "Alle"},
        {"CalibrationMeasValReader", r.sb_delay, "suffix", "s", "s"},
        {"CalibrationMeasValReader", r.label_2, "text", "Count", "Anzahl"},
        {"CalibrationMeasValReader", r.but_start, "text", "Start", "Start"},
    });
    // Header items are QTableWidgetItems and not QObjects, so they have no property() and cannot
    // be entries of the list above.
    EXPECT_EQ(t.table_calibPoints->horizontalHeaderItem(0)->text(), "Messwert");
    EXPECT_EQ(t.table_calibPoints->horizontalHeaderItem(1)->text(), "Sollwert");
    // The label for the measured value has to start empty in German as well, just as the row table
    // expects it in English.
    EXPECT_EQ(r.value->text(), "");
}

}  // namespace
