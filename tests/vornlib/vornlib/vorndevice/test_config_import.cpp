// JSON import of the calibration record and its parts, with the warning
// per key; the signature field and the signature generator scope.
#include <gtest/gtest.h>

#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/vorndevice/config.h"

using namespace vornlib;

namespace {

/// Collects the warnings of the configuration module's logger.
class Warnings {
  public:
    // The handler captures this object's address, so a collector must stay where it was built for
    // as long as the handler is registered.
    Warnings() {
        handler_ = std::make_shared<vornlog::FunctionHandler>(
            [this](const vornlog::Record& r) { lines.push_back(r.message); });
        config_logger().addHandler(handler_);
    }
    // Removal goes through the same shared pointer that was added; a handler left behind would
    // write into a destroyed vector at the next warning.
    ~Warnings() { config_logger().removeHandler(handler_); }
    std::vector<std::string> lines;

  private:
    std::shared_ptr<vornlog::Handler> handler_;
};

using Lines = std::vector<std::string>;
using Cal = DeviceCalibrationConfig_1;

// A complete channel. Both range ends are given because the import of a record ends with a pack,
// which fails when a range end has no value.
const char* kChannel =
    R"({"active": true, "short": "T", "name": "Temp", "unit": "C", "display_accuracy": {"digits": 2, "mode": 1, "fmt": null}, "conversion_factors": {"a0": 0.5, "a1": 1.0, "a2": 0.0, "a3": 0.0}, "calibration_range": {"start": 0.0, "end": 100.0}})";

}  // namespace

// The keys are imported independently: a value of the wrong type leaves the field as it was and
// gives one warning, while an absent or unknown key gives none. Only text that is not JSON at all
// throws.
TEST(DisplayAccuracyImport, KeysChecksAndWarnings) {
    struct Row {
        const char* name;
        const char* json;
        DisplayAccuracy want;
        Lines warnings;
    };
    // The start has a fmt text so that a null, which clears it, can be told from a missing key,
    // which keeps it.
    const DisplayAccuracy start(1, 1, "0.1f");
    const Row rows[] = {
        {"empty", "{}", start, {}},
        {"digits 12 no range check", R"({"digits": 12})", DisplayAccuracy(12, 1, "0.1f"), {}},
        {"digits as text",
         R"({"digits": "3"})",
         start,
         {"DisplayAccuracy: from_json: could not parse 'digits'"}},
        {"mode as real",
         R"({"mode": 2.0})",
         start,
         {"DisplayAccuracy: from_json: could not parse 'mode'"}},
        {"digits true", R"({"digits": true})", DisplayAccuracy(1, 1, "0.1f"), {}},
        {"only mode, fmt stays", R"({"mode": 2})", DisplayAccuracy(1, 2, "0.1f"), {}},
        {"fmt null imports as none", R"({"fmt": null})", DisplayAccuracy(1, 1), {}},
        {"fmt number",
         R"({"fmt": 5})",
         start,
         {"DisplayAccuracy: from_json: could not parse 'fmt'"}},
        {"unknown keys ignored", R"({"colour": "red"})", start, {}},
        {"array changes nothing", "[1, 2]", start, {}},
    };
    for (const auto& r : rows) {
        // A collector per row keeps the warnings of one row out of the comparison of the next.
        Warnings w;
        DisplayAccuracy da = start;
        da.from_json(std::string_view(r.json));
        EXPECT_EQ(da, r.want) << r.name;
        EXPECT_EQ(w.lines, r.warnings) << r.name;
    }
    // The import stores 12 unchecked, but the packed byte has no room for it: the result is 4,
    // which is 12 modulo 8. Digits above 7 therefore do not survive packing.
    DisplayAccuracy da;
    da.from_json(std::string_view(R"({"digits": 12})"));
    EXPECT_EQ(da.pack_byte(), 4);
    EXPECT_THROW(da.from_json(std::string_view("{not json")), JsonError);
}

// A warning names the class of the part that refused the value. A bad "digits" inside
// "display_accuracy" is reported once by DisplayAccuracy, and the channel adds no second warning
// of its own.
TEST(ChannelImport, BaseKeysAndNestedWarnings) {
    struct Row {
        const char* name;
        const char* json;
        Lines warnings;
    };
    // Types are matched strictly: 1 is no boolean, the integer 1 is no real factor, and null is no
    // range value.
    const Row rows[] = {
        {"active 1",
         R"({"active": 1})",
         {"DeviceCalibrationConfig_1.ChannelConfig: from_json: could not parse 'active'"}},
        {"display_accuracy as text",
         R"({"display_accuracy": "x"})",
         {"DeviceCalibrationConfig_1.ChannelConfig: from_json: could not parse "
          "'display_accuracy'"}},
        {"nested digits",
         R"({"display_accuracy": {"digits": "2"}})",
         {"DisplayAccuracy: from_json: could not parse 'digits'"}},
        {"factors with integer",
         R"({"conversion_factors": {"a0": 0.5, "a1": 1, "a2": 2.0}})",
         {"DeviceCalibrationConfig_1.ChannelConfig: from_json: could not parse "
          "'conversion_factors'"}},
        {"range null",
         R"({"calibration_range": {"start": null}})",
         {"DeviceCalibrationConfig_1.ChannelConfig: from_json: could not parse "
          "'calibration_range'"}},
        {"short number",
         R"({"short": 3})",
         {"DeviceCalibrationConfig_1.ChannelConfig: from_json: could not parse 'short'"}},
    };
    for (const auto& r : rows) {
        Warnings w;
        Cal::ChannelConfig ch;
        // A channel imported on its own is not packed afterwards, so the missing range ends cause
        // no exception here, unlike in the import of a whole record.
        ch.from_json(std::string_view(r.json));
        EXPECT_EQ(w.lines, r.warnings) << r.name;
    }
    Cal::ChannelConfig ch;
    // Factors are stored one at a time and the first refused one ends the loop without undoing
    // earlier ones: a0 becomes 0.5, a1 fails as an integer, and the valid 2.0 for a2 is never
    // reached.
    ch.from_json(std::string_view(R"({"conversion_factors": {"a0": 0.5, "a1": 1, "a2": 2.0}})"));
    EXPECT_EQ(ch.conversion_factors.at("a0"), 0.5);
    EXPECT_EQ(ch.conversion_factors.at("a1"), 1.0);  // left as it was
    EXPECT_EQ(ch.conversion_factors.at("a2"), 0.0);  // not looked at
    // Only the four known factors are looked up, so "b" neither adds a fifth entry nor stops a3
    // from being stored.
    ch.from_json(std::string_view(R"({"conversion_factors": {"a3": 2.5, "b": 1}})"));
    EXPECT_EQ(ch.conversion_factors.at("a3"), 2.5);
    EXPECT_EQ(ch.conversion_factors.size(), 4u);
    ch.from_json(std::string_view(R"({"calibration_range": {"start": 0.0}})"));
    EXPECT_EQ(ch.calibration_range.at("start"), 0.0);
    // The key "end" exists from the start with an empty optional, so at() does not throw and
    // has_value() tells whether it was set.
    EXPECT_FALSE(ch.calibration_range.at("end").has_value());
    // The version-2 channel has the base import under its own class name.
    Warnings w;
    DeviceUserConfig_2::ChannelConfig c2;
    c2.from_json(std::string_view(R"({"active": 0, "unit": "V"})"));
    // The refused "active" does not keep the later "unit" from being imported.
    EXPECT_EQ(c2.unit, "V");
    EXPECT_EQ(w.lines,
              Lines{"DeviceUserConfig_2.ChannelConfig: from_json: could not parse 'active'"});
}

TEST(CalibrationImport, EmptyObjectSetsRawFromAFreshPack) {
    Warnings w;
    Cal r;
    r.from_json(std::string_view("{}"));
    EXPECT_TRUE(w.lines.empty());
    EXPECT_EQ(r._raw, Cal().pack());
    // The 22 bytes are 18 before the signature, 2 for an empty signature (type and length, both 0)
    // and 2 for the trailer. The signature offset is therefore 18.
    EXPECT_EQ(r._raw.size(), 22u);
    EXPECT_EQ(r._s_offset, 18u);
}

// One bad key costs one warning and leaves the import running. A signature that is no object is
// reported by the record, a bad member inside it by Signature.
TEST(CalibrationImport, KeyByKeyWarnings) {
    struct Row {
        const char* name;
        std::string json;
        Lines warnings;
    };
    const std::string pre = "DeviceCalibrationConfig_1: from_json: could not parse ";
    // "AQI" has three characters where base64 needs groups of four. The two channel rows use a
    // complete channel, so that only the numbers 128 and -1 can be the reason for the refusal.
    const Row rows[] = {
        {"reserve real", R"({"reserve": 1.0})", {pre + "'reserve'"}},
        {"change_date number", R"({"change_date": 5})", {pre + "'change_date'"}},
        {"validity not a date", R"({"validity": "soon"})", {pre + "'validity'"}},
        {"name number", R"({"name": 1})", {pre + "'name'"}},
        {"calibrator null", R"({"calibrator": null})", {pre + "'calibrator'"}},
        {"description list", R"({"description": []})", {pre + "'description'"}},
        {"signature text", R"({"signature": "AQID"})", {pre + "'signature'"}},
        {"signature value bad padding",
         R"({"signature": {"value": "AQI"}})",
         {"DeviceCalibrationConfig_1.Signature: from_json: could not parse 'value'"}},
        {"signature typ real",
         R"({"signature": {"typ": 1.0}})",
         {"DeviceCalibrationConfig_1.Signature: from_json: could not parse 'typ'"}},
        {"signature typ text",
         R"({"signature": {"typ": "1"}})",
         {"DeviceCalibrationConfig_1.Signature: from_json: could not parse 'typ'"}},
        {"channel key 128",
         std::string(R"({"channel_data": {"128": )") + kChannel + "}}",
         {pre + "'channel_data'"}},
        {"channel key -1",
         std::string(R"({"channel_data": {"-1": )") + kChannel + "}}",
         {pre + "'channel_data'"}},
    };
    for (const auto& r : rows) {
        Warnings w;
        Cal rec;
        // The final pack still succeeds because the refused values left packable defaults in
        // place.
        EXPECT_NO_THROW(rec.from_json(std::string_view(r.json))) << r.name;
        EXPECT_EQ(w.lines, r.warnings) << r.name;
        // A channel with a refused number must not be stored, or the final pack would have to deal
        // with it.
        EXPECT_TRUE(rec.channel_data.empty()) << r.name;
    }
    Cal rec;
    // "AQID" is the base64 text of the bytes 1, 2, 3.
    rec.from_json(std::string_view(
        R"({"reserve": 7, "name": "N", "calibrator": "C", "description": "D", "signature": {"typ": 1, "value": "AQID"}})"));
    EXPECT_EQ(rec.reserve, 7);
    EXPECT_EQ(rec.name, "N");
    EXPECT_EQ(rec.signature, Cal::Signature(1, {1, 2, 3}));
    auto [sig, signedBytes] = rec.signature_verification();
    EXPECT_EQ(sig.typ, 1);
    const Bytes packed = rec.pack(nullptr);
    // The signed part is everything before the signature, that is, the bytes from 0 up to but not
    // including the offset.
    EXPECT_EQ(signedBytes,
              Bytes(packed.begin(), packed.begin() + static_cast<long>(rec._s_offset)));
    // After the offset come 5 signature bytes (type, length and 3 value bytes) and the 2 trailer
    // bytes.
    EXPECT_EQ(packed.size(), rec._s_offset + 2 + 5);
}

TEST(CalibrationImport, Dates) {
    Cal r;
    r.from_json(std::string_view(R"({"change_date": "2023-05-01T12:00:00+00:00"})"));
    EXPECT_EQ(r.change_date, DateTime::from_parts(2023, 5, 1, 12));
    // Without offset: stored without zone, then the final pack fails.
    Cal n;
    EXPECT_THROW(n.from_json(std::string_view(R"({"change_date": "2023-05-01T12:00:00"})")),
                 NaiveDateTimeError);
    // The date was assigned before the pack threw, so a failed import can leave the record
    // changed. The empty _raw shows that the pack gave no bytes.
    EXPECT_FALSE(n.change_date.has_zone());
    EXPECT_TRUE(n._raw.empty());
}

// Channels are taken in the order of the text until one fails: "2" is stored, "x" is no number and
// ends the loop with one warning, and "3" is dropped although it is valid.
TEST(CalibrationImport, ChannelData) {
    Warnings w;
    Cal r;
    const std::string js = std::string(R"({"channel_data": {"2": )") + kChannel + R"(, "x": )" +
                           kChannel + R"(, "3": )" + kChannel + "}}";
    r.from_json(std::string_view(js));
    EXPECT_EQ(w.lines,
              Lines{"DeviceCalibrationConfig_1: from_json: could not parse 'channel_data'"});
    ASSERT_EQ(r.channel_data.size(), 1u);
    const auto& ch = r.channel_data.at(2);
    EXPECT_TRUE(ch.active);
    EXPECT_EQ(ch.conversion_factors.at("a0"), 0.5);
    // The null fmt of the text equals a DisplayAccuracy built without one.
    EXPECT_EQ(ch.display_accuracy, DisplayAccuracy(2, 1));
    EXPECT_EQ(ch.calibration_range.at("end"), 100.0);

    // A channel created without its range: the final pack fails, the channel stays.
    Cal u;
    EXPECT_THROW(u.from_json(std::string_view(R"({"channel_data": {"1": {"active": true}}})")),
                 PackError);
    EXPECT_TRUE(u.channel_data.contains(1));
    EXPECT_TRUE(u._raw.empty());

    // Channels the object does not name keep their records; an array changes nothing.
    Cal k;
    // Channel 5 goes in before channel 1, so that a sorted result can only come from the pack. It
    // needs both range ends, or that pack would throw.
    k.channel_data.insert_or_assign(5, Cal::ChannelConfig());
    k.channel_data.at(5).calibration_range.insert_or_assign("start", 1.0);
    k.channel_data.at(5).calibration_range.insert_or_assign("end", 2.0);
    k.from_json(
        std::string_view(R"({"channel_data": {"5": [], "1": )" + std::string(kChannel) + "}}"));
    EXPECT_EQ(k.channel_data.begin()->first, 1);  // the final pack sorted them
    EXPECT_EQ(k.channel_data.at(5).calibration_range.at("end"), 2.0);
}

// The values are ones that a careless text form would damage: characters outside ASCII, a line
// break, quotes, a factor just above 1 and a very small negative one. Text and packed bytes must
// both come back equal.
TEST(CalibrationImport, ExportImportsAgainWithoutWarnings) {
    Cal r;
    r.change_date = DateTime::from_parts(2024, 1, 2, 3, 4, 5);
    r.validity = DateTime::from_parts(2025, 1, 1);
    r.name = "Probe \xE2\x82\xAC";
    r.calibrator = "Lab";
    r.description = "line\nnext \"q\"";
    Cal::ChannelConfig ch;
    ch.active = true;
    // The literal is split because a hex escape takes every hex digit that follows; "\xB0C" would
    // be read as one escape too large for a char.
    ch.unit =
        "\xC2\xB0"
        "C";
    ch.display_accuracy = DisplayAccuracy(3, 2);  // made like an editor: fmt none
    ch.conversion_factors.insert_or_assign("a1", 1.0000001);
    ch.conversion_factors.insert_or_assign("a3", -1e-9);
    ch.calibration_range.insert_or_assign("start", -40.0);
    ch.calibration_range.insert_or_assign("end", 125.0);
    r.channel_data.insert_or_assign(1, ch);
    r.signature = Cal::Signature(1, Bytes(64, 0xAB));
    const std::string exported = r.to_json(Items::JsonPack::Own);

    Warnings w;
    Cal back;
    back.from_json(std::string_view(exported));
    // The message is evaluated only when the check fails, which means that lines is not empty, so
    // front() has an element to return.
    EXPECT_TRUE(w.lines.empty()) << w.lines.front();
    EXPECT_EQ(back.to_json(), exported);
    EXPECT_EQ(back.pack(nullptr), r.pack(nullptr));
    EXPECT_EQ(back._raw, r.pack(nullptr));
}

TEST(Signature, PackAndLimits) {
    EXPECT_EQ(Cal::Signature().pack(), (Bytes{0, 0}));
    Bytes v64(64, 7), v70(70, 9);
    // 66 bytes are the type, the length and 64 value bytes; 0x40 is 64.
    const Bytes p64 = Cal::Signature(1, v64).pack();
    EXPECT_EQ(p64.size(), 66u);
    EXPECT_EQ(p64[1], 0x40);
    // A longer value is cut to 66 bytes when packed: the length byte is 0x42, which is 66, and
    // with the two leading bytes that makes 68.
    const Bytes p70 = Cal::Signature(1, v70).pack();
    EXPECT_EQ(p70.size(), 68u);
    EXPECT_EQ(p70[1], 0x42);
    // The JSON text does not cut the value: 70 bytes make 24 base64 groups of 4 characters, which
    // is 96.
    EXPECT_EQ(Cal::Signature(1, v70).to_json().size(),
              std::string(R"({"typ": 1, "value": ""})").size() + 96u);  // all 70 bytes
    // The type is packed into one byte, so 256 and -1 lie just outside its range.
    EXPECT_THROW(Cal::Signature(256, {}).pack(), PackError);
    EXPECT_THROW(Cal::Signature(-1, {}).pack(), PackError);
}

// A generator passed to pack() wins over the one of the scope, and pack() without an argument uses
// the innermost scope. The counters g and h show which one ran.
TEST(Signature, GeneratorChoiceAndScope) {
    Cal r;
    int g = 0, h = 0;
    Bytes given;
    auto gen = [&](const Bytes& b) {
        ++g;
        given = b;
        return Cal::Signature(1, Bytes(64, 0x11));
    };
    auto other = [&](const Bytes&) {
        ++h;
        return Cal::Signature(2, {});
    };
    EXPECT_EQ(r.pack().size(), 22u);  // outside any scope: no generator
    {
        // The scope object has to be held in a variable; as a temporary it would end with this
        // statement and the pack below would not sign.
        auto scope = r.signature_generator(gen);
        const Bytes b = r.pack();
        EXPECT_EQ(g, 1);
        // Behind the 18 signed bytes follow 2 + 64 signature bytes and the 2 trailer bytes, which
        // is 68.
        EXPECT_EQ(b.size(), 18u + 68u);
        EXPECT_EQ(given, Bytes(b.begin(), b.begin() + 18));
        // Packing with a generator also stores its signature in the record, so pack() changes the
        // record it is called on.
        EXPECT_EQ(r.signature.typ, 1);
        r.pack(nullptr);  // none: no generator even inside the scope
        EXPECT_EQ(g, 1);
        r.pack(other);
        EXPECT_EQ(g, 1);
        EXPECT_EQ(h, 1);
        EXPECT_EQ(r.signature.typ, 2);
        {
            // An inner scope without a generator switches signing off until it ends, rather than
            // falling through to the outer one.
            auto inner = r.signature_generator(nullptr);
            r.pack();
            EXPECT_EQ(g, 1);
        }
        r.pack();  // the outer generator is back
        EXPECT_EQ(g, 2);
    }
    r.pack();
    EXPECT_EQ(g, 2);
    EXPECT_FALSE(static_cast<bool>(r._sg()));
}

TEST(Signature, ScopeEndsOnExceptionAndFailedSigningKeepsTheOldSignature) {
    Cal r;
    r.signature = Cal::Signature(1, {5, 5});
    // The return type is written out because a body that only throws would be deduced as void and
    // would not fit a generator.
    auto failing = [](const Bytes&) -> Cal::Signature { throw std::runtime_error("no key"); };
    try {
        auto scope = r.signature_generator(failing);
        r.pack();
        FAIL() << "pack did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no key");
    }
    // Unwinding destroyed the scope before the catch block ran, so the record does not keep the
    // failing generator for later packs.
    EXPECT_FALSE(static_cast<bool>(r._sg()));
    // The signature is replaced only after the generator has returned, so a throw leaves the old
    // one in place.
    EXPECT_EQ(r.signature, Cal::Signature(1, {5, 5}));
    // A generator result that cannot be packed makes pack fail: no bytes.
    EXPECT_THROW(r.pack([](const Bytes&) { return Cal::Signature(300, {}); }), PackError);
}

TEST(Signature, VerificationGivesTheBytesTheGeneratorSigned) {
    // A record that was neither packed, imported nor unpacked has no bytes that a signature could
    // cover.
    EXPECT_EQ(Cal().signature_verification().second, Bytes{});
    Cal r;
    r.name = "Probe";
    Bytes signedBytes;
    const Bytes packed = r.pack([&](const Bytes& b) {
        signedBytes = b;
        return Cal::Signature(1, Bytes(64, 0x42));
    });
    auto back = std::dynamic_pointer_cast<Cal>(DeviceConfig::unpack(packed));
    auto [sig, bytes] = back->signature_verification();
    // Verification after unpacking must give the very bytes the generator saw; a single different
    // byte would make a valid signature fail.
    EXPECT_EQ(bytes, signedBytes);
    EXPECT_EQ(sig, Cal::Signature(1, Bytes(64, 0x42)));
}

TEST(CalibrationImport, TakesTextInEveryForm) {
    const std::string js = R"({"name": "N", "signature": {"typ": 1}})";
    Cal a, b, c, d;
    a.from_json(js);                                  // std::string
    b.from_json(js.c_str());                          // const char*
    c.from_json(Value(js));                           // a Value holding JSON text
    d.from_json(Value(Bytes(js.begin(), js.end())));  // UTF-8 bytes
    for (Cal* r : {&a, &b, &c, &d}) {
        EXPECT_EQ(r->name, "N");
        EXPECT_EQ(r->signature.typ, 1);
    }
    EXPECT_THROW(a.from_json("{"), JsonError);
    EXPECT_THROW(a.from_json(Value(5)), ValueTypeError);  // no members to look up
}
