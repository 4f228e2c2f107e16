// The version-1 channel editor: its form, the resulting cubic (values from
// oracle.py: the Python formula, ** and struct.pack("<f")), the Clear box and
// the transfer between a channel record and the inputs.
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTranslator>
#include <array>
#include <cmath>
#include <limits>

#include "configurator/channelconfig_1.h"
#include "configurator/channelconfig_2.h"
#include "configurator/validator.h"
#include "editors_test.h"
#include "tests/configurator/german_locale.h"

using editors_test::child;
using editors_test::error_of;
using editors_test::retype;
using editors_test::type;
using vornlib::DeviceUserConfig_1;

namespace {

const double inf = std::numeric_limits<double>::infinity();

// The rich text the coefs label shows, k0 being the constant term. The tests compare it character
// for character, so a change of the label's markup must be made here too. All four values are
// filled in by one arg call, which does not search the inserted texts for place markers again.
QString cubic_text(const char* k0, const char* k1, const char* k2, const char* k3) {
    return QString::fromUtf8(
               "<b>%1</b> + <b>%2</b>\u22C5x + <b>%3</b>\u22C5x\u00B2 + "
               "<b>%4</b>\u22C5x\u00B3")
        .arg(k0, k1, k2, k3);
}

// Compares without tolerance, since the coefficients are already rounded to 32-bit floats and must
// match exactly. The sign bit is checked as well because 0.0 == -0.0, while the label shows the
// two differently.
void expect_coefs(const Channelconfig_1& e, std::array<double, 4> want) {
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(e.coefs()[k], want[k]) << "k" << k;
        EXPECT_EQ(std::signbit(e.coefs()[k]), std::signbit(want[k])) << "k" << k;
    }
}

// --- Form --------------------------------------------------------------------

TEST(Channelconfig1Form, RowsFieldsAndTexts) {
    Channelconfig_1 e(3);
    EXPECT_EQ(e.objectName(), "Channelconfig");
    EXPECT_EQ(e.frameShape(), QFrame::StyledPanel);
    EXPECT_EQ(e.frameShadow(), QFrame::Raised);
    EXPECT_EQ(child<QLabel>(&e, "le_channel")->text(), "3");
    EXPECT_FALSE(child<QLabel>(&e, "le_channel")->font().bold());
    auto* form = child<QFormLayout>(&e, "formLayout");
    // The rows are addressed by number below, so a different row count stops the test here. Rows
    // 5, 6 and 8 hold no items but still count, which is why the labels jump from 4 to 7 and from
    // 7 to 9.
    ASSERT_EQ(form->rowCount(), 12);
    for (int row : {5, 6, 8}) {
        EXPECT_EQ(form->itemAt(row, QFormLayout::LabelRole), nullptr) << row;
        EXPECT_EQ(form->itemAt(row, QFormLayout::FieldRole), nullptr) << row;
    }
    EXPECT_EQ(form->itemAt(11, QFormLayout::LabelRole), nullptr);
    // The resulting cubic sits in the last row's field column and has no label of its own.
    EXPECT_EQ(form->itemAt(11, QFormLayout::FieldRole)->widget(), e.findChild<QLabel*>("coefs"));
    const std::pair<int, const char*> labels[] = {
        {0, "Channel"},   {1, "Short Name"},         {2, "Name"},
        {3, "Unit"},      {4, "Visual Precision"},   {7, "Base Conversion"},
        {9, "Adjusting"}, {10, "Display Conversion"}};
    for (const auto& [row, text] : labels) {
        auto* l = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        ASSERT_NE(l, nullptr) << row;
        EXPECT_EQ(l->text(), text);
    }
    // The base and display conversions are linear, so their square and cubic fields are only there
    // for the layout: disabled, and without the placeholder that would suggest a default.
    for (const char* f : {"le_a2", "le_a3", "le_c2", "le_c3"}) {
        EXPECT_FALSE(child<QLineEdit>(&e, f)->isEnabled()) << f;
        EXPECT_EQ(child<QLineEdit>(&e, f)->placeholderText(), "") << f;
    }
    for (const char* l : {"label_10", "label_15", "label_11", "label_17"})
        EXPECT_FALSE(child<QLabel>(&e, l)->isEnabled()) << l;
    // The placeholder is not mere decoration: it shows the value that an empty field counts as, 1
    // for the three linear terms and 0 for the others.
    const std::pair<const char*, const char*> placeholders[] = {
        {"le_a0", "0"}, {"le_a1", "1"}, {"le_b0", "0"}, {"le_b1", "1"},
        {"le_b2", "0"}, {"le_b3", "0"}, {"le_c0", "0"}, {"le_c1", "1"}};
    for (const auto& [f, ph] : placeholders) {
        EXPECT_TRUE(child<QLineEdit>(&e, f)->isEnabled()) << f;
        EXPECT_EQ(child<QLineEdit>(&e, f)->placeholderText(), ph) << f;
    }
    // The linear term has no blank before its dot, the others do.
    EXPECT_EQ(child<QLabel>(&e, "label_9")->text(), QString::fromUtf8("+ x\u22C5"));
    EXPECT_EQ(child<QLabel>(&e, "label_13")->text(), QString::fromUtf8("+ x\u00B2 \u22C5"));
    EXPECT_EQ(child<QLabel>(&e, "label_14")->text(), QString::fromUtf8("+ x\u00B3 \u22C5"));
    auto* coefs = child<QLabel>(&e, "coefs");
    EXPECT_EQ(coefs->alignment(), Qt::AlignCenter);
    // Compared as a whole set of flags, so an additional one would fail too: the cubic can be
    // selected and copied, but not edited.
    EXPECT_EQ(coefs->textInteractionFlags(), Qt::LinksAccessibleByMouse |
                                                 Qt::TextSelectableByKeyboard |
                                                 Qt::TextSelectableByMouse);
    EXPECT_EQ(child<QCheckBox>(&e, "cb_clear")->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(child<QCheckBox>(&e, "cb_clear")->text(), "Clear");
    EXPECT_EQ(e.findChild<QPushButton*>("but_reset"), nullptr);
}

// One program holds both forms: each editor gets its own.
TEST(ChannelconfigForms, BothFormsInOneProgram) {
    // The translator is in place while both editors are built and is removed before the checks, so
    // that the texts found belong to the forms and later tests run untranslated.
    QTranslator de;
    ASSERT_TRUE(de.load(":/i18n/de.qm"));
    QCoreApplication::installTranslator(&de);
    Channelconfig_1 v1(1);
    Channelconfig_2 v2(1);
    QCoreApplication::removeTranslator(&de);
    // Both forms use the same object names, such as "label" and "cb_active", so lookups start from
    // the editor in question. A null from findChild means that this form does not have the widget.
    EXPECT_NE(v1.findChild<QCheckBox*>("cb_clear"), nullptr);
    EXPECT_EQ(v1.findChild<QPushButton*>("but_reset"), nullptr);
    EXPECT_EQ(v2.findChild<QCheckBox*>("cb_clear"), nullptr);
    EXPECT_NE(v2.findChild<QPushButton*>("but_reset"), nullptr);
    EXPECT_EQ(child<QLabel>(&v1, "label")->text(), "Kanal");
    EXPECT_EQ(child<QLabel>(&v2, "label")->text(), "Kanal");
    const std::pair<const char*, const char*> rows[] = {{"label_2", "Kurzname"},
                                                        {"label_3", "Name"},
                                                        {"label_4", "Einheit"},
                                                        {"label_5", "Anzeigegenauigkeit"},
                                                        {"label_6", "Basis Umrechnung"},
                                                        {"label_7", "Justierung"},
                                                        {"label_8", "Anzeige Umrechnung"},
                                                        {"label_12", "+ x\u22C5"}};
    for (const auto& [name, text] : rows)
        EXPECT_EQ(child<QLabel>(&v1, name)->text(), QString::fromUtf8(text)) << name;
    EXPECT_EQ(child<QCheckBox>(&v1, "cb_clear")->text(), QString::fromUtf8("Zurücksetzen"));
    EXPECT_EQ(child<QCheckBox>(&v1, "cb_active")->text(), "Aktiviert");
    EXPECT_EQ(v1.windowTitle(), "Form");
}

TEST(Channelconfig1Form, TabOrder) {
    Channelconfig_1 e(1);
    e.show();
    // Tab moves the focus only in an active window, so the test stops here if the window does not
    // become active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&e));
    // Disabled fields are skipped; the header row, built last, comes last.
    const std::vector<QString> want = {"le_shortName",   "le_name",  "le_unit",   "le_a0",
                                       "le_a1",          "le_b0",    "le_b1",     "le_b2",
                                       "le_b3",          "le_c0",    "le_c1",     "cb_disp_mode",
                                       "sp_disp_digits", "cb_clear", "cb_active", "le_shortName"};
    // Fifteen inputs and the return to the first make the sixteen entries of the chain.
    EXPECT_EQ(editors_test::tab_chain(child<QWidget>(&e, "le_shortName"), want.size()), want);
}

// --- Resulting cubic -----------------------------------------------------------

TEST(Channelconfig1Cubic, EmptyFields) {
    Channelconfig_1 e(1);
    // With empty fields each of the three conversions is the identity, so the result is 0 + 1⋅x.
    // The cubic is there right after construction, without any field having been written.
    expect_coefs(e, {0.0, 1.0, 0.0, 0.0});
    EXPECT_EQ(child<QLabel>(&e, "coefs")->text(), cubic_text("0.0", "1.0", "0.0", "0.0"));
}

TEST(Channelconfig1Cubic, WorkedExample) {
    Channelconfig_1 e(1);
    // With y = 1 + 2x, the adjusting step gives y + 0.5y² + 0.25y³ = 1.75 + 5.5x + 5x² + 2x³. The
    // display step doubles that and adds 0.1: 3.6 + 11x + 10x² + 4x³.
    e.set_a0(1);
    e.set_a1(2);
    e.set_b0(0);
    e.set_b1(1);
    e.set_b2(0.5);
    e.set_b3(0.25);
    e.set_c0(0.1);
    e.set_c1(2);
    // _coef0() is the double before rounding, hence the tolerant comparison. coefs() gives the
    // same value rounded to a 32-bit float, 3.5999999046325684.
    EXPECT_DOUBLE_EQ(e._coef0(), 3.6);
    expect_coefs(e, {3.5999999046325684, 11.0, 10.0, 4.0});
    EXPECT_EQ(child<QLabel>(&e, "coefs")->text(),
              cubic_text("3.5999999046325684", "11.0", "10.0", "4.0"));
}

TEST(Channelconfig1Cubic, NegativeZerosFromTheOrderOfProducts) {
    Channelconfig_1 e(1);
    // The zeros of the square and cubic terms become -0.0 when multiplied by -1. The constant term
    // does not, because c0 is added last and 0.0 + -0.0 is 0.0. Another order of the products or
    // sums could change these signs, and with them the label.
    e.set_c1(-1);
    expect_coefs(e, {0.0, -1.0, -0.0, -0.0});
    EXPECT_EQ(child<QLabel>(&e, "coefs")->text(), cubic_text("0.0", "-1.0", "-0.0", "-0.0"));
}

TEST(Channelconfig1Cubic, ValuesAndOverflows) {
    // The first two rows are neighbouring doubles around the rounding limit: the lower one still
    // rounds to the largest float, the upper one is refused. An infinite c0 is no overflow and is
    // passed on. For a0 1e200 the cube alone fails, although b3 is 0 and would cancel it.
    const struct {
        const char* name;
        Channelconfig_1::Coefficient k;
        double value;
        bool overflow;
        std::array<double, 4> coefs;
        const char* message;
    } rows[] = {
        {"just below the float bound",
         Channelconfig_1::C0,
         3.4028235677973362e+38,
         false,
         {3.4028234663852886e+38, 1.0, 0.0, 0.0},
         ""},
        {"at the float bound",
         Channelconfig_1::C0,
         3.4028235677973366e+38,
         true,
         {0.0, 0.0, 0.0, 0.0},
         "resulting cubic overflows: k0 = 3.4028235677973366e+38 is beyond the range of a "
         "32-bit float"},
        {"a1 1e39",
         Channelconfig_1::A1,
         1e39,
         true,
         {0.0, 0.0, 0.0, 0.0},
         "resulting cubic overflows: k1 = 1e+39 is beyond the range of a 32-bit float"},
        {"a1 1e20", Channelconfig_1::A1, 1e20, false, {0.0, 1.0000000200408773e+20, 0.0, 0.0}, ""},
        {"a1 1e200",
         Channelconfig_1::A1,
         1e200,
         true,
         {0.0, 0.0, 0.0, 0.0},
         "resulting cubic overflows: k1 = 1e+200 is beyond the range of a 32-bit float"},
        {"a0 1e200: its cube",
         Channelconfig_1::A0,
         1e200,
         true,
         {0.0, 0.0, 0.0, 0.0},
         "resulting cubic overflows: a0³ of 1e+200 is beyond the double range"},
        {"c0 inf", Channelconfig_1::C0, inf, false, {inf, 1.0, 0.0, 0.0}, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Channelconfig_1 e(1);
        // The label is read before the write, because after an overflow it must still show this
        // earlier cubic.
        const QString before = child<QLabel>(&e, "coefs")->text();
        if (r.overflow) {
            // The field is written first and the cubic computed afterwards, so the exception does
            // not undo the write. A caller that catches it has an editor whose field holds the new
            // value.
            EXPECT_EQ(
                error_of<vornconfig::CubicOverflowError>([&] { e.set_coefficient(r.k, r.value); }),
                r.message);
            EXPECT_EQ(child<QLabel>(&e, "coefs")->text(), before);
            EXPECT_EQ(e.coefficient(r.k), r.value);  // the field took the text
        } else {
            e.set_coefficient(r.k, r.value);
        }
        // After an overflow coefs() gives four zeros, while the label keeps the last good cubic.
        // The two must not be taken for the same state.
        expect_coefs(e, r.coefs);
    }
}

TEST(Channelconfig1Cubic, SquareOfA1AndProductsBeyondTheDoubleRange) {
    {
        Channelconfig_1 e(1);
        // With b1 at 0 the linear coefficient is 0 for every finite a1 and passes. Only then does
        // the square in k2, 1e400, fail. With b1 at 1, k1 would already have been refused.
        e.set_b1(0);
        EXPECT_THROW(e.set_a1(1e200), vornconfig::CubicOverflowError);  // a1² in k2
        expect_coefs(e, {0.0, 0.0, 0.0, 0.0});
    }
    {
        // Products and sums beyond the double range are infinities, not failures.
        Channelconfig_1 e(1);
        // a1 has to be 0 before b3 is written: with a1 at 1, k3 would be 1e300, a finite value
        // beyond the float range, and the write would throw. The last write then makes b3⋅a0³ =
        // 1e300⋅1e30, which is infinite and accepted.
        e.set_a1(0);
        e.set_b3(1e300);
        e.set_a0(1e10);
        expect_coefs(e, {inf, 0.0, 0.0, 0.0});
        EXPECT_EQ(child<QLabel>(&e, "coefs")->text(), cubic_text("inf", "0.0", "0.0", "0.0"));
    }
}

// Reading a field: its placeholder's value when the text is no number.
TEST(Channelconfig1Cubic, FieldTextsThatAreNoNumber) {
    Channelconfig_1 e(1);
    for (const char* text : {"-", ".", "1e", ""}) {
        SCOPED_TRACE(text);
        for (auto k :
             {Channelconfig_1::A0, Channelconfig_1::A1, Channelconfig_1::B0, Channelconfig_1::B1,
              Channelconfig_1::B2, Channelconfig_1::B3, Channelconfig_1::C0, Channelconfig_1::C1}) {
            // A value that is no default goes in first, so that the 0.0 or 1.0 read below can only
            // come from the unreadable text.
            e.set_coefficient(k, 5.0);
            // Indexed by the enumerator itself, so the names must stand in the order of the
            // Coefficient values, from A0 to C1.
            const char* names[] = {"le_a0", "le_a1", "le_b0", "le_b1",
                                   "le_b2", "le_b3", "le_c0", "le_c1"};
            // setText bypasses the validator, which lets texts in that are unfinished input, such
            // as "-" or "1e".
            child<QLineEdit>(&e, names[k])->setText(text);
            const bool one =
                k == Channelconfig_1::A1 || k == Channelconfig_1::B1 || k == Channelconfig_1::C1;
            EXPECT_EQ(e.coefficient(k), one ? 1.0 : 0.0) << names[k];
        }
    }
    // White space around a number does not make it unreadable.
    child<QLineEdit>(&e, "le_b2")->setText("  2.5 ");
    EXPECT_EQ(e.b2(), 2.5);
}

TEST(Channelconfig1Cubic, WritingAFieldRecomputesAtOnceTypingWhenTheEditEnds) {
    Channelconfig_1 e(1);
    auto* coefs = child<QLabel>(&e, "coefs");
    // The setter recomputes before it returns, so the label can be read straight away. With the
    // other fields empty only the cubic term is added.
    e.set_b3(1);
    EXPECT_EQ(coefs->text(), cubic_text("0.0", "1.0", "0.0", "1.0"));
    auto* c1 = child<QLineEdit>(&e, "le_c1");
    type(c1, "2");
    EXPECT_EQ(coefs->text(), cubic_text("0.0", "1.0", "0.0", "1.0"));  // still typing
    // Return ends the edit, as "2" is acceptable to the validator. The display factor applies to
    // the whole polynomial, so both the linear and the cubic term go from 1 to 2.
    QTest::keyClick(c1, Qt::Key_Return);
    EXPECT_EQ(coefs->text(), cubic_text("0.0", "2.0", "0.0", "2.0"));
    // Emptied and left: the validator takes the empty text, the default counts.
    retype(c1, "");
    QTest::keyClick(c1, Qt::Key_Enter);
    EXPECT_EQ(coefs->text(), cubic_text("0.0", "1.0", "0.0", "1.0"));
    // The double validator is C-locale: a decimal comma is no number, so the
    // edit does not end on Return and the cubic stays; the text stays as
    // typed, to be refused when the record is built.
    retype(c1, "2,5");
    QTest::keyClick(c1, Qt::Key_Return);
    EXPECT_EQ(c1->text(), "2,5");
    EXPECT_EQ(coefs->text(), cubic_text("0.0", "1.0", "0.0", "1.0"));
}

// An overflow from a finished edit ends that slot only: one line on standard
// error, the label keeps the last cubic, the editor stays usable.
TEST(Channelconfig1Cubic, OverflowInTheSlotGoesToStandardError) {
    Channelconfig_1 e(4);
    auto* a1 = child<QLineEdit>(&e, "le_a1");
    auto* coefs = child<QLabel>(&e, "coefs");
    const QString before = coefs->text();
    // The capture has to start before the typing, because the message is written while Return is
    // being handled, and it is compared only after the capture has ended.
    testing::internal::CaptureStderr();
    type(a1, "1e39");
    QTest::keyClick(a1, Qt::Key_Return);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "channel 4: recomputing the resulting cubic: resulting cubic overflows: k1 = 1e+39 "
              "is beyond the range of a 32-bit float\n");
    EXPECT_EQ(coefs->text(), before);
    // A valid value after the failure shows that the connection still works and that nothing of
    // the refused 1e39 remains in the result.
    retype(a1, "3");
    QTest::keyClick(a1, Qt::Key_Return);
    EXPECT_EQ(coefs->text(), cubic_text("0.0", "3.0", "0.0", "0.0"));
}

// --- Editor ------------------------------------------------------------------

TEST(Channelconfig1, NewEditorGivesTheDefaultRecord) {
    // The record is complete even though nothing was entered: base and display hold the indices 0
    // and 1, adjusting and the resulting factors 0 to 3, each with the default of its field.
    Channelconfig_1 e(3);
    auto* mode = child<QComboBox>(&e, "cb_disp_mode");
    EXPECT_EQ(mode->currentText(), "-");
    const DeviceUserConfig_1::ChannelConfig c = e.get_channel_config();
    EXPECT_FALSE(c.active);
    EXPECT_EQ(c.short_ + c.name + c.unit, "");
    EXPECT_EQ(c.display_accuracy, vornlib::DisplayAccuracy(0, 0));
    using M = std::map<std::int64_t, double>;
    EXPECT_EQ(c.conversion_factors.base, (M{{0, 0.0}, {1, 1.0}}));
    EXPECT_EQ(c.conversion_factors.adjusting, (M{{0, 0.0}, {1, 1.0}, {2, 0.0}, {3, 0.0}}));
    EXPECT_EQ(c.conversion_factors.display, (M{{0, 0.0}, {1, 1.0}}));
    EXPECT_EQ(c.res_conv_factors, (M{{0, 0.0}, {1, 1.0}, {2, 0.0}, {3, 0.0}}));
    // Differs from version 2, where a new editor is clear: here clear() tells whether the Clear
    // box is ticked, not whether the inputs are empty.
    EXPECT_FALSE(e.clear());
}

// The coefficients of the worked cubic above, as a record. The adjusting constant is left out on
// purpose, so that the tests can tell an absent coefficient from one that is 0. c0 is a widened
// float, as the packed form holds 32-bit floats.
DeviceUserConfig_1::ChannelConfig worked_example_channel() {
    DeviceUserConfig_1::ChannelConfig c;
    c.active = true;
    c.short_ = "T";
    c.name = "Temp";
    c.unit = "K";
    c.display_accuracy = vornlib::DisplayAccuracy(2, 1);
    c.conversion_factors =
        vornlib::ConversionFactors({{0, 1.0}, {1, 2.0}}, {{1, 1.0}, {2, 0.5}, {3, 0.25}},
                                   {{0, static_cast<double>(0.1f)}, {1, 2.0}});
    return c;
}

TEST(Channelconfig1, ShowsARecordAndBuildsItAgain) {
    Channelconfig_1 e(1);
    e.set_channel_config(worked_example_channel());
    EXPECT_TRUE(e.active());
    EXPECT_EQ(e.short_name(), "T");
    EXPECT_EQ(e.disp_mode(), 1);
    EXPECT_EQ(e.disp_digits(), 2);
    EXPECT_EQ(child<QLineEdit>(&e, "le_c0")->text(), "0.10000000149011612");
    EXPECT_EQ(child<QLineEdit>(&e, "le_b0")->text(), "");  // absent: stays empty
    // The same result as with a c0 of 0.1: the difference between 0.1 and the widened float is
    // lost when 3.6 is rounded to a float.
    expect_coefs(e, {3.5999999046325684, 11.0, 10.0, 4.0});
    const auto c = e.get_channel_config();
    EXPECT_EQ(c.conversion_factors.display.at(0), static_cast<double>(0.1f));
    EXPECT_EQ(c.conversion_factors.adjusting.at(0), 0.0);  // the default, left out when packed
    using M = std::map<std::int64_t, double>;
    EXPECT_EQ(c.res_conv_factors, (M{{0, 3.5999999046325684}, {1, 11.0}, {2, 10.0}, {3, 4.0}}));
    // Packing leaves out what equals its default: the same bytes as the record read.
    EXPECT_EQ(c.conversion_factors.pack(), worked_example_channel().conversion_factors.pack());
}

TEST(Channelconfig1, EmptyTextsAndAbsentCoefficientsKeepTheFields) {
    Channelconfig_1 e(1);
    e.set_channel_config(worked_example_channel());
    // Empty texts and absent coefficients leave the fields alone, but the active flag and the
    // display accuracy have no "absent" form: they are overwritten with the record's false and 0.
    // Showing a second record in a used editor therefore mixes both.
    DeviceUserConfig_1::ChannelConfig only_a1;
    only_a1.conversion_factors.base = {{1, 4.0}};
    e.set_channel_config(only_a1);
    EXPECT_EQ(e.name(), "Temp");
    EXPECT_FALSE(e.active());
    EXPECT_EQ(e.disp_mode(), 0);
    EXPECT_EQ(child<QLineEdit>(&e, "le_a1")->text(), "4.0");
    EXPECT_EQ(child<QLineEdit>(&e, "le_a0")->text(), "1.0");  // kept
    EXPECT_EQ(child<QLineEdit>(&e, "le_b2")->text(), "0.5");

    // In an editor that has shown nothing yet, the same record leaves a0 empty, so its default is
    // visible only as the placeholder.
    Channelconfig_1 fresh(1);
    fresh.set_channel_config(only_a1);
    EXPECT_EQ(child<QLineEdit>(&fresh, "le_a0")->text(), "");
    EXPECT_EQ(child<QLineEdit>(&fresh, "le_a0")->placeholderText(), "0");
}

// A valid stored record whose cubic overflows only on the way (after b2,
// before c1) shows whole: the cubic is computed once, after all fields.
TEST(Channelconfig1, IntermediateOverflowWhileShowingIsNoFailure) {
    DeviceUserConfig_1::ChannelConfig c;
    // After b2, with c1 still at its default 1, k2 would be 1e20² = 1e40, beyond the float range.
    // With c1 at 1e-30 the final value is 1e10. Recomputing after each field would refuse this
    // record.
    c.conversion_factors = vornlib::ConversionFactors({{1, static_cast<double>(1e20f)}}, {{2, 1.0}},
                                                      {{1, static_cast<double>(1e-30f)}});
    Channelconfig_1 e(1);
    EXPECT_NO_THROW(e.set_channel_config(c));
    expect_coefs(e, {0.0, 1.000000013351432e-10, 10000000000.0, 0.0});
    EXPECT_EQ(child<QLineEdit>(&e, "le_c1")->text(), "1.0000000031710769e-30");
}

TEST(Channelconfig1, OverflowOfTheFinalCubicShowsTheFieldsAndFailsTheRecord) {
    DeviceUserConfig_1::ChannelConfig c = worked_example_channel();
    // Only the square of a1 pushes k2 beyond the float range; the coefficient itself is a valid
    // float. The record is thus acceptable field by field and fails only as a whole.
    c.conversion_factors.base[1] = static_cast<double>(1e20f);  // k2 = 1e40
    Channelconfig_1 e(1);
    const QString before = child<QLabel>(&e, "coefs")->text();
    // The exception comes after all fields have been filled, as the checks on the first and last
    // fields show. The caller learns of the problem while the user still sees the values that
    // cause it.
    EXPECT_THROW(e.set_channel_config(c), vornconfig::CubicOverflowError);
    EXPECT_EQ(e.name(), "Temp");
    EXPECT_EQ(child<QLineEdit>(&e, "le_a1")->text(), "1.0000000200408773e+20");
    EXPECT_EQ(child<QLineEdit>(&e, "le_c1")->text(), "2.0");
    EXPECT_EQ(child<QLabel>(&e, "coefs")->text(), before);
    // Building computes the cubic anew and so fails for the same reason; a record without valid
    // resulting factors is not returned.
    EXPECT_THROW((void)e.get_channel_config(), vornconfig::CubicOverflowError);
}

TEST(Channelconfig1, TypedWithoutFinishingTheEditIsInTheRecord) {
    Channelconfig_1 e(1);
    auto* b0 = child<QLineEdit>(&e, "le_b0");
    b0->setFocus();
    // No Return and no change of focus follow, so the edit has not ended and the label has not
    // been updated by it. Building the record must therefore read the fields itself.
    type(b0, "7");
    const auto c = e.get_channel_config();
    EXPECT_EQ(c.conversion_factors.adjusting.at(0), 7.0);
    EXPECT_EQ(c.res_conv_factors.at(0), 7.0);
    // Building the record also refreshes the label, so what is shown matches what was returned: b0
    // of 7 becomes the constant term.
    EXPECT_EQ(child<QLabel>(&e, "coefs")->text(), cubic_text("7.0", "1.0", "0.0", "0.0"));
}

TEST(Channelconfig1, RecordRefusesACoefficientTextThatIsNoNumber) {
    Channelconfig_1 e(1);
    for (const auto& [field, text] : std::vector<std::pair<const char*, const char*>>{
             {"le_b3", "-"}, {"le_c1", "."}, {"le_a0", "1e"}}) {
        SCOPED_TRACE(text);
        Channelconfig_1 ed(1);
        child<QLineEdit>(&ed, field)->setText(text);
        EXPECT_EQ(
            error_of<vornconfig::CoefficientTextError>([&] { (void)ed.get_channel_config(); }),
            std::string(field).substr(3) + " is not a number: '" + text + "'");
    }
}

// Under a German desktop a typed decimal comma is kept as typed, also
// through Return and the loss of focus (the line edit's fixup), where the C
// locale validator used to drop the keystroke and make "1,5" 15; the record
// then refuses it like any other text that is no number.
TEST(Channelconfig1, ADecimalCommaTypedUnderAGermanLocaleIsKeptAndRefused) {
    // Lives through the whole loop, so that every editor is built, typed into and read under the
    // German locale.
    const vorntest::GermanLocale german;
    for (const char* field :
         {"le_a0", "le_a1", "le_b0", "le_b1", "le_b2", "le_b3", "le_c0", "le_c1"}) {
        SCOPED_TRACE(field);
        Channelconfig_1 e(1);
        QLineEdit* le = child<QLineEdit>(&e, field);
        type(le, "1,5e3");
        QTest::keyClick(le, Qt::Key_Return);
        le->clearFocus();
        EXPECT_EQ(le->text(), "1,5e3");
        EXPECT_EQ(error_of<vornconfig::CoefficientTextError>([&] { (void)e.get_channel_config(); }),
                  std::string(field).substr(3) + " is not a number: '1,5e3'");
        // A point is still a decimal point, whatever the locale.
        retype(le, "1.5e3");
        EXPECT_EQ(le->text(), "1.5e3");
        // The value is 1500, small enough that even its cube, 3.375e9, stays within the float
        // range. No field can therefore fail by overflow here, and only the reading of the text is
        // tested.
        EXPECT_NO_THROW((void)e.get_channel_config());
    }
}

// The inputs that the Clear box switches off and on. The box itself, the resulting cubic and the
// four fields that are disabled by design are not among them.
const char* const kFifteen[] = {"le_shortName", "le_name",        "le_unit",  "le_channel",
                                "le_a0",        "le_a1",          "le_b0",    "le_b1",
                                "le_b2",        "le_b3",          "le_c0",    "le_c1",
                                "cb_disp_mode", "sp_disp_digits", "cb_active"};

void expect_enabled(const Channelconfig_1& e, bool enabled) {
    for (const char* name : kFifteen)
        EXPECT_EQ(child<QWidget>(&e, name)->isEnabled(), enabled) << name;
    // The Clear box must stay usable while it is ticked, or there would be no way to untick it.
    EXPECT_TRUE(child<QWidget>(&e, "cb_clear")->isEnabled());
    EXPECT_TRUE(child<QWidget>(&e, "coefs")->isEnabled());
    // Disabled in both states: switching the inputs on again must not reach the fields that the
    // form keeps disabled.
    EXPECT_FALSE(child<QWidget>(&e, "le_a2")->isEnabled());
}

TEST(Channelconfig1, ClearBoxDisablesTheInputsAndKeepsTheValues) {
    Channelconfig_1 e(1);
    e.set_channel_config(worked_example_channel());
    auto* clear_box = child<QCheckBox>(&e, "cb_clear");
    expect_enabled(e, true);
    clear_box->click();
    EXPECT_TRUE(e.clear());
    expect_enabled(e, false);
    // The record is still built from the disabled inputs, with the channel active. Ticking the box
    // empties nothing, so the caller has to ask clear() as well; the record alone does not show
    // it.
    const auto c = e.get_channel_config();
    EXPECT_TRUE(c.active);
    EXPECT_EQ(c.name, "Temp");
    clear_box->click();
    EXPECT_FALSE(e.clear());
    expect_enabled(e, true);
}

TEST(Channelconfig1, WritingClear) {
    Channelconfig_1 e(1);
    e.set_channel_config(worked_example_channel());
    auto* clear_box = child<QCheckBox>(&e, "cb_clear");
    // Attached after the record has been shown, so that only the changes from here on are counted.
    QSignalSpy spy(clear_box, &QCheckBox::stateChanged);
    e.set_clear(false);  // unticked already: nothing happens
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(e.active());

    clear_box->click();
    // Writing true on a ticked box unticks it, so clear() is false afterwards, unlike in version
    // 2. It also resets the active flag, the mode and the digits, but leaves texts and
    // coefficients as they are.
    e.set_clear(true);
    EXPECT_FALSE(e.clear());
    EXPECT_FALSE(e.active());
    EXPECT_EQ(e.disp_mode(), 0);
    EXPECT_EQ(e.disp_digits(), 0);
    EXPECT_EQ(e.name(), "Temp");
    EXPECT_EQ(child<QLineEdit>(&e, "le_b2")->text(), "0.5");
    expect_enabled(e, true);

    clear_box->click();
    // Writing false on a ticked box only unticks it, which enables the inputs again.
    e.set_clear(false);
    EXPECT_FALSE(e.clear());
    expect_enabled(e, true);
    // The first set_clear(false) changed nothing. The two clicks ticked the box and the two later
    // writes unticked it, which makes four changes; a fifth would mean that a write toggled the
    // box on its way.
    EXPECT_EQ(spy.count(), 4);
}

}  // namespace
