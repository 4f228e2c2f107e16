/*
 * Checks two input validators with tables of texts and expected verdicts. ByteSizeValidator limits
 * a text by its UTF-8 bytes and, if asked, by its code points; its rows go through run(), which
 * also sees that text and cursor stay untouched. DoubleValidator gets its rows under a German
 * default locale. Plain tests cover the stored limits, fixup and the settings it shares with
 * QDoubleValidator.
 */
#include <gtest/gtest.h>

#include <QLocale>
#include <optional>

#include "configurator/validator.h"
#include "tests/configurator/german_locale.h"

namespace {

// validate takes text and cursor by reference and may rewrite them, so both are noted first and
// compared afterwards. Only a ByteSizeValidator is held to this; for another type the cast gives
// null and just the state is returned.
QValidator::State run(const QValidator& v, QString text, int pos = 0) {
    const QString before = text;
    const int pos_before = pos;
    const QValidator::State st = v.validate(text, pos);
    if (dynamic_cast<const ByteSizeValidator*>(&v)) {
        EXPECT_EQ(text, before) << "validator changed the text";
        EXPECT_EQ(pos, pos_before) << "validator moved the cursor";
    }
    return st;
}

struct ByteRow {
    // Becomes part of the test's name, so it must be unique in its table and a valid gtest name.
    const char* name;
    int byte_size;
    std::optional<int> char_size;
    QString text;
    QValidator::State expected;
};

// A QString holds it as two UTF-16 units, so size() says 2 where a count of code points says 1.
const QString kNonBmp = QString::fromUcs4(U"\U0001F600");  // one code point, four UTF-8 bytes

class ByteSize : public ::testing::TestWithParam<ByteRow> {};

TEST_P(ByteSize, Table) {
    const ByteRow& r = GetParam();
    ByteSizeValidator v(r.byte_size, r.char_size);
    // Once with the cursor at the start and once at the end: the verdict must not depend on it.
    EXPECT_EQ(run(v, r.text), r.expected);
    EXPECT_EQ(run(v, r.text, static_cast<int>(r.text.size())), r.expected);
}

// Three umlauts take 2 bytes each and just fill 6 bytes; one more a makes 7 and fails, though 4
// characters would be allowed. Two non-BMP characters take 8 bytes: too many for 6, but right for
// a limit of 8 bytes and 2 characters, where counting UTF-16 units would give 4.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteSize,
    ::testing::Values(
        ByteRow{"short_empty", 6, 4, QString(), QValidator::Acceptable},
        ByteRow{"short_four_ascii", 6, 4, "abcd", QValidator::Acceptable},
        ByteRow{"short_five_ascii", 6, 4, "abcde", QValidator::Invalid},
        ByteRow{"short_three_umlauts", 6, 4, QString::fromUtf8("äöü"), QValidator::Acceptable},
        ByteRow{"short_three_umlauts_and_a", 6, 4, QString::fromUtf8("äöüa"), QValidator::Invalid},
        ByteRow{"short_one_non_bmp", 6, 4, kNonBmp, QValidator::Acceptable},
        ByteRow{"short_two_non_bmp", 6, 4, kNonBmp + kNonBmp, QValidator::Invalid},
        ByteRow{"chars_count_code_points", 8, 2, kNonBmp + kNonBmp, QValidator::Acceptable},
        ByteRow{"chars_limit_code_points", 12, 2, kNonBmp + kNonBmp + kNonBmp, QValidator::Invalid},
        ByteRow{"long_empty", 15, std::nullopt, QString(), QValidator::Acceptable},
        ByteRow{"long_15_ascii", 15, std::nullopt, QString(15, u'x'), QValidator::Acceptable},
        ByteRow{"long_16_ascii", 15, std::nullopt, QString(16, u'x'), QValidator::Invalid},
        ByteRow{"long_eight_umlauts", 15, std::nullopt, QString(8, QChar(0x00E4)),
                QValidator::Invalid},
        ByteRow{"long_seven_umlauts", 15, std::nullopt, QString(7, QChar(0x00E4)),
                QValidator::Acceptable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ByteSize, KeepsItsLimits) {
    ByteSizeValidator a(6, 4);
    EXPECT_EQ(a.byte_size(), 6);
    EXPECT_EQ(a.char_size(), 4);
    ByteSizeValidator b(15);
    EXPECT_FALSE(b.char_size().has_value());
}

struct DoubleRow {
    const char* name;
    const char* text;
    QValidator::State expected;
};

// The locale member is built with the fixture, before the test body creates its validator, and
// lasts until the test is over.
class Double : public ::testing::TestWithParam<DoubleRow> {
  protected:
    // The editors must not follow a German default locale.
    const vorntest::GermanLocale german_;
};

TEST_P(Double, TableUnderGermanDefaultLocale) {
    const DoubleRow& r = GetParam();
    DoubleValidator v;
    QString text = QString::fromUtf8(r.text);
    int pos = static_cast<int>(text.size());
    EXPECT_EQ(v.validate(text, pos), r.expected) << r.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Double,
    ::testing::Values(DoubleRow{"empty", "", QValidator::Acceptable},
                      DoubleRow{"point", "2.5", QValidator::Acceptable},
                      DoubleRow{"integer", "-3", QValidator::Acceptable},
                      DoubleRow{"exponent", "1.5e-3", QValidator::Acceptable},
                      DoubleRow{"lone_minus", "-", QValidator::Intermediate},
                      // Kept as typed, never complete input:
                      // refused where the number is taken.
                      DoubleRow{"comma_decimal", "2,5", QValidator::Intermediate},
                      DoubleRow{"comma_group", "1,000", QValidator::Intermediate},
                      DoubleRow{"letters", "abc", QValidator::Intermediate}),
    [](const auto& info) { return std::string(info.param.name); });

// QDoubleValidator's fixup, which a line edit runs on Return and when it
// loses focus, would make "1,5" 1.5e+01; this one leaves every text alone.
TEST(Double, FixupLeavesTheText) {
    DoubleValidator v;
    for (const char* t : {"1,5", "1,000", "-", "abc", "1e"}) {
        QString text = t;
        v.fixup(text);
        EXPECT_EQ(text, t);
    }
}

// A plain TEST does not use the fixture class of the same name, so no German locale is set up
// here.
TEST(Double, DefaultSettingsOtherwise) {
    DoubleValidator v;
    // Supplies the expected range and decimals, so that no Qt default is written down in this
    // test.
    const QDoubleValidator plain;
    EXPECT_EQ(v.bottom(), plain.bottom());
    EXPECT_EQ(v.top(), plain.top());
    EXPECT_EQ(v.decimals(), plain.decimals());
    EXPECT_EQ(v.notation(), QDoubleValidator::ScientificNotation);
    EXPECT_EQ(v.locale().decimalPoint(), u".");
}

}  // namespace
