// The viewer's bus client: frames, the answer parse rule, the ok rule, text
// forms, sequence numbers and paged reads.
#include <gtest/gtest.h>

#include "tests/viewer/fake_bus.h"
#include "viewer/zezuver/zezuver.h"

using namespace vornviewer::zezuver;
using viewertest::FakeBus;
using viewertest::ok;

namespace {

// The address is never set here, so the leading 1 is the default of a new package. The length byte
// is written only together with data: the first package packs to two bytes, the second carries 4
// ahead of its four data bytes.
TEST(VornTxPkg, PacksAddressHeaderAndLengthWithoutCrc) {
    VornTxPkg a;
    a.Cmd = CmdTrigger;
    a.Seq = 3;
    EXPECT_EQ(a.Pack(), (Bytes{1, 0xCC}));  // 12 | seq 3 << 6, no data bit
    VornTxPkg b;
    b.Cmd = CmdDescription;
    b.Seq = 1;
    b.Data = {0, 1, 2, 3};
    EXPECT_EQ(b.Pack(), (Bytes{1, 0x64, 4, 0, 1, 2, 3}));  // 4 | 0x20 | 1 << 6
}

// The address appears in the text only when it differs from the default 1, hence the missing
// "addr:" in the first form.
TEST(VornTxPkg, TextForms) {
    VornTxPkg a;
    a.Cmd = CmdReadCurrentData;
    a.Seq = 2;
    a.Data = {1};
    EXPECT_EQ(a.String(), "cmd: 9 (ReadCurrentData), seq: 2, len: 1, data: [1], crc: 0");
    a.Addr = 7;
    // 18 lies just past the last named command, 17, so the brackets stay empty but the number
    // still shows.
    a.Cmd = 18;
    a.Data = {};
    EXPECT_EQ(a.String(), "addr: 7, cmd: 18 (), seq: 2, len: 0, data: [], crc: 0");
}

TEST(VornRxPkg, TextFormsAndStatusNames) {
    VornRxPkg p;
    p.Addr = 1;
    // The low four bits give the status name and 0x10 adds " More data". 0x10 therefore reads "Ok
    // More data", while 0x13 has low bits 3, which have no name, and leaves the text starting with
    // a space.
    p.Status = 0x10;
    p.Seq = 1;
    p.Data = {200, 3};
    p.crc = 9;
    EXPECT_EQ(p.String(), "status: 16 (Ok More data), seq: 1, len: 2, data: [200 3], crc: 9");
    p.Addr = 2;
    p.Status = 0x13;
    EXPECT_EQ(p.String(),
              "addr: 2, status: 19 ( More data), seq: 1, len: 2, data: [200 3], crc: 9");
    EXPECT_EQ(zezuVerStatusString(5), "Not ready");
    EXPECT_EQ(zezuVerStatusString(13), "Cmd error");
    EXPECT_EQ(zezuVerStatusString(14), "Pkg error");
    EXPECT_EQ(zezuVerStatusString(15), "Crc error");
    EXPECT_EQ(zezuVerStatusString(1), "Ok (Por)");
    EXPECT_EQ(zezuVerStatusString(2), "Ok (We)");
    EXPECT_EQ(zezuVerStatusString(3), "");
}

TEST(Commands, NameTable) {
    EXPECT_EQ(zezuVerCmdString(1), "Discover");
    EXPECT_EQ(zezuVerCmdString(2), "Assign Address");
    EXPECT_EQ(zezuVerCmdString(13), "Bootloader");
    EXPECT_EQ(zezuVerCmdString(17), "UserConfig");
    EXPECT_EQ(zezuVerCmdString(18), "");
    // 31 is the largest command that fits below the data bit 0x20. Numbers with no name, even 200,
    // must give an empty string and not index past the table.
    EXPECT_EQ(zezuVerCmdString(31), "");
    EXPECT_EQ(zezuVerCmdString(0), "");
    EXPECT_EQ(zezuVerCmdString(200), "");
}

// With 0x10 masked off, 0, 1 and 2 count as success and the other listed codes do not: 0x12 passes
// as 2, 0x13 fails as 3.
TEST(VornRxPkg, OkRuleIgnoresMoreDataBit) {
    struct C {
        std::uint8_t status;
        bool ok;
    } cases[] = {{0, true},     {1, true},  {2, true},   {0x10, true}, {0x11, true}, {0x12, true},
                 {0x13, false}, {5, false}, {13, false}, {14, false},  {15, false},  {3, false}};
    for (auto c : cases) {
        VornRxPkg p;
        p.Status = c.status;
        // The cast makes a failure print the status as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(p.IsOk(), c.ok) << int(c.status);
        EXPECT_EQ(p.MoreDataAvailable(), (c.status & 0x10) != 0);
    }
}

// The fields after parses are compared only for reports that parse; in the rejected rows they are
// fillers.
struct ParseCase {
    const char* name;
    Bytes report;
    bool parses;
    std::uint8_t status;
    Bytes data;
    std::uint8_t crc;
    std::uint8_t seq;
};

TEST(RxPkgFromData, ParseRule) {
    Bytes zero64(64, 0);
    zero64[0] = 1;
    // Byte 2 counts as a length here although the data bit is clear, and 200 data bytes cannot fit
    // into 64, so the report is rejected. In the three-byte row the same position holds the crc
    // instead.
    Bytes len200(64, 0);
    len200[0] = 1;
    len200[2] = 200;
    Bytes full(64, 0);
    full[0] = 1;
    full[1] = 0x20 | 0x40 | 0x10;  // data, seq 1, more data
    full[2] = 2;
    full[3] = 7;
    full[4] = 8;
    // The crc sits directly behind the data, at index 3 + 2 = 5; the zeros after it are padding
    // and must not end up in Data.
    full[5] = 0xAB;
    const ParseCase cases[] = {
        {"empty", {}, false, 0, {}, 0, 0},
        {"one byte", {1}, false, 0, {}, 0, 0},
        {"two bytes without data bit", {1, 0x80}, true, 0, {}, 0, 2},
        {"two bytes with data bit", {1, 0x20}, false, 0, {}, 0, 0},
        {"three bytes: crc", {1, 0x00, 0x55}, true, 0, {}, 0x55, 0},
        {"64 zero-padded bytes", zero64, true, 0, {}, 0, 0},
        {"length 200 without data bit", len200, false, 0, {}, 0, 0},
        {"data bit, L 3, 5 bytes", {1, 0x20, 3, 9, 9}, false, 0, {}, 0, 0},
        {"data bit, L 3, 6 bytes: no crc", {1, 0x20, 3, 9, 8, 7}, true, 0, {9, 8, 7}, 0, 0},
        {"data bit, L 3, 7 bytes: crc", {1, 0x20, 3, 9, 8, 7, 6}, true, 0, {9, 8, 7}, 6, 0},
        {"full report", full, true, 0x10, {7, 8}, 0xAB, 1},
    };
    for (const auto& c : cases) {
        auto p = RxPkgFromData(c.report);
        // Stops the test on a mismatch, so the lines below neither read an empty result nor take
        // report[0] of the empty report.
        ASSERT_EQ(p.has_value(), c.parses) << c.name;
        if (!p) continue;
        EXPECT_EQ(p->Addr, c.report[0]) << c.name;
        EXPECT_EQ(p->Status, c.status) << c.name;
        EXPECT_EQ(p->Data, c.data) << c.name;
        EXPECT_EQ(p->crc, c.crc) << c.name;
        EXPECT_EQ(p->Seq, c.seq) << c.name;
    }
}

// The sequence number has two bits, so it wraps from 3 to 0. The counter starts at 1 and the
// client overwrites whatever the caller put in Seq.
TEST(Zezuver, SingleExchangesCountOneTwoThreeZero) {
    auto bus = std::make_shared<FakeBus>([](const VornTxPkg&) { return ok({}); });
    auto z = Zezuver::CreateZezuver(bus);
    for (int i = 0; i < 5; ++i) {
        VornTxPkg p;
        p.Cmd = CmdTrigger;
        p.Seq = 3;  // overwritten
        EXPECT_TRUE(z->transfer(p));
    }
    ASSERT_EQ(bus->sent.size(), 5u);
    const std::uint8_t want[] = {1, 2, 3, 0, 1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(bus->sent[i].Seq, want[i]) << i;
}

TEST(Zezuver, PagedReadUsesSequenceZeroAndLeavesTheCounter) {
    // 130 bytes at 58 per page need three requests: 58, 58 and 14.
    Bytes record(130);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i);
    auto bus = std::make_shared<FakeBus>([&](const VornTxPkg& r) {
        if (r.Cmd == CmdDescription) return viewertest::pagedAnswer(r, 1, record, 58);
        return ok({});
    });
    auto z = Zezuver::CreateZezuver(bus);
    // This exchange and the one after the paged read bracket it: they must carry 1 and 2, which
    // shows that the three pages took no numbers from the counter.
    z->transfer(VornTxPkg{});
    auto d = z->transferMultiple(CmdDescription, {0x00}, 0, {});
    z->transfer(VornTxPkg{});
    ASSERT_TRUE(d);
    EXPECT_EQ(*d.value, record);
    ASSERT_EQ(bus->sent.size(), 5u);  // 1 + 3 pages + 1
    EXPECT_EQ(bus->sent[0].Seq, 1);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(bus->sent[i].Seq, 0);
        EXPECT_EQ(bus->sent[i].Addr, 1);
    }
    // Each request is the prefix byte followed by the offset, low byte first. The offset advances
    // by the payload received: 0, 58, 116.
    EXPECT_EQ(bus->sent[1].Data, (Bytes{0, 0, 0}));
    EXPECT_EQ(bus->sent[2].Data, (Bytes{0, 58, 0}));
    EXPECT_EQ(bus->sent[3].Data, (Bytes{0, 116, 0}));
    EXPECT_EQ(bus->sent[4].Seq, 2);
}

TEST(Zezuver, PagedReadFollowsTheCountAndKeepsExtraBytes) {
    // First page: 50 data bytes (48 payload), count 100; second page 52 payload, count 52.
    int calls = 0;
    Bytes seenOffset;
    auto bus = std::make_shared<FakeBus>([&](const VornTxPkg& r) {
        ++calls;
        // The prefix is two bytes long here, so index 2 is the low byte of the offset.
        seenOffset.push_back(r.Data[2]);
        if (calls == 1) {
            // The first two bytes are the count of bytes left from the requested offset, low byte
            // first. Resizing to 50 keeps them and adds 48 payload bytes, so 100 - 48 = 52 remain
            // for the second page.
            Bytes d = {100, 0};
            d.resize(50, 1);
            return ok(d);
        }
        Bytes d = {52, 0};
        d.resize(54, 2);
        return ok(d);
    });
    auto z = Zezuver::CreateZezuver(bus);
    auto d = z->transferMultiple(CmdCapabilities, {0x02, 0x01}, 0, {9});
    ASSERT_TRUE(d);
    ASSERT_EQ(d.value->size(), 100u);
    // Indexes 47 and 48 straddle the seam between the pages, so a lost or repeated byte there
    // would show.
    EXPECT_EQ((*d.value)[47], 1);
    EXPECT_EQ((*d.value)[48], 2);
    EXPECT_EQ(seenOffset, (Bytes{0, 48}));
    EXPECT_EQ(bus->sent[1].Data, (Bytes{0x02, 0x01, 48, 0, 9}));  // prefix, offset, suffix

    // A page with count 10 and 15 payload bytes yields all 15.
    auto bus2 = std::make_shared<FakeBus>([](const VornTxPkg&) {
        // The count decides whether another page is needed; it does not trim the payload. 17 bytes
        // less the 2 count bytes leave 15, all of which are kept.
        Bytes d = {10, 0};
        d.resize(17, 5);
        return ok(d);
    });
    auto d2 = Zezuver::CreateZezuver(bus2)->transferMultiple(4, {0}, 0, {});
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2.value->size(), 15u);
}

TEST(Zezuver, PagedReadFailures) {
    // A refused first page: empty result, no error.
    auto refused = std::make_shared<FakeBus>([](const VornTxPkg&) { return ok({}, 13); });
    auto r1 = Zezuver::CreateZezuver(refused)->transferMultiple(4, {0}, 0, {});
    ASSERT_TRUE(r1);
    EXPECT_TRUE(r1.value->empty());
    EXPECT_FALSE(r1.err);

    // A refused later page fails the whole read (no partial record).
    int n = 0;
    auto later = std::make_shared<FakeBus>([&](const VornTxPkg&) {
        // The count says 20 but only 3 payload bytes follow, which forces a second request, and
        // that one is refused with status 5.
        if (n++ == 0) return ok({20, 0, 1, 2, 3});
        return ok({}, 5);
    });
    auto r2 = Zezuver::CreateZezuver(later)->transferMultiple(4, {0}, 0, {});
    EXPECT_FALSE(r2);
    EXPECT_TRUE(r2.err);

    // A transport error of any page is the read's error.
    int m = 0;
    // The explicit return type gives both return statements one type, which the lambda could not
    // deduce if they differed.
    auto timeout = std::make_shared<FakeBus>([&](const VornTxPkg&) -> Result<VornRxPkg> {
        if (m++ == 0) return ok({20, 0, 1, 2, 3});
        return Result<VornRxPkg>::fail("rx timeout");
    });
    auto r3 = Zezuver::CreateZezuver(timeout)->transferMultiple(4, {0}, 0, {});
    EXPECT_FALSE(r3);
    EXPECT_EQ(r3.err, "rx timeout");

    // A page shorter than its count bytes is not read past its end.
    auto shortPage = std::make_shared<FakeBus>([](const VornTxPkg&) { return ok({7}); });
    EXPECT_FALSE(Zezuver::CreateZezuver(shortPage)->transferMultiple(4, {0}, 0, {}));

    // A page without payload while bytes remain ends the read instead of
    // asking for the same offset forever; so does a count that never ends.
    auto stuck = std::make_shared<FakeBus>([](const VornTxPkg&) { return ok({10, 0}); });
    EXPECT_FALSE(Zezuver::CreateZezuver(stuck)->transferMultiple(4, {0}, 0, {}));
    EXPECT_EQ(stuck->sent.size(), 1u);
    // Each page brings one byte and again claims 65535 left, so progress alone never ends the
    // read. kMaxPages bounds it, and the bytes gathered until then are dropped with the failure.
    auto endless = std::make_shared<FakeBus>([](const VornTxPkg&) { return ok({0xFF, 0xFF, 1}); });
    EXPECT_FALSE(Zezuver::CreateZezuver(endless)->transferMultiple(4, {0}, 0, {}));
    EXPECT_EQ(endless->sent.size(), static_cast<std::size_t>(Zezuver::kMaxPages));
}

TEST(Zezuver, CloseOfTheBusSignalsDisconnectedOnce) {
    auto bus = std::make_shared<FakeBus>([](const VornTxPkg&) { return ok({}); });
    auto z = Zezuver::CreateZezuver(bus);
    EXPECT_TRUE(z->IsConnected());
    EXPECT_EQ(z->Path(), "fake/0");
    EXPECT_FALSE(z->Disconnected().pending());
    z->Disconnect();
    EXPECT_FALSE(z->IsConnected());
    // The signal is already there when Disconnect returns, so no waiting is needed. Taking it
    // consumes it, and the second attempt finds nothing.
    EXPECT_TRUE(z->Disconnected().tryTake());
    EXPECT_FALSE(z->Disconnected().tryTake());
    // A transfer after closing reports its failure through the result's error text.
    auto r = z->transfer(VornTxPkg{});
    EXPECT_EQ(r.err, "hid device closed");
}

}  // namespace
