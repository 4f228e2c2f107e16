// The channel editors' common part on both versions, the version-2 editor
// and its form.
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStringDecoder>
#include <QTranslator>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "configurator/channelconfig_1.h"
#include "configurator/channelconfig_2.h"
#include "configurator/validator.h"
#include "editors_test.h"
#include "vornlib/vornlib/json.h"

using editors_test::child;
using editors_test::error_of;
using editors_test::retype;
using editors_test::type;
using vornlib::DeviceUserConfig_2;

namespace {

// --- Common part, on editors of both versions ------------------------------

template <typename Editor>
class ChannelconfigBase : public ::testing::Test {};
using Editors = ::testing::Types<Channelconfig_1, Channelconfig_2>;
// The bodies below are compiled and run once for each type in Editors, with TypeParam standing for
// the editor. They may therefore use only members and child names that both editors have; a check
// for one version alone belongs in that version's own tests.
TYPED_TEST_SUITE(ChannelconfigBase, Editors);

// For five of the setters std::nullopt means "leave the field as it is"; for the short name's
// placeholder it means "empty it". A caller that passes on an absent value relies on this
// difference, so the six setters cannot be folded into one rule.
TYPED_TEST(ChannelconfigBase, WritingNoneKeepsTextsExceptTheShortNamePlaceholder) {
    TypeParam e(1);
    e.set_name(QString("Temperature"));
    e.set_name_ph(QString("Temp ph"));
    e.set_short_name(QString("T"));
    e.set_short_name_ph(QString("T ph"));
    e.set_unit(QString("K"));
    e.set_unit_ph(QString("K ph"));
    e.set_name(std::nullopt);
    e.set_name_ph(std::nullopt);
    e.set_short_name(std::nullopt);
    e.set_unit(std::nullopt);
    e.set_unit_ph(std::nullopt);
    EXPECT_EQ(e.name(), "Temperature");
    EXPECT_EQ(e.name_ph(), "Temp ph");
    EXPECT_EQ(e.short_name(), "T");
    EXPECT_EQ(e.unit(), "K");
    EXPECT_EQ(e.unit_ph(), "K ph");
    // Checked before its own nullopt write, which shows that the five writes above did not touch
    // this placeholder either.
    EXPECT_EQ(e.short_name_ph(), "T ph");
    e.set_short_name_ph(std::nullopt);
    EXPECT_EQ(e.short_name_ph(), "");
}

// The validators restrict keystrokes only. A text set from code goes in whole, because
// QLineEdit::setText does not ask the validator: the 36-byte unit stays although typing stops at
// 15 bytes, and "toolong" keeps its seven characters although typing stops at four.
TYPED_TEST(ChannelconfigBase, TextsAsWrittenEvenBeyondTheValidators) {
    TypeParam e(1);
    e.set_name(QString("  blanks kept  "));
    EXPECT_EQ(e.name(), "  blanks kept  ");
    e.set_name(QString(""));
    EXPECT_EQ(e.name(), "");
    const QString longer = QString("a name far longer than fifteen bytes");
    e.set_unit(longer);
    EXPECT_EQ(e.unit(), longer);
    e.set_short_name(QString("toolong"));
    EXPECT_EQ(e.short_name(), "toolong");
}

TYPED_TEST(ChannelconfigBase, DisplayModeAndDigits) {
    TypeParam e(1);
    auto* mode = child<QComboBox>(&e, "cb_disp_mode");
    // The item's position in the box is the mode number itself, so inserting or reordering items
    // would change the meaning of the stored modes. An assertion, since the texts below are read
    // by position.
    ASSERT_EQ(mode->count(), 3);
    EXPECT_EQ(mode->itemText(0), "-");
    EXPECT_EQ(mode->itemText(1), "Fix Point");
    EXPECT_EQ(mode->itemText(2), "Scientific");
    const char* shown[] = {"-", "Fix Point", "Scientific"};
    for (int m = 0; m < 3; ++m) {
        e.set_disp_mode(m);
        EXPECT_EQ(e.disp_mode(), m);
        EXPECT_EQ(mode->currentText(), shown[m]);
    }
    e.set_disp_mode(3);  // the record admits it; no item shows it
    // -1 is the combo box's index for "no current item". A mode without an item is thus not
    // remembered by the editor, and the next mode that has an item shows normally again.
    EXPECT_EQ(e.disp_mode(), -1);
    EXPECT_EQ(mode->currentText(), "");
    e.set_disp_mode(1);
    EXPECT_EQ(e.disp_mode(), 1);

    auto* digits = child<QSpinBox>(&e, "sp_disp_digits");
    EXPECT_EQ(digits->minimum(), 0);
    EXPECT_EQ(digits->maximum(), 7);
    // The spin box clamps to its range instead of refusing: 9 becomes 7 and -1 becomes 0. The
    // setter reports nothing, so a caller sees the change only by reading the value back.
    e.set_disp_digits(9);
    EXPECT_EQ(e.disp_digits(), 7);
    EXPECT_EQ(digits->text(), "7");
    e.set_disp_digits(-1);
    EXPECT_EQ(e.disp_digits(), 0);
    e.set_disp_digits(5);
    EXPECT_EQ(e.disp_digits(), 5);
}

// The limits of what a user can type: bytes of UTF-8, and at most four
// characters for the short name.
TYPED_TEST(ChannelconfigBase, TypingLimits) {
    TypeParam e(1);
    auto* short_name = child<QLineEdit>(&e, "le_shortName");
    // Five ASCII letters are only five bytes and would fit the six-byte limit, so it is the limit
    // of four characters that stops the E here.
    type(short_name, "ABCDE");
    EXPECT_EQ(short_name->text(), "ABCD");
    retype(short_name, QString::fromUtf8("äöüß"));  // 2 bytes each: the fourth would make 8
    EXPECT_EQ(short_name->text(), QString::fromUtf8("äöü"));
    // Two characters in three bytes: inside both limits, so the text is accepted whole.
    retype(short_name, QString::fromUtf8("°C"));
    EXPECT_EQ(short_name->text(), QString::fromUtf8("°C"));

    for (const char* name : {"le_name", "le_unit"}) {
        SCOPED_TRACE(name);
        auto* le = child<QLineEdit>(&e, name);
        type(le, "0123456789abcdefg");
        EXPECT_EQ(le->text(), "0123456789abcde");
        // Eight times two bytes make 16, one more than the 15 allowed. The eighth character is
        // refused as a whole, which leaves seven characters in 14 bytes, not half a character to
        // fill the fifteenth byte.
        retype(le, QString::fromUtf8("ääääääää"));
        EXPECT_EQ(le->text(), QString::fromUtf8("äääääää"));
    }
}

// The validators are compared by address: editors of both versions must point to the same objects.
// They must also have no parent, because Qt deletes children with their parent and the first
// editor destroyed would take the validator away from the others.
TEST(ChannelconfigValidators, OneSetSharedByEveryEditor) {
    Channelconfig_1 v1a(1), v1b(2);
    Channelconfig_2 v2(1);
    DoubleValidator* dv = Channelconfig_Base::double_validator();
    ByteSizeValidator* b6 = Channelconfig_Base::byte_size_validator_6();
    ByteSizeValidator* b15 = Channelconfig_Base::byte_size_validator_15();
    EXPECT_EQ(b6->byte_size(), 6);
    EXPECT_EQ(b6->char_size(), 4);
    EXPECT_EQ(b15->byte_size(), 15);
    // No value means that the names and units have no limit in characters, only the one in bytes.
    EXPECT_EQ(b15->char_size(), std::nullopt);
    for (const QWidget* e :
         {static_cast<QWidget*>(&v1a), static_cast<QWidget*>(&v1b), static_cast<QWidget*>(&v2)}) {
        EXPECT_EQ(child<QLineEdit>(e, "le_shortName")->validator(), b6);
        EXPECT_EQ(child<QLineEdit>(e, "le_name")->validator(), b15);
        EXPECT_EQ(child<QLineEdit>(e, "le_unit")->validator(), b15);
        EXPECT_EQ(dv->parent(), nullptr);
        EXPECT_EQ(b6->parent(), nullptr);
    }
    for (const char* f : {"le_a0", "le_a1", "le_b0", "le_b1", "le_b2", "le_b3", "le_c0", "le_c1"})
        EXPECT_EQ(child<QLineEdit>(&v1a, f)->validator(), dv) << f;
    // The version-2 coefficient fields take any keystroke. Whether a text is a number is decided
    // when the field is read and when the record is built, which the tests further down rely on.
    EXPECT_EQ(child<QLineEdit>(&v2, "le_a0")->validator(), nullptr);
    EXPECT_EQ(child<QLineEdit>(&v2, "le_a1")->validator(), nullptr);
}

// --- Version-2 form ----------------------------------------------------------

TEST(Channelconfig2Form, ObjectsAndTexts) {
    Channelconfig_2 e(3);
    EXPECT_EQ(e.objectName(), "Channelconfig");
    EXPECT_EQ(e.frameShape(), QFrame::StyledPanel);
    EXPECT_EQ(e.frameShadow(), QFrame::Raised);
    EXPECT_EQ(e.windowTitle(), "Form");
    // A label in spite of its le_ prefix, so the channel number can be shown but not edited, and
    // the lookup has to ask for a QLabel.
    auto* channel = child<QLabel>(&e, "le_channel");
    EXPECT_EQ(channel->text(), "3");
    EXPECT_TRUE(channel->font().bold());
    auto* reset = child<QPushButton>(&e, "but_reset");
    EXPECT_TRUE(reset->isFlat());
    EXPECT_EQ(reset->text(), "");
    // With an empty text and a flat frame the icon is all that shows of the button, so a resource
    // that fails to load would leave it invisible.
    EXPECT_FALSE(reset->icon().isNull());
    auto* active = child<QCheckBox>(&e, "cb_active");
    EXPECT_EQ(active->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(active->text(), "Active");
    EXPECT_FALSE(active->isChecked());
    EXPECT_EQ(child<QLabel>(&e, "label_9")->text(), QString::fromUtf8("+ x\u22C5"));
    EXPECT_EQ(child<QLineEdit>(&e, "le_a0")->placeholderText(), "0");
    EXPECT_EQ(child<QLineEdit>(&e, "le_a1")->placeholderText(), "1");
    EXPECT_EQ(child<QLineEdit>(&e, "le_a0")->sizePolicy().horizontalPolicy(),
              QSizePolicy::Expanding);
    auto* form = child<QFormLayout>(&e, "formLayout");
    EXPECT_EQ(form->rowCount(), 6);
    EXPECT_EQ(form->fieldGrowthPolicy(), QFormLayout::ExpandingFieldsGrow);
    const char* labels[] = {"Channel", "Short Name",       "Name",
                            "Unit",    "Visual Precision", "Conversion"};
    for (int row = 0; row < 6; ++row) {
        // itemAt gives the layout item, not the widget. The cast yields null for a widget of
        // another kind, and the assertion then stops the test before the text is read through it.
        auto* l = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        ASSERT_NE(l, nullptr) << row;
        EXPECT_EQ(l->text(), labels[row]);
    }
    EXPECT_EQ(form->itemAt(1, QFormLayout::FieldRole)->widget(),
              e.findChild<QWidget*>("le_shortName"));
    // Version 2 has no Clear box; its counterpart is the reset button, which empties the inputs at
    // once.
    EXPECT_EQ(e.findChild<QCheckBox*>("cb_clear"), nullptr);
}

// Tab follows the order the form makes its inputs in.
TEST(Channelconfig2Form, TabOrder) {
    Channelconfig_2 e(1);
    e.show();
    // Keyboard focus moves only in an active window, so the chain cannot be followed before the
    // window is shown and active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&e));
    const std::vector<QString> want = {"but_reset", "cb_active",    "le_shortName",   "le_name",
                                       "le_unit",   "cb_disp_mode", "sp_disp_digits", "le_a0",
                                       "le_a1",     "but_reset"};  // and round again
    // The start is counted in the chain: nine inputs and the return to the first make ten entries.
    // A new input needs its place in the list, and the length follows from want.size().
    EXPECT_EQ(editors_test::tab_chain(child<QWidget>(&e, "but_reset"), want.size()), want);
}

TEST(Channelconfig2Form, GermanCatalogue) {
    QTranslator de;
    ASSERT_TRUE(de.load(":/i18n/de.qm"));
    // The translator is needed only while the editor is built, since that is when the form looks
    // up its texts. It is removed before the checks so that later tests in this program see the
    // source texts again; the editor is expected to keep its German ones.
    QCoreApplication::installTranslator(&de);
    Channelconfig_2 e(1);
    QCoreApplication::removeTranslator(&de);
    // "Name", the "+ x⋅" label, the window title and the numeric placeholders read the same in
    // both languages; they are checked so that a catalogue entry cannot change them unnoticed.
    const std::pair<const char*, const char*> rows[] = {
        {"label", "Kanal"},      {"label_2", "Kurzname"},           {"label_3", "Name"},
        {"label_4", "Einheit"},  {"label_5", "Anzeigegenauigkeit"}, {"label_6", "Umrechnung"},
        {"label_9", "+ x\u22C5"}};
    for (const auto& [name, text] : rows)
        EXPECT_EQ(child<QLabel>(&e, name)->text(), QString::fromUtf8(text)) << name;
    EXPECT_EQ(child<QCheckBox>(&e, "cb_active")->text(), "Aktiviert");
    EXPECT_EQ(e.windowTitle(), "Form");
    EXPECT_EQ(child<QLineEdit>(&e, "le_a0")->placeholderText(), "0");
}

// --- Version-2 editor --------------------------------------------------------

TEST(Channelconfig2, NewEditorIsCleared) {
    // The constructor alone must leave the editor in the cleared state, without a call to
    // set_clear or a click on the reset button.
    Channelconfig_2 e(3);
    EXPECT_EQ(e.short_name(), "");
    EXPECT_EQ(e.short_name_ph(), "");
    EXPECT_EQ(e.name_ph(), "");
    EXPECT_EQ(e.unit_ph(), "");
    EXPECT_EQ(e.disp_mode(), 0);
    EXPECT_EQ(e.disp_digits(), 0);
    EXPECT_EQ(child<QLineEdit>(&e, "le_a0")->text(), "");
    EXPECT_TRUE(e.clear());
    // The coefficient fields are empty, yet the record holds both keys: an empty field counts as
    // its placeholder, 0 for a0 and 1 for a1. Together they are the identity, 0 + 1⋅x.
    const DeviceUserConfig_2::ChannelConfig c = e.get_channel_config();
    EXPECT_FALSE(c.active);
    EXPECT_EQ(c.short_, "");
    EXPECT_EQ(c.name, "");
    EXPECT_EQ(c.unit, "");
    EXPECT_EQ(c.display_accuracy, vornlib::DisplayAccuracy(0, 0));
    EXPECT_EQ(c.conversion_factors,
              (vornlib::OrderedMap<std::string, double>{{"a0", 0.0}, {"a1", 1.0}}));
}

// Texts of the coefficient fields against Python's float() (see oracle.py);
// a text that is no number reads as the placeholder's value.
TEST(Channelconfig2, ReadingTheCoefficientFields) {
    // Both fields get the same text, so that the two defaults can be told apart: "2,5" gives 0.0
    // in a0 but 1.0 in a1, while "1_000" gives 1000.0 in both, as underscores between digits are
    // allowed.
    Channelconfig_2 e(1);
    auto* a0 = child<QLineEdit>(&e, "le_a0");
    auto* a1 = child<QLineEdit>(&e, "le_a1");
    const struct {
        const char* text;
        double a0, a1;
    } rows[] = {
        {"2,5", 0.0, 1.0},       {"abc", 0.0, 1.0}, {" 2.5 ", 2.5, 2.5}, {"1_000", 1000.0, 1000.0},
        {"1e3", 1000.0, 1000.0}, {".5", 0.5, 0.5},  {"-", 0.0, 1.0},     {"", 0.0, 1.0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        a0->setText(r.text);
        a1->setText(r.text);
        EXPECT_EQ(e.a0(), r.a0);
        EXPECT_EQ(e.a1(), r.a1);
        EXPECT_EQ(a0->text(), r.text);  // never rewritten
    }
}

// The cases of oracles/number_oracle.json (gen_number_oracles.py).
vornlib::ValueList number_oracle() {
    // The path starts from this source file's own path as the compiler recorded it, so the source
    // tree must still be reachable when the test runs. Two steps up from the file lead to the
    // directory that holds oracles.
    const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "oracles" /
                      "number_oracle.json";
    // Opened in binary mode so that no line-end translation alters the bytes before they are
    // parsed.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const vornlib::Value o = vornlib::json_loads(ss.str());
    return o.as_map().at(vornlib::ValueKey(std::string("cases"))).as_list();
}

// The UTF-8 text as it stands: QString::fromUtf8 drops a leading byte-order
// mark, which is one of the cases.
QString from_utf8(const std::string& text) {
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    // The length is passed explicitly because a case may contain a NUL, at which a plain C string
    // would end.
    return decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

// A text for a trace: code points beyond printable ASCII as U+XXXX.
std::string shown(const QString& text) {
    std::string out;
    // Going through UCS-4 joins surrogate pairs, so a character beyond U+FFFF is printed as one
    // code point and not as two halves.
    for (const char32_t c : text.toUcs4()) {
        // The range starts at 0x21 and not at 0x20, so that a plain blank is spelled out too, as
        // <U+0020>. In these cases the blanks are what matters, and they would be lost in a
        // failure message.
        if (c >= 0x21 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

// White space around a coefficient, against Python's float(): every
// character float() ignores around a number is ignored, in any number and
// mix, and nothing else (not the separators 0x1C to 0x1F, not look-alikes
// such as the zero width space, not white space inside the number);
// non-ASCII digits stay no number. A blank text reads as the default and
// builds the record with it; any other text that is no number reads as the
// default and is refused when the record is built.
TEST(Channelconfig2, CoefficientTextsWithWhiteSpaceAsPythonFloat) {
    // The explicit return type makes the lambda return a reference into the case; without it each
    // lookup would copy the value. The reference is valid as long as the list of cases lives.
    const auto field = [](const vornlib::Value& c, const char* key) -> const vornlib::Value& {
        return c.as_map().at(vornlib::ValueKey(std::string(key)));
    };
    // Plain == is not enough here: NaN is unequal to itself, and -0.0 equals 0.0. The comparison
    // therefore treats two NaNs as the same and tells the two zeros apart by their sign bit.
    const auto same = [](double got, double expected) {
        return std::isnan(expected)
                   ? std::isnan(got)
                   : got == expected && std::signbit(got) == std::signbit(expected);
    };
    const vornlib::ValueList cases = number_oracle();
    // Guards against a truncated or emptied oracle, with which the loop would pass without
    // checking much or anything.
    ASSERT_GT(cases.size(), 400u);
    Channelconfig_2 e(1);
    auto* a0 = child<QLineEdit>(&e, "le_a0");
    for (const auto& c : cases) {
        const QString text = from_utf8(field(c, "text").as_text());
        // Makes sure that the decoding lost nothing. Otherwise the field would be tested with a
        // text other than the one Python was given.
        ASSERT_EQ(text.toStdString(), field(c, "text").as_text());
        SCOPED_TRACE(shown(text));
        std::optional<double> want;
        // Python's result counts only if there is one and the text has no non-ASCII digits. Python
        // reads those as numbers too, but here they are expected to be refused, so want stays
        // empty for them.
        if (field(c, "float").is_text() && !field(c, "non_ascii_digit").as_bool()) {
            const std::string& repr = field(c, "float").as_text();
            double v = 0;
            // from_chars does not depend on the locale and also reads the "inf" and "nan" that
            // Python's repr gives, so the expected value is exactly the double Python had.
            ASSERT_EQ(std::from_chars(repr.data(), repr.data() + repr.size(), v).ec, std::errc());
            want = v;
        }
        a0->setText(text);
        EXPECT_TRUE(same(e.a0(), want.value_or(0.0))) << e.a0();
        double built = 0;
        // The record is built inside the lambda so that a refusal can be caught and its message
        // compared. When it throws, built keeps its 0.0, which is why built is compared only in
        // the branch that expects no error.
        const std::string error = error_of<vornconfig::CoefficientTextError>(
            [&] { built = e.get_channel_config().conversion_factors.at("a0"); });
        if (want || field(c, "blank").as_bool()) {
            EXPECT_EQ(error, "no error");
            EXPECT_TRUE(same(built, want.value_or(0.0))) << built;
        } else {  // (a NUL in the text ends the message there)
            EXPECT_EQ(error, ("a0 is not a number: '" + text.toStdString() + "'").c_str());
        }
    }
}

// The writing rule, against Python's repr() of the same doubles.
TEST(Channelconfig2, WritingTheCoefficientFields) {
    // The text is the shortest one that reads back as the same double, so a widened float shows
    // its full tail: 0.1f gives 0.10000000149011612. Exponents appear from 1e16 upwards and below
    // 0.0001, and a whole number keeps its ".0".
    Channelconfig_2 e(1);
    auto* a0 = child<QLineEdit>(&e, "le_a0");
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* text;
    } rows[] = {
        {0.0, "0.0"},
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {static_cast<double>(1e20f), "1.0000000200408773e+20"},
        {1e-05, "1e-05"},
        {1e16, "1e+16"},
        {0.0001, "0.0001"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& r : rows) {
        e.set_a0(r.value);
        EXPECT_EQ(a0->text(), r.text);
        // NaN is left out because it never equals itself. The sign is checked separately since
        // -0.0 == 0.0 would hide a lost minus.
        if (!std::isnan(r.value)) {
            EXPECT_EQ(e.a0(), r.value) << r.text;  // reads back exactly
            EXPECT_EQ(std::signbit(e.a0()), std::signbit(r.value)) << r.text;
        }
    }
}

// A record with each input set. The coefficients are floats widened to double, so any detour
// through fewer digits would change them visibly. DisplayAccuracy takes the digits first and the
// mode second: three digits, mode 2.
DeviceUserConfig_2::ChannelConfig sensor_channel() {
    DeviceUserConfig_2::ChannelConfig c;
    c.active = true;
    c.short_ = "T";
    c.name = "Temp";
    c.unit = "K";
    c.display_accuracy = vornlib::DisplayAccuracy(3, 2);
    c.conversion_factors["a0"] = static_cast<double>(0.1f);
    c.conversion_factors["a1"] = static_cast<double>(1e20f);
    return c;
}

TEST(Channelconfig2, ShowsAndBuildsARecordBitForBit) {
    Channelconfig_2 e(1);
    const auto in = sensor_channel();
    e.set_channel_config(in);
    EXPECT_EQ(child<QLineEdit>(&e, "le_a0")->text(), "0.10000000149011612");
    EXPECT_EQ(child<QLineEdit>(&e, "le_a1")->text(), "1.0000000200408773e+20");
    EXPECT_EQ(e.disp_mode(), 2);
    EXPECT_EQ(e.disp_digits(), 3);
    const auto out = e.get_channel_config();
    EXPECT_EQ(out.active, in.active);
    EXPECT_EQ(out.short_, in.short_);
    EXPECT_EQ(out.name, in.name);
    EXPECT_EQ(out.unit, in.unit);
    EXPECT_EQ(out.display_accuracy, in.display_accuracy);
    // An exact comparison of doubles, on purpose: the values went out through the text fields and
    // back, and a rounding anywhere on that way fails here.
    EXPECT_EQ(out.conversion_factors, in.conversion_factors);
    EXPECT_FALSE(e.clear());
}

TEST(Channelconfig2, EmptyRecordTextsKeepTheFieldsAndDefaultsAreShown) {
    // An empty text in a record does not overwrite the field, but coefficients are written even
    // when they equal their defaults: the fields then hold "0.0" and "1.0" instead of showing
    // their placeholders.
    Channelconfig_2 e(1);
    e.set_name(QString("Humidity"));
    e.set_name_ph(QString("Humidity"));
    DeviceUserConfig_2::ChannelConfig c;  // empty texts, a0 0.0, a1 1.0
    e.set_channel_config(c);
    EXPECT_EQ(e.name(), "Humidity");
    EXPECT_EQ(e.get_channel_config().name, "Humidity");
    EXPECT_EQ(child<QLineEdit>(&e, "le_a0")->text(), "0.0");
    EXPECT_EQ(child<QLineEdit>(&e, "le_a1")->text(), "1.0");
    // An empty string, unlike std::nullopt, does empty the field. The editor then counts as clear
    // although the name's placeholder is still "Humidity": placeholders are not content.
    e.set_name(QString(""));
    EXPECT_TRUE(e.clear());  // 0.0 and 1.0 are the defaults
}

TEST(Channelconfig2, ModeThreeIsPassedOnAsMinusOne) {
    Channelconfig_2 e(1);
    auto c = sensor_channel();
    c.display_accuracy = vornlib::DisplayAccuracy(1, 3);
    e.set_channel_config(c);
    EXPECT_EQ(e.disp_mode(), -1);
    EXPECT_EQ(e.get_channel_config().display_accuracy.mode, -1);
    // The packed byte still carries mode 3 above the three bits of the digits: (3 << 3) | 1 is 25.
    // The record's mode field says -1, but the byte is the one that the original accuracy of one
    // digit and mode 3 stands for.
    EXPECT_EQ(e.get_channel_config().display_accuracy.pack_byte(), (3 << 3) | 1);
}

TEST(Channelconfig2, ResetButtonClears) {
    Channelconfig_2 e(1);
    e.set_short_name(QString("T"));
    e.set_short_name_ph(QString("T"));
    e.set_name_ph(QString("Temperature"));
    e.set_unit_ph(QString("K"));
    e.set_channel_config(sensor_channel());
    // A real click instead of set_clear, so that the button's connection is tested as well.
    QTest::mouseClick(child<QPushButton>(&e, "but_reset"), Qt::LeftButton);
    EXPECT_FALSE(e.active());
    for (const char* f : {"le_shortName", "le_name", "le_unit", "le_a0", "le_a1"}) {
        EXPECT_EQ(child<QLineEdit>(&e, f)->text(), "") << f;
    }
    EXPECT_EQ(e.short_name_ph(), "");
    EXPECT_EQ(e.name_ph(), "");
    EXPECT_EQ(e.unit_ph(), "");
    // The reset empties the placeholders of the three texts but not those of the coefficients,
    // which show the defaults that empty fields stand for. The channel number below stays too.
    EXPECT_EQ(child<QLineEdit>(&e, "le_a0")->placeholderText(), "0");
    EXPECT_EQ(child<QLineEdit>(&e, "le_a1")->placeholderText(), "1");
    EXPECT_EQ(e.disp_mode(), 0);
    EXPECT_EQ(e.disp_digits(), 0);
    EXPECT_EQ(child<QLabel>(&e, "le_channel")->text(), "1");
    EXPECT_TRUE(e.clear());
}

// What makes a reset editor no longer clear. A ticked Active counts, so an
// active channel with empty texts is written, not dropped; a coefficient text
// that is no number counts too, so the page reports it.
TEST(Channelconfig2, ClearTest) {
    // Coefficients are judged by value and not by text: "-0" equals 0.0, "1.00" equals 1.0, and
    // blanks count as the default. "2,5" would also read as a0's default, so clear() needs a
    // separate look at whether the text is a number.
    const struct {
        const char* name;
        std::function<void(Channelconfig_2&)> edit;
        bool clear;
    } rows[] = {
        {"nothing", [](Channelconfig_2&) {}, true},
        {"Active ticked", [](Channelconfig_2& e) { child<QCheckBox>(&e, "cb_active")->click(); },
         false},
        {"letter in short name",
         [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_shortName"), "x"); }, false},
        {"letter in name", [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_name"), "x"); },
         false},
        {"letter in unit", [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_unit"), "x"); },
         false},
        {"mode",
         [](Channelconfig_2& e) { child<QComboBox>(&e, "cb_disp_mode")->setCurrentIndex(1); },
         false},
        {"digits", [](Channelconfig_2& e) { child<QSpinBox>(&e, "sp_disp_digits")->setValue(2); },
         false},
        {"a0 of another value",
         [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_a0"), "2"); }, false},
        {"a1 of another value",
         [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_a1"), "2"); }, false},
        {"a0 typed 0.0", [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_a0"), "0.0"); },
         true},
        {"a0 typed -0", [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_a0"), "-0"); },
         true},
        {"a1 typed 1", [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_a1"), "1"); }, true},
        {"a1 typed 1.00", [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_a1"), "1.00"); },
         true},
        {"a0 blanks", [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_a0"), "  "); }, true},
        {"a0 no number", [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_a0"), "2,5"); },
         false},
        {"a1 no number", [](Channelconfig_2& e) { type(child<QLineEdit>(&e, "le_a1"), "abc"); },
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new editor for each row keeps one edit from leaking into the next. It is filled and
        // then reset, so that the row starts from a real reset and not merely from the
        // constructor's state.
        Channelconfig_2 e(1);
        e.set_channel_config(sensor_channel());
        QTest::mouseClick(child<QPushButton>(&e, "but_reset"), Qt::LeftButton);
        r.edit(e);
        EXPECT_EQ(e.clear(), r.clear);
    }
}

TEST(Channelconfig2, WritingClear) {
    Channelconfig_2 e(1);
    e.set_channel_config(sensor_channel());
    // Writing false changes nothing, while writing true empties the inputs just as the button
    // does. A caller can therefore pass on a flag without losing a channel that is not to be
    // cleared.
    e.set_clear(false);
    EXPECT_EQ(e.short_name(), "T");
    EXPECT_TRUE(e.active());
    EXPECT_FALSE(e.clear());
    e.set_clear(true);
    EXPECT_EQ(e.short_name(), "");
    EXPECT_FALSE(e.active());
    EXPECT_TRUE(e.clear());
}

// A coefficient text that is no number is refused when the record is built,
// instead of sending the default in its place.
TEST(Channelconfig2, RecordRefusesACoefficientTextThatIsNoNumber) {
    Channelconfig_2 e(2);
    const struct {
        const char* field;
        const char* text;
        const char* message;
    } rows[] = {{"le_a0", "2,5", "a0 is not a number: '2,5'"},
                {"le_a1", "1e", "a1 is not a number: '1e'"},
                {"le_a0", "nan(1)", "a0 is not a number: 'nan(1)'"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // The editor is reused, so this call also overwrites the bad text of the previous row.
        // Otherwise the third row could report a leftover from a1 instead of its own field.
        e.set_channel_config(sensor_channel());
        child<QLineEdit>(&e, r.field)->setText(r.text);
        EXPECT_EQ(error_of<vornconfig::CoefficientTextError>([&] { (void)e.get_channel_config(); }),
                  r.message);
    }
    // Blank and empty texts are the exception to the refusal: they stand for the defaults, 0.0 for
    // a0 and 1.0 for a1.
    child<QLineEdit>(&e, "le_a0")->setText(" ");
    child<QLineEdit>(&e, "le_a1")->setText("");
    EXPECT_EQ(e.get_channel_config().conversion_factors.at("a0"), 0.0);
    EXPECT_EQ(e.get_channel_config().conversion_factors.at("a1"), 1.0);
}

}  // namespace
