// The viewer's commands and answer records: the byte reader, the compact
// dictionary, the decoders, the capability and description JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/sim/sim_profile.h"
#include "tests/viewer/fake_bus.h"
#include "viewer/log.h"
#include "viewer/zezuver/records.h"
#include "viewer/zezuver/zezuver.h"

using namespace vornviewer::zezuver;
using viewertest::FakeBus;
using viewertest::ok;

namespace {

// Appends the low byte first whatever the host's byte order: 1.5f is 0x3FC00000 and becomes 00 00
// C0 3F.
void putF32(Bytes& b, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(Reader, NumbersAreLittleEndianAndCutShortFieldsFail) {
    // Two, four and one bytes use up all seven, so the last read finds no data and returns an
    // empty optional.
    Reader r({0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA});
    EXPECT_EQ(r.ReadUint16(), 0x1234);
    EXPECT_EQ(r.ReadUint32(), 0x12345678u);
    EXPECT_EQ(r.ReadUint8(), 0xAA);
    EXPECT_FALSE(r.ReadUint8());

    // A field cut short is end of data: no zero-filled value.
    Reader s({0x01});
    EXPECT_FALSE(s.ReadUint16());
    Reader t({1, 2, 3});
    EXPECT_FALSE(t.ReadFloat32());
    EXPECT_FALSE(t.ReadUint8());  // the cut field used up the data
}

TEST(Reader, PStrings) {
    struct C {
        const char* name;
        Bytes data;
        // An empty optional means that the read failed; an empty string is a valid text whose
        // length byte is 0. The two must not be mixed up.
        std::optional<std::string> text;
    } cases[] = {
        {"text", {3, 'a', 'b', 'c', 9}, std::string("abc")},
        {"empty text at the very end", {0}, std::string()},
        {"empty text inside", {0, 5}, std::string()},
        {"cut short", {4, 'a', 'b'}, std::nullopt},
        {"no length byte", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        Reader r(c.data);
        EXPECT_EQ(r.ReadPString(), c.text) << c.name;
    }
}

// An entry's first byte holds the key in the upper five bits and a size code in the lower three.
// With code 7 a length byte follows, so 31, 4 announces key 3 with four bytes of data.
TEST(Reader, CompactDictionaryWalk) {
    // key 3 code 7 (length 4) skipped, then key 1 code 7 with a bootloader entry.
    Bytes d = {(3 << 3) | 7, 4, 9, 9, 9, 9};
    // A bootloader entry: the 16-bit numbers 5, 2 and 1, low byte first, then a text with its
    // length in front. That is nine bytes, the value written as the length below.
    Bytes bl = {5, 0, 2, 0, 1, 0, 2, 'b', 'l'};
    d.push_back((1 << 3) | 7);
    d.push_back(static_cast<std::uint8_t>(bl.size()));
    d.insert(d.end(), bl.begin(), bl.end());
    Reader r(d);
    int calls = 0;
    std::optional<std::uint16_t> nb;
    // Handlers are looked up by key. Key 3 has none, so the walk steps over it by its length and
    // goes on to key 1.
    r.CompactDictParser({{1, [&](Reader& e) {
                              ++calls;
                              nb = e.ReadUint16();
                          }}});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(nb, 5);

    // Size codes: 0 -> 2, 1..6 -> 2 code + 1, code 7 with 255 -> 257.
    Bytes big = {(2 << 3) | 7, 255};
    // The sizes include the first byte: 257 is that byte, the length byte and 255 bytes of data.
    big.resize(257, 0);
    big.push_back((1 << 3) | 0);
    big.push_back(0x42);
    // Code 3 means 2 * 3 + 1 = 7 bytes in all, so six follow the first one. A wrong size here
    // would make the walk miss the last entry.
    big.push_back((4 << 3) | 3);
    big.resize(big.size() + 6, 0);
    // A key may occur again; its handler runs once for each entry, in the order of the data.
    big.push_back((1 << 3) | 0);
    big.push_back(0x43);
    Reader b(big);
    std::vector<int> seen;
    b.CompactDictParser({{1, [&](Reader& e) { seen.push_back(*e.ReadUint8()); }}});
    EXPECT_EQ(seen, (std::vector<int>{0x42, 0x43}));

    // A handler that reads beyond its entry does not move the walk.
    Bytes shortEntry = {(1 << 3) | 1, 1, 0, (1 << 3) | 0, 7};
    // The first entry has three bytes, 09 01 00, and the next begins at 08.
    Reader s(shortEntry);
    std::vector<std::optional<std::uint32_t>> got;
    // Reading four bytes takes 01 00 08 07 and so runs into the second entry, giving 0x07080001.
    // The walk still resumes at 08, because it steps by the entry's size and not by what the
    // handler has read.
    s.CompactDictParser({{1, [&](Reader& e) { got.push_back(e.ReadUint32()); }}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], 0x07080001u);
    EXPECT_FALSE(got[1]);  // 7 alone is cut short
}

TEST(Decode, Discover) {
    // One byte of version, four of serial with the low byte first, one of class. The 0x80 in the
    // serial's top byte shows that it is kept unsigned.
    auto d = decodeDiscover({2, 0x05, 0, 0, 0x80, 2});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Version, 2);
    EXPECT_EQ(d->Serial, 0x80000005u);
    EXPECT_EQ(d->Class, 2);
    EXPECT_FALSE(decodeDiscover({2, 5, 0}));        // 3 bytes: serial cut short
    EXPECT_FALSE(decodeDiscover({2, 5, 0, 0, 0}));  // no class
}

TEST(Decode, DescriptionFromTheSimulatedSensor) {
    // The simulator encodes and the viewer decodes, so this test fails when the two disagree about
    // the layout. The fields set here are fixed for the JSON text below, which also holds numbers
    // from the default profile, such as 42 and 263; changing those defaults means changing the
    // text.
    auto p = vornsim::default_sensor_profile();
    p.fw_major = 1;
    p.fw_minor = 12;
    p.sw_desc = "abc";
    auto d = decodeDescription(vornsim::description_answer(p));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->SwMajor, 1);
    EXPECT_EQ(d->SwMinor, 12);
    EXPECT_EQ(d->PrintNumber, p.print_nb);
    EXPECT_EQ(d->SwNumber, p.sw_nb);
    EXPECT_EQ(d->HwConfig, p.hw);
    EXPECT_EQ(d->SwDesc, "abc");
    ASSERT_EQ(d->Dict.count("Bootloader"), 1u);
    const auto& bl = d->Dict.at("Bootloader");
    EXPECT_EQ(bl.SwNumber, p.bootloader.nb);
    EXPECT_EQ(bl.SwMinor, p.bootloader.minor);
    EXPECT_EQ(bl.SwMajor, p.bootloader.major);
    EXPECT_EQ(bl.Desc, p.bootloader.desc);

    vornviewer::json::Writer w;
    // The text is compared as a whole, so the order of the keys is part of what is checked.
    d->writeJson(w);
    EXPECT_EQ(
        *w.result(),
        R"({"SwMinor":12,"SwMajor":1,"PrintNumber":42,"SwNumber":263,"HwConfig":3,"ProdData":0,)"
        R"("SwDesc":"abc","Dict":{"Bootloader":{"SwNumber":5,"SwMinor":2,"SwMajor":1,"Desc":"bl"}}})");
}

TEST(Decode, DescriptionEdges) {
    // After the leading zero come minor 12, major 1, print number 42 and software number 7 + 256 *
    // 1 = 263, the same numbers as in the JSON above. The description text starts right after
    // these twelve bytes.
    Bytes head = {0, 12, 0, 1, 0, 42, 0, 7, 1, 3, 0, 0};
    // An empty software description as the last byte, no dictionary: identified.
    Bytes emptyDesc = head;
    emptyDesc.push_back(0);
    auto d = decodeDescription(emptyDesc);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->SwDesc, "");
    EXPECT_TRUE(d->Dict.empty());
    // A cut-short description text, or a header cut short: none.
    Bytes cut = head;
    cut.push_back(5);
    cut.push_back('a');
    EXPECT_FALSE(decodeDescription(cut));
    // Eight bytes end in the middle of the software number, after its low byte.
    EXPECT_FALSE(decodeDescription(Bytes(head.begin(), head.begin() + 8)));
    EXPECT_FALSE(decodeDescription({}));
    // A bootloader entry cut short is not filed; the record still is.
    Bytes badDict = emptyDesc;
    // Key 1 with code 1 is three bytes long, so the entry is complete for the walk but has room
    // for the software number alone; the minor number that should follow is absent.
    badDict.push_back((1 << 3) | 1);
    badDict.push_back(5);
    badDict.push_back(0);
    auto e = decodeDescription(badDict);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->Dict.empty());
}

TEST(DisplayAccuracy, FormatTexts) {
    // The lower three bits are the digits and the bits above them the mode: 0x0A is 1 * 8 + 2, so
    // mode 1 with two digits.
    auto a = DisplayAccuracy::fromByte(0x0A);
    EXPECT_EQ(a.Digits, 2);
    EXPECT_EQ(a.Mode, 1);
    EXPECT_EQ(a.Fmt, "%0.2f");
    // 0x13 is 2 * 8 + 3; mode 2 selects the exponent form.
    auto b = DisplayAccuracy::fromByte(0x13);
    EXPECT_EQ(b.Digits, 3);
    EXPECT_EQ(b.Mode, 2);
    EXPECT_EQ(b.Fmt, "%0.3e");
    EXPECT_EQ(DisplayAccuracy::fromByte(0x18).Mode, 3);
    EXPECT_EQ(DisplayAccuracy::fromByte(0x18).Fmt, "%g");
    // Mode 0 with five digits: the digits do not appear in the format text.
    EXPECT_EQ(DisplayAccuracy::fromByte(0x05).Fmt, "%g");
}

// Builds a class 2 record with n channels: version, extension, channel count, three 16-bit times,
// three floats, the name "Tw4", then the channel data. Other tests compare against these values,
// so a change here reaches them too.
Bytes class2(std::uint8_t n, float idle = 0.5f) {
    Bytes b = {1, 1, n, 10, 0, 150, 0, 100, 0};
    putF32(b, idle);
    putF32(b, 2.5f);
    putF32(b, 1.5f);
    b.push_back(3);
    b.insert(b.end(), {'T', 'w', '4'});
    // The texts are grouped by kind, not by channel. For n = 3 the order is s0 s1 s2, n0 n1 n2, u0
    // u1 u2.
    for (int g = 0; g < 3; ++g)
        for (int i = 0; i < n; ++i) {
            b.push_back(2);
            b.push_back(static_cast<std::uint8_t>("snu"[g]));
            // For i = 10 this gives ':', the character after '9'. The text stays two bytes long,
            // so its length byte remains right.
            b.push_back(static_cast<std::uint8_t>('0' + i));
        }
    // One accuracy byte per channel: mode 1 with i digits up to i = 7. From i = 8 the sum carries
    // into the mode, 0x10 being mode 2 with no digits.
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(0x08 + i));
    return b;
}

TEST(Decode, CapabilitiesClass2ChannelGroups) {
    auto c = decodeCapabilitiesClass2(class2(3));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->NumberOfChannels, 3);
    EXPECT_EQ(c->ConversionTime, 150);
    EXPECT_EQ(c->PauseTime, 100);
    EXPECT_EQ(c->CycleCurrentWarm, 2.5f);  // the second float is warm
    EXPECT_EQ(c->CycleCurrentCold, 1.5f);
    ASSERT_EQ(c->Channels.size(), 3u);
    EXPECT_EQ(c->Channels.at(0).Short, "s0");
    EXPECT_EQ(c->Channels.at(2).Name, "n2");
    EXPECT_EQ(c->Channels.at(1).Unit, "u1");
    // Channel 1 has the accuracy byte 0x09, mode 1 with one digit.
    EXPECT_EQ(c->Channels.at(1).DispAccuracy.Fmt, "%0.1f");
    auto cut = class2(3);
    // The last accuracy byte is missing, and the whole record is refused instead of losing one
    // channel.
    cut.pop_back();
    EXPECT_FALSE(decodeCapabilitiesClass2(cut));
}

TEST(Decode, CapabilitiesOfTheSimulatedSensor) {
    // Expected values are taken from the profile and not written out, so its defaults may change
    // as long as channels 0 and 1 exist.
    auto p = vornsim::default_sensor_profile();
    auto c = decodeCapabilitiesClass2(vornsim::device_class_answer(p));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Name, p.sensor_name);
    EXPECT_EQ(c->NumberOfChannels, p.channels.size());
    EXPECT_EQ(c->ConversionTime, p.conversion_time_ms);
    EXPECT_EQ(c->PauseTime, p.pause_time_ms);
    // The same two floats that the configurator calls cold, then warm.
    EXPECT_EQ(c->CycleCurrentWarm, p.current_cycle_cold);
    EXPECT_EQ(c->CycleCurrentCold, p.current_cycle_warm);
    EXPECT_EQ(c->Channels.at(0).Name, p.channels[0].name);
    EXPECT_EQ(c->Channels.at(1).Unit, p.channels[1].unit);
}

TEST(CapabilitiesJson, KeysHashAndFloats) {
    CapabilitiesClass cap;
    cap.Hash = Bytes{1, 2, 3, 4};
    cap.Class = 2;
    // Eleven channels are the fewest that include a key "10", where text order and number order
    // part. The idle current of 1e-7 checks the short exponent form, without the padding of
    // "1e-07".
    cap.Value = decodeCapabilitiesClass2(class2(11, 1e-7f));
    // Calling rfind() with position 0 tests for a prefix: it can match at the very start or not at
    // all.
    auto j = cap.MarshalJSON();
    ASSERT_TRUE(j);
    EXPECT_EQ(
        j->rfind(
            R"({"hash":"AQIDBA==","class":2,"value":{"version":1,"extension":1,)"
            R"("number_of_channels":11,"lead_time":10,"conversion_time":150,"pause_time":100,)"
            R"("idle_current":1e-7,"cycle_current_warm":2.5,"cycle_current_cold":1.5,"name":"Tw4",)"
            R"("channels":{"0":{"short":"s0","name":"n0","unit":"u0","disp_accuracy":)"
            R"({"digits":0,"mode":1,"fmt":"%0.0f"}},"1":{)",
            0),
        0u)
        << *j;
    // Channel keys in text order: "0", "1", "10", "2", ...
    auto p1 = j->find("\"1\":{\"short\"");
    auto p10 = j->find("\"10\":{\"short\"");
    auto p2 = j->find("\"2\":{\"short\"");
    EXPECT_LT(p1, p10);
    EXPECT_LT(p10, p2);
    EXPECT_NE(j->find(R"(,"ext_class":0,"ext_value":null})"), std::string::npos);

    // A missing hash keeps its key and is written as null.
    cap.Hash.reset();
    EXPECT_EQ(cap.MarshalJSON()->rfind(R"({"hash":null,)", 0), 0u);

    // JSON cannot express NaN. Here one such float makes the whole conversion fail, so no partial
    // text comes back.
    cap.Value->IdleCurrent = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(cap.MarshalJSON());
}

TEST(Decode, ReadCurrentDataCountsWholeFloats) {
    // The first byte carries two fields: the lower half is the counter, 5, and the upper half the
    // flags, 3. Two floats behind it make nine bytes.
    Bytes nine = {0x35};
    putF32(nine, 1.5f);
    putF32(nine, -2.0f);
    auto r = decodeReadCurrentData(nine);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Counter, 5);
    EXPECT_EQ(r->Flags, 3);
    EXPECT_EQ(r->Value, (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(r->FlagsStr(), "0011 (ConversionActive|WarningError)");
    Bytes ten = nine;
    // One byte is too little for another float and is ignored, so the count stays at two.
    ten.push_back(0xEE);
    EXPECT_EQ(decodeReadCurrentData(ten)->Value.size(), 2u);
    EXPECT_FALSE(decodeReadCurrentData({}));
    // With no flag set, the names and their parentheses are left out.
    EXPECT_EQ(decodeReadCurrentData({0x00})->FlagsStr(), "0000");
    EXPECT_EQ(decodeReadCurrentData({0xC0})->FlagsStr(), "1100 (Reserved1|Reserved2)");
}

TEST(Decode, ReadNewDataSamples) {
    // A 32-bit time stamp of 100, low byte first, comes before the samples.
    Bytes d = {100, 0, 0, 0};
    for (int s = 0; s < 2; ++s) {
        // Each sample is a 16-bit time and one float per channel, here 2 + 2 * 4 = 10 bytes. The
        // record does not hold the channel count, so the caller passes it as the second argument.
        d.push_back(static_cast<std::uint8_t>(60 + s));
        d.push_back(0);
        putF32(d, 1.0f + s);
        putF32(d, 10.0f + s);
    }
    d.push_back(0);  // spare byte
    auto r = decodeReadNewData(d, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Ts, 100u);
    ASSERT_EQ(r->Data.size(), 2u);
    // A sample's time is returned as stored, without adding the record's 100.
    EXPECT_EQ(r->Data[1].Ts, 61);
    EXPECT_EQ(r->Data[1].Value, (std::vector<float>{2.0f, 11.0f}));
    EXPECT_FALSE(decodeReadNewData({1, 2}, 2));
}

// Collects the log lines written during a test. The sink holds a pointer to the fixture, so
// TearDown() must put the old one back before the fixture is destroyed.
class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = vornviewer::setLogSink([this](std::string_view l) { log_.emplace_back(l); });
    }
    void TearDown() override { vornviewer::setLogSink(old_); }
    vornviewer::LogSink old_;
    std::vector<std::string> log_;
};

TEST_F(Commands, RequestsAndStatusHandling) {
    std::uint8_t status = 0;
    Bytes answer;
    // Status and answer are captured by reference: assigning to them between calls changes what
    // the bus replies next.
    auto bus = std::make_shared<FakeBus>([&](const VornTxPkg&) { return ok(answer, status); });
    auto z = Zezuver::CreateZezuver(bus);

    // Trigger() returns an error, so false means success.
    EXPECT_FALSE(z->Trigger());
    EXPECT_EQ(bus->sent.back().Cmd, CmdTrigger);
    EXPECT_TRUE(bus->sent.back().Data.empty());

    answer = {0x01};
    putF32(answer, 3.0f);
    auto rcd = z->ReadCurrentData(false);
    ASSERT_TRUE(rcd);
    // With false the request carries the single byte 0x01, with true no data at all. It has
    // nothing to do with the 0x01 that opens the answer.
    EXPECT_EQ(bus->sent.back().Data, (Bytes{0x01}));
    EXPECT_EQ(rcd.value->Value, (std::vector<float>{3.0f}));
    z->ReadCurrentData(true);
    EXPECT_TRUE(bus->sent.back().Data.empty());

    answer = {};
    EXPECT_TRUE(z->ReadCurrentData(false).err);  // empty answer: end of data

    status = 5;  // Not_Ready fails both
    EXPECT_TRUE(z->Trigger());
    auto r = z->ReadCurrentData(false);
    EXPECT_FALSE(r.value);
    EXPECT_TRUE(r.err);
    // A status other than zero is not an error as such.
    status = 0x10;  // ok with more data
    EXPECT_FALSE(z->Trigger());

    status = 13;
    EXPECT_FALSE(z->Discover());
    // The log is collected from the start of the test, so this covers the failed commands above as
    // well.
    EXPECT_TRUE(log_.empty());  // Discover logs nothing
}

TEST_F(Commands, CapabilitiesHashAndClass) {
    Bytes hash = {0x34, 0x12};
    auto record = class2(2);
    // A request whose data is just 0x01 asks for the hash; others are answered from the record.
    // `hash` is captured by reference, so the new value further down takes effect.
    auto bus = std::make_shared<FakeBus>([&](const VornTxPkg& r) {
        if (r.Data == Bytes{0x01}) return ok(hash);
        return viewertest::pagedAnswer(r, 2, record, 58);
    });
    auto z = Zezuver::CreateZezuver(bus);
    auto c = z->CapabilitiesClass(2);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->Hash);  // 2 hash bytes: no hash
    EXPECT_EQ(c->Class, 2);
    ASSERT_TRUE(c->Value);
    // The hash is asked for first, with Seq 1, and the record after it, with Seq 0.
    EXPECT_EQ(bus->sent[0].Seq, 1);
    EXPECT_EQ(bus->sent[1].Data, (Bytes{0x02, 0x01, 0, 0}));
    EXPECT_EQ(bus->sent[1].Seq, 0);

    // Of a longer answer the first four bytes make the hash.
    hash = {1, 2, 3, 4, 5, 6};
    // Emptied so that the requests of the next call are counted from zero.
    bus->sent.clear();
    c = z->CapabilitiesClass(2);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Hash, (Bytes{1, 2, 3, 4}));

    // Another class: no record, though both exchanges were made.
    bus->sent.clear();
    EXPECT_FALSE(z->CapabilitiesClass(3));
    EXPECT_EQ(bus->sent.size(), 2u);
}

TEST_F(Commands, CapabilitiesRefusedHashIsLogged) {
    // The bus exchange succeeds and the sensor refuses by status 13. There is no error text in
    // that case, which is why the expected log line says <nil>.
    auto bus = std::make_shared<FakeBus>([&](const VornTxPkg&) { return ok({}, 13); });
    auto z = Zezuver::CreateZezuver(bus);
    EXPECT_FALSE(z->CapabilitiesClass(2));
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("level=error msg=\"CapabilitiesClass: <nil>\""), std::string::npos)
        << log_[0];
}

TEST_F(Commands, DescriptionReadFailureIsLogged) {
    // Here the exchange itself fails, so the log line carries the error text of the bus.
    auto bus = std::make_shared<FakeBus>([&](const VornTxPkg&) -> Result<VornRxPkg> {
        return Result<VornRxPkg>::fail("rx timeout");
    });
    auto z = Zezuver::CreateZezuver(bus);
    EXPECT_FALSE(z->Description());
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find("msg=\"Description: rx timeout\""), std::string::npos);
}

}  // namespace
