// A channel tab: its fields as properties, the channel record both ways,
// the reset, the points table with the fit and the plot, and CSV points.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QLineSeries>
#include <QLocale>
#include <QScatterSeries>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QValidator>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <string>

#include "configurator/channelconfig.h"
#include "configurator/csv_points.h"
#include "configurator/validator.h"
#include "tests/configurator/calibration/rig.h"
#include "tests/configurator/german_locale.h"
#include "ui_calibchannelconfig.h"

using calibtest::Rig;
using calibtest::status;
using ChannelConfig = vornlib::DeviceCalibrationConfig_1::ChannelConfig;

namespace {

// Fixture behind the tests below: a window over a rig built from profile(2), with the tab of
// channel 1 picked out. The member order matters, because members are destroyed in reverse: the
// window goes first, while the rig it was made from still exists.
struct TabRig {
    Rig rig{calibtest::profile(2)};
    std::unique_ptr<Calibration> w;
    CalibChannelConfig* tab = nullptr;
    TabRig() {
        rig.identify();
        w = rig.window();
        tab = w->_cc.at(1);
    }
    QTableWidget* table() const { return tab->ui->table_calibPoints; }
    // Rows of (measured, expected); nullptr leaves a cell without item.
    void rows(const std::vector<std::pair<const char*, const char*>>& r) {
        // Emptying through set_points also switches the tab to point mode, as
        // SetPointsSwitchesToPointMode checks. The cells then go straight into the widget with no
        // call to calc(), so tests that read the fit afterwards rely on the tab following the
        // table's own changes.
        tab->set_points({});
        for (const auto& [m, e] : r) {
            const int row = table()->rowCount();
            table()->insertRow(row);
            if (m) table()->setItem(row, 0, new QTableWidgetItem(m));
            if (e) table()->setItem(row, 1, new QTableWidgetItem(e));
        }
    }
    // Compared as texts and not as numbers, so that a blank field differs from "0.0" and the
    // number format is checked too.
    QStringList coefs() const {
        return {tab->ui->le_a0->text(), tab->ui->le_a1->text(), tab->ui->le_a2->text(),
                tab->ui->le_a3->text()};
    }
};

TEST(CalibrationTab, FreshTab) {
    TabRig t;
    CalibChannelConfig* tab = t.tab;
    EXPECT_TRUE(tab->ui->gb_pointCalib->isChecked());
    // In point mode the fit fills the coefficients, so their fields start out disabled.
    EXPECT_FALSE(tab->ui->wi_coef->isEnabled());
    EXPECT_FALSE(tab->ui->but_read->isEnabled());
    EXPECT_EQ(tab->ui->cb_disp_mode->count(), 3);
    EXPECT_EQ(tab->ui->cb_disp_mode->itemText(1), "Fix Point");
    EXPECT_EQ(tab->ui->sp_disp_digits->maximum(), 7);
    EXPECT_EQ(tab->_order(), 3);
    ASSERT_EQ(t.table()->rowCount(), 2);
    // The starting rows have an item in the measured column and none in the expected one. Code
    // that walks the table therefore has to cope with a null item.
    EXPECT_TRUE(t.table()->item(0, 0));
    EXPECT_FALSE(t.table()->item(0, 1));
    // These defaults form the identity polynomial: with a0 = 0 and a1 = 1 a measured value maps to
    // itself.
    EXPECT_EQ(tab->a0(), 0.0);
    EXPECT_EQ(tab->a1(), 1.0);
    // Every tab of every window shares the two byte-size validators.
    EXPECT_EQ(tab->ui->le_shortName->validator(), &CalibChannelConfig::byte_size_validator_6());
    EXPECT_EQ(t.w->_cc.at(2)->ui->le_name->validator(),
              &CalibChannelConfig::byte_size_validator_15());
    EXPECT_EQ(tab->ui->le_unit->validator(), &CalibChannelConfig::byte_size_validator_15());
}

TEST(CalibrationTab, NumberTextsBothWays) {
    TabRig t;
    CalibChannelConfig* tab = t.tab;
    struct Row {
        const char* text;
        double a0;
    };
    // The getters are the lenient way to read a field: surrounding blanks are ignored, and a text
    // that is no number in the C locale gives the default without an error. get_channel_config()
    // is the strict way and throws on the same "1,5". Infinity counts as a number here.
    for (const Row& r : {Row{"2e-3", 0.002}, Row{" 1.5 ", 1.5}, Row{"1,5", 0.0}, Row{"", 0.0},
                         Row{"-", 0.0}, Row{"1_000", 0.0}, Row{"inf", INFINITY}}) {
        tab->ui->le_a0->setText(r.text);
        EXPECT_EQ(tab->a0(), r.a0) << r.text;
    }
    // The fallback belongs to the field: an unreadable a1 gives 1.0, where an unreadable a0 gave
    // 0.0.
    tab->ui->le_a1->setText("1,5");
    EXPECT_EQ(tab->a1(), 1.0);

    // A range end is looked up in steps: the typed text, then the placeholder, then 0.0. That lets
    // the measured span stand as a suggestion which typing overrides and clearing brings back.
    tab->ui->le_rangeStart->setText("");
    tab->ui->le_rangeStart->setPlaceholderText("12.5");
    EXPECT_EQ(tab->rangeStart(), 12.5);
    tab->ui->le_rangeStart->setText("3");
    EXPECT_EQ(tab->rangeStart(), 3.0);
    tab->ui->le_rangeStart->setText("");
    tab->ui->le_rangeStart->setPlaceholderText("");
    EXPECT_EQ(tab->rangeStart(), 0.0);

    // The setter writes the shortest text that reads back to the same double. A float 0.1 widened
    // to double is a different number from 0.1 and needs 17 digits; cutting them would change a
    // stored coefficient on a mere load and save.
    tab->a0(0.1);
    EXPECT_EQ(tab->ui->le_a0->text(), "0.1");
    tab->a0(static_cast<double>(0.1f));
    EXPECT_EQ(tab->ui->le_a0->text(), "0.10000000149011612");
    tab->a0(1.0);
    EXPECT_EQ(tab->ui->le_a0->text(), "1.0");
    tab->a0(0.00001);
    EXPECT_EQ(tab->ui->le_a0->text(), "1e-05");
    tab->a0(QString());
    EXPECT_EQ(tab->ui->le_a0->text(), "");
}

TEST(CalibrationTab, OrderFromTheCoefficients) {
    TabRig t;
    struct Row {
        double a0, a1, a2, a3;
        int order;
    };
    // The order is that of the highest coefficient that differs from zero, without a tolerance, so
    // 1e-9 in a3 already makes it 3. Negative zero equals zero and does not count, while NaN
    // differs from zero and raises the order to 2. With nothing but zeros the order is 1, the
    // lowest.
    for (const Row& r :
         {Row{0.5, 2.0, 0.0, 0.0, 1}, Row{0.0, 1.0, 0.3, 0.0, 2}, Row{0.0, 1.0, 0.0, 1e-9, 3},
          Row{0.0, 0.0, 0.0, 0.0, 1}, Row{0.0, 1.0, 0.0, -0.0, 1}, Row{0.0, 1.0, NAN, 0.0, 2}}) {
        ChannelConfig c;
        c.conversion_factors["a0"] = r.a0;
        c.conversion_factors["a1"] = r.a1;
        c.conversion_factors["a2"] = r.a2;
        c.conversion_factors["a3"] = r.a3;
        // Starts from an order other than the expected one, so that a load which leaves the order
        // alone cannot pass.
        t.tab->_order(r.order == 3 ? 1 : 3);
        t.tab->set_channel_config(c);
        EXPECT_EQ(t.tab->_order(), r.order) << r.a2 << " " << r.a3;
        // Loading a record leaves point mode, since a record carries coefficients and no points;
        // a2 can be edited from order 2 on.
        EXPECT_FALSE(t.tab->ui->gb_pointCalib->isChecked());
        EXPECT_TRUE(t.tab->ui->wi_coef->isEnabled());
        EXPECT_EQ(t.tab->ui->le_a2->isEnabled(), r.order >= 2);
    }
}

TEST(CalibrationTab, ChannelRecordBothWays) {
    TabRig t;
    ChannelConfig c;
    c.active = true;
    c.short_ = "T";
    c.name = "a name longer than fifteen bytes";
    c.unit =
        "\xC2\xB0"
        "C";
    // Both values lie outside what the widgets offer. The digits 9 are cut to the spin box's
    // maximum of 7, and mode 3 has no entry among the three at indices 0 to 2, so the combo box
    // ends up with no selection.
    c.display_accuracy = vornlib::DisplayAccuracy(9, 3);
    c.conversion_factors["a0"] = static_cast<double>(0.1f);
    c.calibration_range["start"] = -20.0;
    t.tab->set_channel_config(c);
    EXPECT_EQ(t.tab->ui->cb_disp_mode->currentIndex(), -1);
    EXPECT_EQ(t.tab->disp_digits(), 7);
    // The stored range goes into the placeholders, not the texts. An end that the record lacks
    // shows as "None", which does not read as a number and so gives 0.0.
    EXPECT_EQ(t.tab->ui->le_rangeStart->placeholderText(), "-20.0");
    EXPECT_EQ(t.tab->ui->le_rangeEnd->placeholderText(), "None");
    EXPECT_EQ(t.tab->rangeEnd(), 0.0);
    const ChannelConfig back = t.tab->get_channel_config();
    EXPECT_TRUE(back.active);
    EXPECT_EQ(back.name, c.name);  // set by the program: not cut
    EXPECT_EQ(back.unit, c.unit);
    EXPECT_EQ(back.display_accuracy.mode, -1);
    // The missing selection comes back as mode -1, yet packing it puts 3 above the low three bits.
    // That is the mode that was loaded, so a mode the combo box cannot show survives the round
    // trip.
    EXPECT_EQ(vornlib::DisplayAccuracy(7, back.display_accuracy.mode).pack_byte() >> 3, 3);
    EXPECT_EQ(back.conversion_factors.at("a0"), static_cast<double>(0.1f));
    EXPECT_EQ(back.calibration_range.at("start"), -20.0);
    EXPECT_EQ(back.calibration_range.at("end"), 0.0);

    // Coefficient mode with typed fields and range placeholders.
    t.tab->ui->le_a0->setText("0.5");
    t.tab->ui->le_a1->setText("2");
    t.tab->ui->le_a2->setText("");
    t.tab->ui->le_a3->setText("");
    t.tab->ui->le_rangeStart->setPlaceholderText("0.0");
    t.tab->ui->le_rangeEnd->setPlaceholderText("100.0");
    // The blank a2 gives 0.0, and the end comes from its placeholder because its text is empty.
    const ChannelConfig typed = t.tab->get_channel_config();
    EXPECT_EQ(typed.conversion_factors.at("a0"), 0.5);
    EXPECT_EQ(typed.conversion_factors.at("a1"), 2.0);
    EXPECT_EQ(typed.conversion_factors.at("a2"), 0.0);
    EXPECT_EQ(typed.calibration_range.at("end"), 100.0);
}

TEST(CalibrationTab, Validators) {
    TabRig t;
    // Intermediate passes as accepted because a line edit lets such a text stand while typing goes
    // on; Invalid is what blocks a keystroke. validate() takes its text by non-const reference,
    // hence the copy.
    auto accepts = [](QLineEdit* e, const QString& text) {
        QString s = text;
        int pos = 0;
        return e->validator()->validate(s, pos) != QValidator::Invalid;
    };
    QLineEdit* shortName = t.tab->ui->le_shortName;
    EXPECT_TRUE(accepts(shortName, QString::fromUtf8("\xC2\xB0"
                                                     "C")));
    EXPECT_TRUE(accepts(shortName, "ABCD"));
    // Bytes alone do not decide for the short name: these five bytes are refused, while three
    // umlauts with six bytes pass. A further "a" makes seven bytes and is refused although it is
    // just the fourth character.
    EXPECT_FALSE(accepts(shortName, "ABCDE"));
    EXPECT_TRUE(accepts(shortName, QString::fromUtf8("\xC3\xA4\xC3\xB6\xC3\xBC")));
    EXPECT_FALSE(accepts(shortName, QString::fromUtf8("\xC3\xA4\xC3\xB6\xC3\xBC"
                                                      "a")));
    QLineEdit* name = t.tab->ui->le_name;
    EXPECT_TRUE(accepts(name, QString(15, 'n')));
    EXPECT_FALSE(accepts(name, QString(16, 'n')));
    // Eight characters of two bytes each make 16 bytes, one over the limit of 15, which shows that
    // the UTF-8 length is what counts.
    EXPECT_FALSE(accepts(name, QString::fromUtf8("\xC3\xA4").repeated(8)));
}

// Under a German desktop "1,5" typed into a number field or a points cell
// stays as typed (the comma keystroke is not dropped, which made it 15), and
// Write and Export refuse it with the field and the text instead of storing
// the field's default; the texts the window writes stay in the C locale.
TEST(CalibrationTab, DecimalCommaKeptAndRefusedUnderAGermanLocale) {
    // Declared ahead of the rig so that the German locale is in force while the widgets are built,
    // and still is when they are destroyed.
    const vorntest::GermanLocale german;
    TabRig t;
    t.w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(t.w.get()));
    CalibChannelConfig* tab = t.tab;
    // Sends key events instead of calling setText(), because setText() goes past the validator,
    // and the validator is where a comma could get lost.
    const auto typed = [](QLineEdit* e, const char* text) {
        e->clear();
        e->setFocus();
        QTest::keyClicks(e, text);
        QTest::keyClick(e, Qt::Key_Return);  // no fixup turns it into 1.5e+01
        return e->text();
    };
    // Coefficient mode: every number field keeps what was typed.
    tab->ui->gb_pointCalib->setChecked(false);
    // A fresh tab has its coefficient fields disabled, and a disabled field takes no typing.
    tab->ui->wi_coef->setEnabled(true);
    for (QLineEdit* e :
         {tab->ui->le_a0, tab->ui->le_a3, tab->ui->le_rangeStart, tab->ui->le_rangeEnd}) {
        EXPECT_EQ(typed(e, "1,5"), "1,5") << e->objectName().toStdString();
        e->clear();
    }
    struct Row {
        QLineEdit* field;
        const char* text;
        const char* error;
    };
    const Row rows[] = {
        {tab->ui->le_a0, "1,5", "channel 1: a0 is not a number: '1,5'"},
        {tab->ui->le_a3, "1,5e3", "channel 1: a3 is not a number: '1,5e3'"},
        {tab->ui->le_rangeStart, "0,5",
         "channel 1: calibration range start is not a number: '0,5'"},
        {tab->ui->le_rangeEnd, "-", "channel 1: calibration range end is not a number: '-'"},
    };
    // A copy of the sensor's stored configuration. Comparing against it after each refused Write
    // shows that no part of the record was sent, which the status text alone would not prove.
    const vornlib::Bytes held = t.rig.commands->calibration_config();
    // Each round puts one bad text in one field and clears it at the end, so the next round's
    // error can come from its own field alone. Write puts its own prefix before the error, while
    // Export shows the bare text.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        typed(r.field, r.text);
        EXPECT_THROW((void)tab->get_channel_config(), vornconfig::EditorError);
        t.w->_write();
        EXPECT_EQ(status(*t.w).toStdString(),
                  std::string("Writing configuration failed: ") + r.error);
        EXPECT_EQ(t.rig.commands->calibration_config(), held);  // nothing written
        calibtest::Dialogs dialogs;
        // A dialog that did open would be answered with a cancel and recorded in `seen`, so a
        // failure shows up below.
        dialogs.answer(std::nullopt);
        t.w->_export();
        EXPECT_EQ(status(*t.w).toStdString(), r.error);
        EXPECT_TRUE(dialogs.seen.empty());  // refused before the dialog
        r.field->clear();
    }
    // A blank field is its default, as before.
    EXPECT_EQ(tab->get_channel_config().conversion_factors.at("a1"), 1.0);

    // Point mode: a cell typed through its editor keeps "1,5" as well; the
    // fit leaves it out, and Write refuses it.
    tab->ui->gb_pointCalib->setChecked(true);
    tab->_order(1);
    t.rows({{"1", "3"}, {"2", "5"}, {"3", "7"}});
    QTableWidget* table = t.table();
    table->setCurrentCell(1, 1);
    // The cell editor is created by this call as a child of the table's viewport, which is where
    // the next line looks for it. Its text is selected before typing so that "5,5" replaces the
    // old 5.
    table->editItem(table->item(1, 1));
    auto* editor = table->viewport()->findChild<QLineEdit*>();
    ASSERT_TRUE(editor);
    editor->selectAll();
    QTest::keyClicks(editor, "5,5");
    QTest::keyClick(editor, Qt::Key_Return);
    calibtest::settle();  // the delegate commits the cell from the event loop
    EXPECT_EQ(table->item(1, 1)->text().toStdString(), "5,5");
    // The points (1, 3) and (3, 7) give the slope 4 / 2 = 2 and the intercept 1. Had "5,5" been
    // taken as 5.5, the slope would stay 2 but the intercept would rise to about 1.17.
    EXPECT_EQ(t.coefs(), QStringList({"1.0", "2.0", "", ""}));  // the fit of rows 1 and 3, C locale
    // The message counts rows from 1, so table row 1 is reported as row 2.
    t.w->_write();
    EXPECT_EQ(status(*t.w).toStdString(),
              "Writing configuration failed: channel 1: row 2 expected value is not a number: "
              "'5,5'");
    EXPECT_EQ(t.rig.commands->calibration_config(), held);
    // With a decimal point it is a point again, and Write goes through.
    table->item(1, 1)->setText("5.5");
    t.w->_write();
    EXPECT_EQ(status(*t.w).toStdString(), "Writing configuration succeeded");
}

TEST(CalibrationTab, ResetOfAPointTab) {
    TabRig t;
    t.rows({{"1", "3"}, {"2", "5"}, {"3", "7"}, {"4", "9"}, {"5", "11"}});
    t.tab->_order(1);
    ASSERT_EQ(t.tab->ui->le_rangeEnd->placeholderText(), "5.0");
    // The reset keeps the mode and the order and drops the data: the table returns to its two
    // starting rows, and fields, placeholders and both series are emptied. The record read
    // afterwards then holds the defaults, a1 = 1 and a range of 0 to 0.
    t.tab->ui->but_reset->click();
    EXPECT_TRUE(t.tab->ui->gb_pointCalib->isChecked());
    EXPECT_EQ(t.tab->_order(), 1);
    ASSERT_EQ(t.table()->rowCount(), 2);
    EXPECT_TRUE(t.table()->item(1, 0));
    EXPECT_FALSE(t.table()->item(1, 1));
    EXPECT_EQ(t.coefs(), QStringList({"", "", "", ""}));
    EXPECT_EQ(t.tab->ui->le_rangeStart->placeholderText(), "");
    EXPECT_EQ(t.tab->_pointSeries->count(), 0);
    EXPECT_EQ(t.tab->_curveSeries->count(), 0);
    const ChannelConfig c = t.tab->get_channel_config();
    EXPECT_EQ(c.conversion_factors.at("a1"), 1.0);
    EXPECT_EQ(c.calibration_range.at("start"), 0.0);
    EXPECT_EQ(c.calibration_range.at("end"), 0.0);
}

TEST(CalibrationPoints, FitAndPlot) {
    TabRig t;
    t.tab->_order(1);
    t.rows({{"1", "3"}, {"2", "5"}, {"3", "7"}});
    // The points lie on y = 1 + 2x. Coefficients above the chosen order are left blank, not
    // written as "0.0".
    EXPECT_EQ(t.coefs(), QStringList({"1.0", "2.0", "", ""}));
    EXPECT_EQ(t.tab->ui->le_rangeStart->placeholderText(), "1.0");
    EXPECT_EQ(t.tab->ui->le_rangeEnd->placeholderText(), "3.0");
    EXPECT_EQ(t.tab->_pointSeries->count(), 3);
    // The curve is sampled over the measured span, 1 to 3, with both ends hit exactly.
    ASSERT_EQ(t.tab->_curveSeries->count(), 300);
    EXPECT_EQ(t.tab->_curveSeries->at(0).x(), 1.0);
    EXPECT_EQ(t.tab->_curveSeries->at(299).x(), 3.0);
    // A typed range replaces the measured span of the curve.
    t.tab->ui->le_rangeEnd->setText("10");
    EXPECT_EQ(t.tab->_curveSeries->at(299).x(), 10.0);
    // A lone minus while typing counts as no range.
    t.tab->ui->le_rangeEnd->setText("-");
    EXPECT_EQ(t.tab->_curveSeries->at(299).x(), 3.0);

    // Two points at order 3: the minimum-norm solution.
    t.tab->_order(3);
    t.rows({{"0", "0"}, {"1", "1"}});
    // Two points leave a cubic open, as a1 + a2 + a3 = 1 is all that x = 1 demands. The expected
    // numbers follow when x is first mapped to t = 2x - 1, so that the span becomes -1 to 1: the
    // smallest solution there is (1 + t + t² + t³) / 4, which expands to x - 2x² + 2x³. A minimum
    // taken directly in x would give three thirds instead.
    EXPECT_EQ(t.coefs(), QStringList({"0.0", "1.0", "-2.0", "2.0"}));

    // Equal measured values: no fit, empty fields, the points only.
    t.rows({{"2", "1"}, {"2", "3"}});
    EXPECT_EQ(t.coefs(), QStringList({"", "", "", ""}));
    EXPECT_EQ(t.tab->_pointSeries->count(), 2);
    EXPECT_EQ(t.tab->_curveSeries->count(), 0);

    // One complete point: the plot cleared, the coefficients kept, both
    // placeholders that point's measured value.
    t.tab->ui->le_a0->setText("4.0");
    t.rows({{"7", "1"}});
    EXPECT_EQ(t.tab->ui->le_a0->text(), "4.0");
    EXPECT_EQ(t.tab->ui->le_rangeStart->placeholderText(), "7.0");
    EXPECT_EQ(t.tab->ui->le_rangeEnd->placeholderText(), "7.0");
    EXPECT_EQ(t.tab->_pointSeries->count(), 0);
}

TEST(CalibrationPoints, PairsWithinRows) {
    TabRig t;
    t.tab->_order(1);
    t.tab->ui->le_a0->setText("9.0");
    // The lone 2 and the lone 30 must not join into a pair (2, 30): a point needs both cells in
    // the same row. The half-filled rows do not count towards the range either, which is why its
    // end stays at 1.0.
    t.rows({{"1", "10"}, {"2", nullptr}, {nullptr, "30"}});
    // One point: no fit, the fields keep their texts.
    EXPECT_EQ(t.tab->ui->le_a0->text(), "9.0");
    EXPECT_EQ(t.tab->ui->le_rangeEnd->placeholderText(), "1.0");
    const auto points = t.tab->get_points();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0], std::make_pair(1.0, 10.0));
    // A cell that does not read makes get_points fail.
    t.rows({{"1", "10"}, {"x", "3"}});
    // get_points() is strict where the live fit just skips what it cannot read. A bad text also
    // counts in a row that is otherwise incomplete, as the next case shows with an empty measured
    // cell.
    EXPECT_THROW(t.tab->get_points(), std::invalid_argument);
    t.rows({{"", "nope"}});
    EXPECT_THROW(t.tab->get_points(), std::invalid_argument);
}

TEST(CalibrationPoints, Rows) {
    TabRig t;
    t.tab->_addRow();
    ASSERT_EQ(t.table()->rowCount(), 3);
    EXPECT_TRUE(t.table()->item(2, 0));
    // Rows with empty cells are no points and no error, so a new row can wait to be filled in.
    EXPECT_TRUE(t.tab->get_points().empty());
    t.table()->setCurrentCell(-1, -1);
    t.tab->_removeRow();  // no current cell: the last row
    EXPECT_EQ(t.table()->rowCount(), 2);
    t.tab->set_points({});
    EXPECT_EQ(t.table()->rowCount(), 0);
    t.tab->_removeRow();  // an empty table: only a recalculation
    EXPECT_EQ(t.table()->rowCount(), 0);
    t.rows({{"1", "1"}, {"2", "2"}, {"3", "3"}});
    t.table()->setCurrentCell(1, 0);
    // The removed row is the current one, so the third row moves up to index 1.
    t.tab->_removeRow();
    EXPECT_EQ(t.table()->item(1, 0)->text(), "3");
}

TEST(CalibrationPoints, SelectionFeedsTheReader) {
    TabRig t;
    t.rows({{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}});
    t.table()->clearSelection();
    // The reader fills measured values, so a selected cell in the expected column neither enables
    // the button nor enters the list.
    t.table()->item(0, 1)->setSelected(true);
    EXPECT_FALSE(t.tab->ui->but_read->isEnabled());
    // Row 3 is selected before row 1 on purpose: the list has to come out in row order, not in the
    // order of selection.
    t.table()->item(3, 0)->setSelected(true);
    t.table()->item(1, 0)->setSelected(true);
    EXPECT_TRUE(t.tab->ui->but_read->isEnabled());
    ASSERT_EQ(t.tab->_readSelected.size(), 2u);
    EXPECT_EQ(t.tab->_readSelected[0]->row(), 1);
    EXPECT_EQ(t.tab->_readSelected[1]->row(), 3);
}

TEST(CalibrationPoints, CoefficientMode) {
    TabRig t;
    t.tab->ui->gb_pointCalib->setChecked(false);
    t.tab->set_points({});
    // Needed a second time, because set_points() has just switched point mode on again.
    t.tab->ui->gb_pointCalib->setChecked(false);
    t.tab->calc();
    EXPECT_EQ(t.tab->_curveSeries->count(), 0);  // both ends 0.0
    t.tab->ui->le_rangeStart->setText("5");
    t.tab->ui->le_rangeEnd->setText("-5");
    // A range that runs backwards is valid: the curve goes from 5 down to -5, with its samples in
    // falling order.
    ASSERT_EQ(t.tab->_curveSeries->count(), 100);
    EXPECT_EQ(t.tab->_curveSeries->at(0).x(), 5.0);
    EXPECT_GT(t.tab->_curveSeries->at(1).x(), t.tab->_curveSeries->at(2).x());
    // The typed polynomial: a0 + a1 x at order 1.
    t.tab->_order(1);
    t.tab->ui->le_a0->setText("1");
    t.tab->ui->le_a1->setText("2");
    t.tab->ui->le_a3->setText("100");
    t.tab->calc();
    // At x = 5 the line gives 1 + 2 * 5 = 11. The 100 in a3 lies above order 1 and has to be
    // ignored; counted, it would make 12511.
    EXPECT_EQ(t.tab->_curveSeries->at(0).y(), 11.0);
    // The axes follow the curve.
    EXPECT_LE(t.tab->_axisY->min(), -9.0);
    EXPECT_GE(t.tab->_axisY->max(), 11.0);
}

// --- The plot's axes ---------------------------------------------------------

// An axis as the chart lays it out: a finite range, and a fixed count of
// ticks or a round step that gives a handful of them and that the chart can
// add to a tick of that magnitude.
void expect_few_ticks(const QValueAxis* a, const std::string& where) {
    // An ASSERT leaves just this helper, not the test that called it; the checks below would mean
    // nothing on an infinite range.
    ASSERT_TRUE(std::isfinite(a->min()) && std::isfinite(a->max())) << where;
    EXPECT_LT(a->min(), a->max()) << where;
    if (a->tickType() == QValueAxis::TicksDynamic) {
        // Guards against a step left over from an earlier range: a step of 1e-4 that suits 0 to
        // 1e-3 would put 1e13 ticks on an axis up to 1e9.
        EXPECT_LE((a->max() - a->min()) / a->tickInterval(), 20.0) << where;
        // A double holds about 16 digits, so a step far smaller than the tick it is added to
        // changes nothing, and a loop that adds steps would never reach the end. At 1e9 this bound
        // asks for a step of at least 1e-3.
        EXPECT_GE(a->tickInterval(), std::max(std::abs(a->min()), std::abs(a->max())) * 1e-12)
            << where;
    } else {
        EXPECT_LE(a->tickCount(), 20) << where;
    }
}

// The window shown, so that the chart lays its axes out on every change.
struct ShownTab : TabRig {
    ShownTab() {
        w->resize(900, 700);
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }
    void expect_axes(const std::string& where) {
        calibtest::settle();  // layout and paint
        expect_few_ticks(tab->_axisX, where + ", x axis");
        expect_few_ticks(tab->_axisY, where + ", y axis");
    }
};

TEST(CalibrationPlot, RangeJumpsKeepTheTicksFew) {
    ShownTab t;
    t.tab->ui->gb_pointCalib->setChecked(false);
    t.tab->ui->wi_coef->setEnabled(true);
    t.tab->_order(1);
    t.tab->ui->le_a0->setText("0");
    // With y = x the y axis has to cover the same values as the x axis, so each range below puts
    // both axes to the test.
    t.tab->ui->le_a1->setText("1");
    struct Range {
        const char* start;
        const char* end;
    };
    struct Row {
        const char* name;
        Range from, to;
        bool shown;  // the curve is drawn over `to`, and the x axis spans it
    };
    const Row rows[] = {
        {"1e-3 to 1e9", {"0", "1e-3"}, {"0", "1e9"}, true},
        {"1e9 to 1e-3", {"0", "1e9"}, {"0", "1e-3"}, true},
        {"negative, far from zero", {"0", "1e-3"}, {"-5e12", "-4e12"}, true},
        {"equal ends", {"0", "1e9"}, {"5", "5"}, false},
        {"infinite ends", {"0", "1e-3"}, {"-inf", "inf"}, false},
        {"not a number", {"0", "1e9"}, {"nan", "nan"}, false},
        {"near the largest doubles", {"0", "1e-3"}, {"-8e307", "8e307"}, true},
        {"from the largest doubles", {"-8e307", "8e307"}, {"0", "1e-3"}, true},
        {"a narrow span far from zero", {"0", "1e-3"}, {"1e9", "1000000000.000001"}, true},
        {"tiny numbers", {"0", "1e9"}, {"1e-300", "3e-300"}, true},
    };
    // Each row is a jump, because the state an axis keeps from `from` is what could spoil `to`.
    // The two ends are set one after the other, so the chart also passes through a mixed range,
    // such as -5e12 to 1e-3.
    for (const Row& r : rows) {
        t.tab->ui->le_rangeStart->setText(r.from.start);
        t.tab->ui->le_rangeEnd->setText(r.from.end);
        t.expect_axes(std::string(r.name) + ", before");
        t.tab->ui->le_rangeStart->setText(r.to.start);
        t.tab->ui->le_rangeEnd->setText(r.to.end);
        t.expect_axes(r.name);
        EXPECT_EQ(t.tab->_curveSeries->count() > 0, r.shown) << r.name;
        if (r.shown) {
            const double lo = std::stod(r.to.start), hi = std::stod(r.to.end);
            EXPECT_LE(t.tab->_axisX->min(), lo) << r.name;
            EXPECT_GE(t.tab->_axisX->max(), hi) << r.name;
            // An axis still as wide as the earlier range fails here: after the jump from 1e9 to
            // 1e-3 it may be 2.002 wide at most. The added 2.0 leaves room for the span of about
            // 1e-6 at 1e9, which has to be widened to get a usable step.
            EXPECT_LE(t.tab->_axisX->max() - t.tab->_axisX->min(), 2.0 * (hi - lo) + 2.0) << r.name;
        }
    }

    // Typing "e9" after "1.0" in the x coefficient over the range 0 to 100.
    t.tab->ui->le_rangeStart->setText("0");
    t.tab->ui->le_rangeEnd->setText("100");
    t.tab->ui->le_a1->setText("1.0");
    t.tab->calc();
    t.expect_axes("x coefficient 1.0");
    t.tab->ui->le_a1->setFocus();
    // Puts the cursor at the end without a selection, so that the keys append to "1.0" instead of
    // replacing it.
    t.tab->ui->le_a1->end(false);
    QTest::keyClicks(t.tab->ui->le_a1, "e9");
    ASSERT_EQ(t.tab->ui->le_a1->text(), "1.0e9");
    t.expect_axes("x coefficient 1.0e9");
    // At x = 100 the new coefficient gives 1e9 * 100 = 1e11. No calc() is called after the keys,
    // so typing itself has to redraw the plot.
    EXPECT_GE(t.tab->_axisY->max(), 1e11);
    // A constant curve far from zero: both ends of the y axis's data equal.
    t.tab->ui->le_a0->setText("1e9");
    t.tab->ui->le_a1->setText("0");
    t.tab->calc();
    t.expect_axes("a constant curve");
    EXPECT_LE(t.tab->_axisY->min(), 1e9);
    EXPECT_GE(t.tab->_axisY->max(), 1e9);

    // Points: a CSV file of large values after one of values near 0.001.
    t.tab->ui->gb_pointCalib->setChecked(true);
    // A typed range would override the measured span, and the axes are now meant to follow the
    // points.
    t.tab->ui->le_rangeStart->setText("");
    t.tab->ui->le_rangeEnd->setText("");
    QTemporaryDir dir;
    calibtest::Dialogs dialogs;
    // Small, large, small again: the axes have to grow and then shrink back. After the large file,
    // points up to 0.005 must not leave the x axis reaching beyond 0.01.
    for (const char* scale : {"0.001", "1e9", "0.001"}) {
        const double k = std::stod(scale);
        QByteArray csv;
        for (int i = 1; i <= 5; ++i)
            csv += QByteArray::number(i * k, 'g', 17) + "," +
                   QByteArray::number(2 * i * k, 'g', 17) + "\n";
        const QString path = dir.filePath(QString("points-%1.csv").arg(scale));
        ASSERT_TRUE(calibtest::write_file(path, csv));
        dialogs.answer(path);
        t.tab->_loadPoints();
        ASSERT_EQ(t.table()->rowCount(), 5) << scale;
        t.expect_axes(std::string("points of ") + scale);
        EXPECT_LE(t.tab->_axisX->min(), k) << scale;
        EXPECT_GE(t.tab->_axisX->max(), 5 * k) << scale;
        EXPECT_LE(t.tab->_axisX->max(), 10 * k) << scale;
    }
}

TEST(CalibrationPoints, SetPointsSwitchesToPointMode) {
    TabRig t;
    t.tab->ui->gb_pointCalib->setChecked(false);
    t.tab->ui->wi_coef->setEnabled(true);
    t.tab->_order(1);
    t.tab->set_points({{"1", "2.5"}, {"2", "4.5"}});
    EXPECT_TRUE(t.tab->ui->gb_pointCalib->isChecked());
    // The switch to point mode leaves the coefficient fields as they were, here enabled by the
    // lines above, unlike in a fresh tab.
    EXPECT_TRUE(t.tab->ui->wi_coef->isEnabled());
    EXPECT_EQ(t.table()->rowCount(), 2);
    EXPECT_EQ(t.tab->ui->le_a1->text(), "2.0");
}

// --- CSV points --------------------------------------------------------------

TEST(CalibrationCsv, LoadReplacesTheTableOnceAndKeepsTheMode) {
    TabRig t;
    QTemporaryDir dir;
    const QString path = dir.filePath("points.csv");
    ASSERT_TRUE(calibtest::write_file(path, "Measured;Expected\n1;3\n2;5\n3;7\n"));
    t.tab->ui->gb_pointCalib->setChecked(false);
    calibtest::Dialogs dialogs;
    dialogs.answer(path);
    t.tab->_loadPoints();  // the button itself is disabled with the group
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].caption, "Read form CSV");
    EXPECT_EQ(dialogs.seen[0].filters, QStringList({"CSV (*.csv)"}));
    EXPECT_EQ(dialogs.seen[0].directory, QDir(vornconfig::_docLocation()).absolutePath());
    ASSERT_EQ(t.table()->rowCount(), 3);
    EXPECT_EQ(t.table()->item(2, 1)->text(), "7");
    // Loading a file keeps the chosen mode, where a direct set_points() would switch to point
    // mode. The fit is checked once the group is on again: from (1, 3) to (3, 7) the slope is 2.
    EXPECT_FALSE(t.tab->ui->gb_pointCalib->isChecked());
    t.tab->ui->gb_pointCalib->setChecked(true);
    t.tab->_order(1);
    EXPECT_EQ(t.tab->ui->le_a1->text(), "2.0");
}

TEST(CalibrationCsv, ALargeFileLoadsWholeOnceWithABoundedPlot) {
    TabRig t;
    t.tab->_order(1);
    constexpr int kRows = 20000;
    QByteArray csv = "Measured,Expected\n";
    for (int i = 0; i < kRows; ++i) {
        // One point far off the line, in the middle of the file.
        const QByteArray expected =
            i == kRows / 2 ? QByteArray("1e6") : QByteArray::number(2 * i + 1);
        csv += QByteArray::number(i) + "," + expected + "\n";
    }
    QTemporaryDir dir;
    const QString path = dir.filePath("large.csv");
    ASSERT_TRUE(calibtest::write_file(path, csv));
    // Counts how often the curve is replaced as a whole. With a recalculation per cell, 20000 rows
    // of two cells would push this far beyond one and make the load very slow.
    int curves = 0;
    QObject::connect(t.tab->_curveSeries, &QXYSeries::pointsReplaced, [&] { ++curves; });
    calibtest::Dialogs dialogs;
    dialogs.answer(path);
    t.tab->_loadPoints();
    EXPECT_EQ(t.table()->rowCount(), kRows);
    EXPECT_EQ(t.tab->get_points().size(), std::size_t(kRows));
    EXPECT_EQ(t.tab->ui->le_rangeEnd->placeholderText(), "19999.0");
    EXPECT_EQ(curves, 1);  // one fit and plot for the whole file
    EXPECT_EQ(t.tab->_curveSeries->count(), 2000);
    EXPECT_EQ(t.tab->_curveSeries->at(1999).x(), kRows - 1.0);
    // The markers: a few thousand at most, the first and the outlier among
    // them, spread over the whole span.
    const QList<QPointF> markers = t.tab->_pointSeries->points();
    EXPECT_GT(markers.size(), 100);
    EXPECT_LE(markers.size(), 2000);
    EXPECT_TRUE(markers.contains(QPointF(0, 1)));
    EXPECT_TRUE(markers.contains(QPointF(kRows / 2, 1e6)));
    double last = 0;
    for (const QPointF& p : markers) last = std::max(last, p.x());
    // The last marker has to lie in the final 1/256 of the span, here at 19921.875 or above, so
    // thinning out may not cut off the end of the data.
    EXPECT_GE(last, kRows * (1.0 - 1.0 / 256));
}

TEST(CalibrationCsv, FaultsLeaveTheTable) {
    TabRig t;
    // One known row to start from; each fault below has to leave it in place, so a file must be
    // read and checked in full before the table is touched.
    t.rows({{"5", "6"}});
    QTemporaryDir dir;
    struct Row {
        const char* name;
        QByteArray bytes;
        QString message;
    };
    QByteArray ten;
    for (int i = 0; i < 10; ++i)
        ten += QByteArray::number(i) + "," + QByteArray::number(2 * i) + "\n";
    // Short lines, as in a 16 MiB file of four million: one point too many.
    QByteArray too_many = "m;e\n";
    for (std::size_t i = 0; i <= vornconfig::csv::kMaxPoints; ++i) too_many += "1;2\n";
    const Row rows[] = {
        {"empty", "", "Error while processing the csv file: Could not determine delimiter"},
        {"one field", ten + "5\n",
         "Error while processing the csv file: line 11: a point needs a measured and an expected "
         "value, the "
         "line holds one field"},
        {"not UTF-8", "1,2\n\xFF,3\n",
         "Error while processing the csv file: line 2: the text is not UTF-8 (byte 5)"},
        // One line is taken as the header: no point follows it.
        {"one line", "1,2\n",
         "Error while processing the csv file: no point after the header line, the table is kept"},
        {"the header alone", "Measured;Expected\n\n",
         "Error while processing the csv file: no point after the header line, the table is kept"},
        {"more points than a table takes", too_many,
         "Error while processing the csv file: line 200002: more than 200000 points; the table is "
         "kept"},
    };
    calibtest::Dialogs dialogs;
    for (const Row& r : rows) {
        const QString path = dir.filePath(QString(r.name) + ".csv");
        ASSERT_TRUE(calibtest::write_file(path, r.bytes));
        dialogs.answer(path);
        t.tab->_loadPoints();
        EXPECT_EQ(status(*t.w), r.message) << r.name;
        ASSERT_EQ(t.table()->rowCount(), 1) << r.name;
        EXPECT_EQ(t.table()->item(0, 0)->text(), "5");
    }
    // A file that is not there: the system's text; rejected: nothing.
    dialogs.answer(dir.filePath("missing.csv"));
    t.tab->_loadPoints();
    EXPECT_TRUE(status(*t.w).contains("missing.csv")) << status(*t.w).toStdString();
    // Cleared so that the empty status after the cancel proves that cancelling reports nothing;
    // otherwise the text about the missing file would still stand there.
    t.w->_statusbar->clearMessage();
    dialogs.answer(std::nullopt);
    t.tab->_loadPoints();
    EXPECT_TRUE(status(*t.w).isEmpty());
    EXPECT_EQ(t.table()->rowCount(), 1);
}

}  // namespace
