/*
 * Pins down how trtext::fill puts values into a text: by position for {} and by name for fields
 * such as {row}, leaving a placeholder as it stands when no value is given for it.
 */
#include <gtest/gtest.h>

#include "configurator/trtext.h"

namespace {

TEST(TrText, PositionalInOrder) {
    EXPECT_EQ(trtext::fill("v{} available", {"2.1.0"}), "v2.1.0 available");
    EXPECT_EQ(trtext::fill("<h1>{}</h1><h3>{}</h3>{} - {}", {"a", "b", "c", "d"}),
              "<h1>a</h1><h3>b</h3>c - d");
}

TEST(TrText, Named) {
    const QString t = "Kalibration - Kanal {channel}, Zeile {row}";
    EXPECT_EQ(trtext::fill(t, {{"channel", "3"}, {"row", "12"}}),
              "Kalibration - Kanal 3, Zeile 12");
    // A translation may put the named fields in another order.
    EXPECT_EQ(trtext::fill("{row}/{channel}", {{"channel", "1"}, {"row", "2"}}), "2/1");
}

TEST(TrText, ValuesAreNotRescanned) {
    // The value brings its own {} and {row}; both must come out as they went in.
    EXPECT_EQ(trtext::fill("Error: {}", {"bad {} and {row}"}), "Error: bad {} and {row}");
}

TEST(TrText, MissingValuesLeaveThePlaceholder) {
    EXPECT_EQ(trtext::fill("{} and {}", {"one"}), "one and {}");
    EXPECT_EQ(trtext::fill("Row {row}", QList<trtext::Named>{}), "Row {row}");
    EXPECT_EQ(trtext::fill("open { brace", {"x"}), "open { brace");
}

TEST(TrText, DoubledBracesAreLiteral) {
    // {{ gives { and }} gives }, so the first four characters become a literal {} that takes no
    // value, and x goes to the placeholder behind them.
    EXPECT_EQ(trtext::fill("{{}} {}", {"x"}), "{} x");
}

TEST(TrText, TextWithoutPlaceholdersUnchanged) {
    const QString md = "**bold** *it* (*.vcal) 100%";
    EXPECT_EQ(trtext::fill(md, {"unused"}), md);
}

}  // namespace
