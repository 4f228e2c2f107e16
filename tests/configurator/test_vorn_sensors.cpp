// The built-in sensor list, its shape, and the merge of a downloaded list.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "configurator/helper.h"
#include "configurator/vorn_sensors.h"

using namespace vornconfig;

namespace {

// Returns a copy, so a merge test can change its tree and still compare it with the untouched
// built-in list.
SensorTree builtinModels() {
    return vorn_sensors().at("models");
}

TEST(BuiltInList, TopLevel) {
    const SensorTree& doc = vorn_sensors();
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.at("version"), 1);
    EXPECT_TRUE(doc.at("modified").get<std::string>().ends_with("Z"));
    // Collected in iteration order, so the comparison covers the order of the keys as well as a
    // missing or an extra one.
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"models", "modified", "version"}));
}

TEST(BuiltInList, EveryModelServesTheLookups) {
    // Kept across all models: a lookup by *.firmware.number names no model, so a number used twice
    // would leave open which one is meant.
    std::set<long long> numbers;
    const std::string base = VORN_SENSORS_SERVER;
    // begin and end come from separate calls, so vorn_sensors() has to hand out the same object
    // each time.
    for (auto it = vorn_sensors().at("models").begin(); it != vorn_sensors().at("models").end();
         ++it) {
        const SensorTree& m = *it;
        EXPECT_EQ(m.at("name"), it.key());
        const long long number = m.at("firmware").at("number").get<long long>();
        EXPECT_TRUE(numbers.insert(number).second) << "firmware number twice: " << number;
        // Channel keys are texts that must count up from 1 without a gap, in stored order.
        int channel = 0;
        for (auto ch = m.at("channels").begin(); ch != m.at("channels").end(); ++ch)
            EXPECT_EQ(ch.key(), std::to_string(++channel)) << it.key();
        for (const auto& v : m.at("firmware").at("variants")) {
            // File name and address follow from number and version: for number 263 and version
            // 0.12 the file is tw-4-263-v0.12.zip, in the folder fw/v0.12. A new variant has to
            // keep to this pattern.
            const std::string version = v.at("version");
            const std::string filename = v.at("filename");
            EXPECT_EQ(v.at("state"), "approved");
            EXPECT_EQ(v.at("compatible_print_numbers").size(), 1u);
            EXPECT_EQ(filename, "tw-4-" + std::to_string(number) + "-v" + version + ".zip");
            EXPECT_EQ(v.at("url"), base + "/transfer/vorn-sensors/fw/v" + version + "/" + filename);
            EXPECT_EQ(v.at("git").get<std::string>().size(), 7u);
            // Sends every listed version text through compareVersion once; equal texts must
            // compare as 0.
            EXPECT_EQ(compareVersion(version, version), 0);
        }
    }
    // Without this, the loop would also pass on an empty list, having checked nothing.
    EXPECT_GE(numbers.size(), 3u);
}

TEST(BuiltInList, NonAsciiTexts) {
    const SensorTree& co2 = vorn_sensors().at("models").at("VCD-1");
    EXPECT_EQ(co2.at("channels").at("1").at("name"), "CO\u2082");
    EXPECT_EQ(co2.at("channels").at("2").at("unit"), "\u00b0C");
}

TEST(BuiltInList, RemoteFileAddress) {
    EXPECT_EQ(std::string(VORN_SENSORS_REMOTE_FILE),
              std::string(VORN_SENSORS_SERVER) + "/transfer/vorn-sensors/vorn-sensors.json");
}

// The simulated sensor runs software 263 on print 42 at firmware 0.11: the
// built-in list offers it 0.12, and the application 0.12 in its bootloader.
TEST(BuiltInList, OffersTheSimulatedSensorANewerFirmware) {
    const SensorTree models = builtinModels();
    // The * stands for the model's key. The result is the model, not the number that matched, and
    // it points into models, which therefore has to outlive it.
    const SensorTree* model = getNode(models, "*.firmware.number", 263);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->at("name"), "VTH-2");
    const SensorTree& variants = model->at("firmware").at("variants");
    // Looks for a variant that is newer than the given version and lists the given print number;
    // null when there is none. The result points into variants, which is why the next call can be
    // compared with offer by address.
    const SensorTree* offer = findNewVersion(variants, "0.11", 42);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->at("version"), "0.12");
    // 0 is the version used for a sensor in its bootloader, and 0.12 is newer than that too. The
    // two calls after it fail for different reasons: 0.12 is not newer than itself, and print 43
    // is not served by a newer variant.
    EXPECT_EQ(findNewVersion(variants, "0", 42), offer);
    EXPECT_EQ(findNewVersion(variants, "0.12", 42), nullptr);
    EXPECT_EQ(findNewVersion(variants, "0.11", 43), nullptr);
}

TEST(BuiltInList, ModelWithoutVariantsNeverOffers) {
    const SensorTree models = builtinModels();
    const SensorTree* model = getNode(models, "*.firmware.number", 518);
    ASSERT_NE(model, nullptr);
    // With 0 as the running version a release such as 0.12 would be newer, so the null comes from
    // what the variants hold and not from the version.
    EXPECT_EQ(findNewVersion(model->at("firmware").at("variants"), "0", 1), nullptr);
}

TEST(NodeAt, DottedAndKeyPaths) {
    const SensorTree models = builtinModels();
    // A path can be one dotted text or a vector of keys. Null is the answer both for a key that is
    // not there and for a path that goes on below a plain value, as name.deeper does.
    EXPECT_EQ(*nodeAt(models, "VTH-2.firmware.number"), 263);
    EXPECT_EQ(nodeAt(models, "VTH-2.firmware.nothing"), nullptr);
    EXPECT_EQ(nodeAt(models, "VTH-2.name.deeper"), nullptr);
    EXPECT_EQ(nodeAt(models, std::vector<std::string>{"VLX-1", "name"})->get<std::string>(),
              "VLX-1");
}

// ---------------------------------------------------------------- merge

SensorTree variantJson(const char* version, int print) {
    // The inner braces make a list of one print number. A bare number would not do: the merge
    // drops a variant whose compatible_print_numbers is no list.
    return {{"compatible_print_numbers", {print}},
            {"url", std::string("https://x.example/") + version + ".zip"},
            {"version", version}};
}

TEST(Merge, NewModelAppendedKnownModelMergedKeyByKey) {
    SensorTree tree = builtinModels();
    SensorTree download = SensorTree::object();
    download["VNEW-9"] = {{"name", "VNEW-9"},
                          {"description", "Neu: \u00b0C \u2082"},
                          {"firmware", {{"number", 777}, {"variants", {variantJson("1.0", 5)}}}}};
    // Objects are merged key by key, but a list is replaced as a whole: the built-in variants do
    // not survive beside 0.13, hence the size of 1 below. The name is left out here, which a known
    // model may do because it keeps the built-in one.
    download["VTH-2"] = {{"firmware", {{"number", 264}, {"variants", {variantJson("0.13", 42)}}}}};

    // merge_models changes tree in place and returns a line for each model or variant it refuses,
    // so an empty result means the download was taken over in full.
    EXPECT_TRUE(merge_models(tree, download).empty());

    // Order kept, the new model at the end.
    std::vector<std::string> keys;
    for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
    // VTH-2 stays in front although the download changed it and although VCD-1 and VLX-1 would
    // sort before it.
    EXPECT_EQ(keys.front(), "VTH-2");
    EXPECT_EQ(keys.back(), "VNEW-9");

    // The known model: number and variants from the download, the rest kept.
    const SensorTree& known = tree.at("VTH-2");
    EXPECT_EQ(known.at("firmware").at("number"), 264);
    ASSERT_EQ(known.at("firmware").at("variants").size(), 1u);
    EXPECT_EQ(known.at("firmware").at("variants")[0].at("version"), "0.13");
    EXPECT_EQ(known.at("channels"), vorn_sensors()["models"]["VTH-2"]["channels"]);
    EXPECT_EQ(known.at("sensors"), vorn_sensors()["models"]["VTH-2"]["sensors"]);

    // Found by every lookup, old number no more, models only built in still there.
    EXPECT_EQ(getNode(tree, "*.firmware.number", 777), &tree.at("VNEW-9"));
    EXPECT_EQ(getNode(tree, "*.firmware.number", 263), nullptr);
    EXPECT_NE(getNode(tree, "*.firmware.number", 301), nullptr);
    EXPECT_EQ(*nodeAt(tree, "VNEW-9.firmware.number"), 777);
    EXPECT_EQ(tree.at("VNEW-9").at("description"), "Neu: \u00b0C \u2082");
}

TEST(Merge, EmptyModelsChangeNothing) {
    SensorTree tree = builtinModels();
    // An object without models is a valid download with nothing new, so unlike an array it brings
    // no problem line.
    EXPECT_TRUE(merge_models(tree, SensorTree::object()).empty());
    EXPECT_EQ(tree, builtinModels());
}

TEST(Merge, NotAMappingChangesNothing) {
    SensorTree tree = builtinModels();
    // An array has no keys to merge under, so it is refused as a whole, with one line and not one
    // for each of its two elements.
    const auto problems = merge_models(tree, SensorTree::array({1, 2}));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(tree, builtinModels());
}

TEST(Merge, UnusableModelsAreDroppedEachWithALine) {
    SensorTree tree = builtinModels();
    // Six of the seven models lack something that is required; FINE shows that they do not hold up
    // the rest. TEXT-NUMBER has its number as a text, which does not count as one. VLX-1 is a
    // known model and may leave out its name, but its null would wipe out the built-in number.
    SensorTree download = SensorTree::parse(R"({
      "NO-NUMBER": {"name": "NO-NUMBER", "firmware": {"variants": []}},
      "TEXT-NUMBER": {"name": "TEXT-NUMBER", "firmware": {"number": "263", "variants": []}},
      "NO-NAME": {"firmware": {"number": 900, "variants": []}},
      "NO-VARIANTS": {"name": "NO-VARIANTS", "firmware": {"number": 901}},
      "SCALAR": 5,
      "VLX-1": {"firmware": {"number": null}},
      "FINE": {"name": "FINE", "firmware": {"number": 902, "variants": []}}
    })");
    const auto problems = merge_models(tree, download);
    ASSERT_EQ(problems.size(), 6u);
    EXPECT_NE(problems[0].find("'NO-NUMBER'"), std::string::npos);
    EXPECT_NE(problems[0].find("no firmware number"), std::string::npos);
    for (const char* key : {"NO-NUMBER", "TEXT-NUMBER", "NO-NAME", "NO-VARIANTS", "SCALAR"})
        EXPECT_FALSE(tree.contains(key)) << key;
    // A known model the download spoils keeps its built-in record.
    EXPECT_EQ(tree.at("VLX-1"), builtinModels().at("VLX-1"));
    EXPECT_TRUE(tree.contains("FINE"));
}

TEST(Merge, UnusableVariantsAreDroppedTheRestStays) {
    SensorTree tree = builtinModels();
    // Only the first variant is usable. In order, the others have a version that is no number, no
    // version, a bare 42 in place of a list, no url, a text in place of an object, and the text
    // "43" among the print numbers. That last one costs the whole variant, not just the odd
    // number.
    SensorTree download = SensorTree::parse(R"({
      "VTH-2": {"firmware": {"variants": [
        {"version": "0.13", "compatible_print_numbers": [42], "url": "https://x.example/a.zip"},
        {"version": "0.x", "compatible_print_numbers": [42], "url": "https://x.example/b.zip"},
        {"compatible_print_numbers": [42], "url": "https://x.example/c.zip"},
        {"version": "0.14", "compatible_print_numbers": 42, "url": "https://x.example/d.zip"},
        {"version": "0.15", "compatible_print_numbers": [42]},
        "0.16",
        {"version": "0.17", "compatible_print_numbers": [42, "43"], "url": "https://x.example/e.zip"}
      ]}}
    })");
    const auto problems = merge_models(tree, download);
    ASSERT_EQ(problems.size(), 6u);
    // The message counts variants from 1, so number 2 is the one with version 0.x.
    EXPECT_NE(problems[0].find("firmware variant 2"), std::string::npos);
    EXPECT_NE(problems[0].find("invalid version: '0.x'"), std::string::npos);
    const SensorTree& variants = tree.at("VTH-2").at("firmware").at("variants");
    ASSERT_EQ(variants.size(), 1u);
    EXPECT_EQ(variants[0].at("version"), "0.13");
    // The lookups work on what stayed, without an error.
    EXPECT_EQ(findNewVersion(variants, "0.11", 42), &variants[0]);
}

// Why a downloaded text cannot be read, in the parser's words without the
// token it had read (the server's bytes, of any length).
TEST(ParseList, ErrorsSayWhy) {
    // The bytes up to and including the quote that opens the model's key number 13, so a bad byte
    // right behind them is at column 14, and behind 5000 x at column 5014. The whole message is
    // compared below, so it would fail if it quoted the long key.
    const std::string long_token = "{\"models\": {\"" + std::string(5000, 'x') + "\xff\": {}}}";
    // In truncated the text ends after 11 characters, hence column 12. too_deep is well-formed
    // JSON, 100 lists inside one another, so nothing but the limit of 64 levels can refuse it.
    struct Case {
        const char* name;
        std::string text;
        std::string why;
    } cases[] = {
        {"not_utf8", "{\"models\": {\"\xff\": {}}}",
         "parse error at line 1, column 14: syntax error while parsing object key - invalid "
         "string: ill-formed UTF-8 byte; expected string literal"},
        {"not_utf8_after_a_long_text", long_token,
         "parse error at line 1, column 5014: syntax error while parsing object key - invalid "
         "string: ill-formed UTF-8 byte; expected string literal"},
        {"plain_text", "Sensor list",
         "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
        {"truncated", "{\"models\": ",
         "parse error at line 1, column 12: syntax error while parsing value - unexpected end of "
         "input; expected '[', '{', or a literal"},
        {"too_deep", std::string(100, '[') + std::string(100, ']'), "nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        // Just SensorListError is caught. An exception of another type would leave the loop and
        // fail the test, so callers can rely on this one type for these texts.
        try {
            (void)parse_sensor_list(c.text);
            ADD_FAILURE() << c.name << ": parsed";
        } catch (const SensorListError& e) {
            EXPECT_EQ(std::string(e.what()), c.why) << c.name;
        }
    }
    // The counter-check: a small correct list is accepted.
    EXPECT_TRUE(parse_sensor_list(R"({"models": {}})").is_object());
}

}  // namespace
