// The record pretty printer of the log.
#include <gtest/gtest.h>

#include "vornlib/vornlib/formatter.h"
#include "vornlib/vornlib/vorndevice/config.h"

using namespace vornlib;

namespace {

// Inserts in the order written, so the expected texts below can rely on that order; a key given
// twice would keep its first place and take the later value.
ValueMap mapOf(std::initializer_list<std::pair<ValueKey, Value>> kv) {
    ValueMap m;
    for (const auto& [k, v] : kv) m.insert_or_assign(k, v);
    return m;
}

ValueKey K(const char* s) {
    return ValueKey(std::string(s));
}
// Overload for integer keys, which are a kind of their own next to text keys. K(1) picks this one,
// but a literal K(0) would not compile: 0 converts equally well to a null pointer for the other
// overload.
ValueKey K(std::int64_t n) {
    return ValueKey(n);
}

}  // namespace

TEST(Formatter, WorkedExample) {
    Formatter f;
    const Value da =
        Value::named_record("DisplayAccuracy", {{"digits", 2}, {"mode", 0}, {"fmt", "0.2f"}});
    // The unit is split into two literals because a hex escape takes every hex digit that follows:
    // written in one piece, the C would be read as part of \xB0.
    const Value ch = Value::named_record("Channel", {{"short", "T"},
                                                     {"name", "Temp"},
                                                     {"unit",
                                                      "\xC2\xB0"
                                                      "C"},
                                                     {"display_accuracy", da}});
    const Value rec = Value::named_record("Rsp", {{"sensor_name", "abc"},
                                                  {"nb_of_channels", 2},
                                                  {"channels", mapOf({{K(1), ch}})},
                                                  {"values", ValueList{21.5, 0.1f}}});
    // Each nesting level adds two blanks. Map entries and record fields get "- label: ", while
    // list items get their index in brackets and no dash. The value 0.1f is widened to double
    // before printing, hence 0.10000000149011612 and not 0.1.
    EXPECT_EQ(f(rec),
              "- Sensor name: 'abc'\n"
              "- Nb of channels: 2\n"
              "- Channels: \n"
              "  - 1: \n"
              "    - Short: 'T'\n"
              "    - Name: 'Temp'\n"
              "    - Unit: '\xC2\xB0"
              "C'\n"
              "    - Display accuracy: \n"
              "      - Digits: 2\n"
              "      - Mode: 0\n"
              "      - Fmt: '0.2f'\n"
              "- Values: \n"
              "  [0]: 21.5\n"
              "  [1]: 0.10000000149011612");
}

TEST(Formatter, ScalarsAtTopLevel) {
    Formatter f;
    EXPECT_EQ(f(Value(5)), "5");
    EXPECT_EQ(f(Value("abc")), "'abc'");
    EXPECT_EQ(f(Value("a\nb")), "'ab'");  // the first line feed goes (step 4)
    EXPECT_EQ(f(Value()), "None");
    EXPECT_EQ(f(Value(true)), "True");
    // Bytes print as Python shows them: 0x01 has no printable form and becomes \x01, 0x41 is the
    // letter A.
    EXPECT_EQ(f(Value(Bytes{0x01, 0x41})), "b'\\x01A'");
    // A single quote among the bytes switches the delimiter to double quotes, so the quote itself
    // needs no backslash.
    EXPECT_EQ(f(Value(Bytes{'\'', '\t'})), "b\"'\\t\"");
    EXPECT_EQ(f(Value(DeviceConfig::t0)), "01.01.2000 00:00:00 UTC");
    // Without a zone there is no zone name to print, but the blank before it stays.
    EXPECT_EQ(f(Value(DateTime::from_parts(2023, 5, 1, 12, 0, 0, 0, std::nullopt))),
              "01.05.2023 12:00:00 ");
    // Empty containers give no text at all, not even brackets.
    EXPECT_EQ(f(Value(ValueMap{})), "");
    EXPECT_EQ(f(Value(ValueList{})), "");
    EXPECT_EQ(f(Value::tuple({})), "");
    Formatter g;
    EXPECT_EQ(g(Value(), Formatter::Settings{.print_none = false}), "");
}

TEST(Formatter, Labels) {
    EXPECT_EQ(Formatter::label(K("nb_of_channels")), "Nb of channels");
    EXPECT_EQ(Formatter::label(K("current_cycle_cold")), "Current cycle cold");
    EXPECT_EQ(Formatter::label(K("a0")), "A0");
    EXPECT_EQ(Formatter::label(K("uid-96")), "Uid-96");
    // Underscores become blanks, the first letter goes to upper case and all later ones to lower
    // case: "ABC_Def" gives "Abc def". A hyphen is kept, as in "Uid-96" above.
    EXPECT_EQ(Formatter::label(K("ABC_Def")), "Abc def");
    EXPECT_EQ(Formatter::label(K(1)), "1");
}

TEST(Formatter, TuplesListsAndPrintNone) {
    Formatter f;
    const Value v = Value(mapOf({{K("pair"), Value::tuple({1, 2})},
                                 {K("list"), ValueList{1, Value()}},
                                 {K("gone"), Value()},
                                 {K("empty"), ValueMap{}}}));
    EXPECT_EQ(f(v),
              "- Pair: \n  - 1\n  - 2\n- List: \n  [0]: 1\n  [1]: None\n- Gone: None\n- Empty: ");
    // With print_none off, a map entry holding None vanishes with its label. The None in the list
    // keeps its index with nothing after it, so the numbering still matches the list. An empty map
    // is not None and keeps its label.
    EXPECT_EQ(f(v, Formatter::Settings{.print_none = false}),
              "- Pair: \n  - 1\n  - 2\n- List: \n  [0]: 1\n  [1]: \n- Empty: ");
    EXPECT_FALSE(f.print_none);  // settings stay for later calls
    // No settings are passed here, so print_none is still off from the call before, and the tuple
    // drops its None item together with the dash.
    EXPECT_EQ(f(Value::tuple({1, Value(), 2})), "- 1\n- 2");
}

TEST(Formatter, SettingsAndTable) {
    Formatter f;
    const Value v = Value(mapOf({{K("a"), Value(mapOf({{K("b"), 1}}))}}));
    EXPECT_EQ(f(v, Formatter::Settings{.indent = std::string("    ")}), "- A: \n    - B: 1");
    EXPECT_EQ(f(v), "- A: \n    - B: 1");
    // The base indent goes in front of each line, and the four-blank indent from the first call
    // still applies below it.
    EXPECT_EQ(f(v, Formatter::Settings{.base_indent = std::string(">")}), ">- A: \n>    - B: 1");
    // Replacing an entry keeps its place; a new kind of handling applies at once.
    Formatter g;
    g.set_formater(Formatter::Kind::Text, [](Formatter&, const Value& x, const std::string&) {
        return "<" + x.as_text() + ">";
    });
    // Still seven entries: the Text handler was replaced, not appended. The check on the second
    // entry below shows that it also kept its position.
    EXPECT_EQ(g.types.size(), 7u);
    EXPECT_EQ(g(Value("x")), "<x>");
    EXPECT_EQ(std::get<Formatter::Kind>(std::next(g.types.begin())->first), Formatter::Kind::Text);
}

TEST(Formatter, ConfigurationRecordsAndPasswordMask) {
    DeviceUserConfig_2 r;
    r.name = "Probe";
    // The password must not be empty here, since only a non-empty one is replaced by the mask.
    r.password = {0xDE, 0xAD};
    DeviceUserConfig_2::ChannelConfig ch;
    ch.active = true;
    r.channel_data.insert_or_assign(1, ch);
    Formatter f;
    const std::string out = f(r);
    EXPECT_EQ(out,
              "- Change date: 01.01.2000 00:00:00 UTC\n"
              "- Reserve: 0\n"
              "- Name: 'Probe'\n"
              "- Password: " +
                  std::string(kPasswordMask) +
                  "\n"
                  "- User: ''\n"
                  "- Channel data: \n"
                  "  - 1: \n"
                  "    - Active: True\n"
                  "    - Short: ''\n"
                  "    - Name: ''\n"
                  "    - Unit: ''\n"
                  "    - Display accuracy: \n"
                  "      - Digits: 0\n"
                  "      - Mode: 0\n"
                  "      - Fmt: None\n"
                  "    - Conversion factors: \n"
                  "      - A0: 0.0\n"
                  "      - A1: 1.0\n"
                  "- Description: ''\n"
                  "- Crc: 0");
    // An empty password is shown as empty instead of masked. It prints as b'' here because this
    // record holds bytes; the other record below holds text and prints ''.
    r.password.clear();
    EXPECT_NE(f(r).find("- Password: b''\n"), std::string::npos);
    DeviceUserConfig_1 v1;
    v1.password = "secret";
    EXPECT_EQ(f(v1).find("secret"), std::string::npos);
    v1.password.clear();
    EXPECT_NE(f(v1).find("- Password: ''\n"), std::string::npos);
    // The calibration record's working fields never show.
    DeviceCalibrationConfig_1 c;
    const std::string cal = f(c);
    EXPECT_EQ(cal.find("raw"), std::string::npos);
    EXPECT_NE(cal.find("- Signature: \n  - Typ: 0\n  - Value: b''"), std::string::npos);
}

TEST(Formatter, SharedInstance) {
    EXPECT_EQ(pretty(Value(Value::named_record("R", {{"a_b", 1}}))), "- A b: 1");
}
