// Request encoder, sequence rule, response checks, debug lines and the
// masking of passwords and record bytes, byte for byte.
#include <cstdio>

#include "tests/vornlib/vornlib/vornprotocol/test_vornprotocol_util.h"

using vornlib::Bytes;
using vornlib::VornProtocol;
using vtest::rsp_frame;
using vtest::ScriptAdapter;

namespace {

// Ties a protocol object to an adapter that the test can still inspect. The adapter must be
// declared first, because members are built in that order and p takes it in its constructor.
struct Proto {
    std::shared_ptr<ScriptAdapter> a = std::make_shared<ScriptAdapter>();
    VornProtocol p;
    explicit Proto(int addr = 1) : p(a, addr) {}
};

// The first byte is the sequence number times 64, plus 0x20 if data follows, plus the command:
// 0x40 + 0x20 + 1 = 0x61. With data, a length byte and the data come next; the CRC is last. The
// reset frame shows 123456 as 40 E2 01 00, followed by the default second argument, 0x0A.
TEST(VornProtocolEncoder, WorkedFramesOfTheFirstRequests) {
    struct Case {
        const char* name;
        std::function<void(VornProtocol&)> send;
        Bytes frame;
    };
    const std::vector<Case> cases = {
        {"discover without data", [](VornProtocol& p) { p.write(1); }, {0x41, 0x67}},
        {"discover with byte 3",
         [](VornProtocol& p) { p.write(1, Bytes{3}); },
         {0x61, 0x01, 0x03, 0x2F}},
        {"description page 0",
         [](VornProtocol& p) { p._get_description(); },
         {0x64, 0x03, 0x00, 0x00, 0x00, 0x59}},
        {"device class page 0",
         [](VornProtocol& p) { p._get_device_class(2, 1); },
         {0x65, 0x04, 0x02, 0x01, 0x00, 0x00, 0xA0}},
        {"reset 123456",
         [](VornProtocol& p) { p.reset(123456); },
         {0x67, 0x05, 0x40, 0xE2, 0x01, 0x00, 0x0A, 0xF3}},
    };
    for (const auto& c : cases) {
        // A new object for every row, so that each frame carries sequence number 1.
        Proto t;
        // Answers with a wire error, so every command stops after one request.
        t.a->answers.push_back({});
        c.send(t.p);
        ASSERT_GE(t.a->writes.size(), 1u) << c.name;
        EXPECT_EQ(t.a->writes[0], c.frame) << c.name;
    }
}

TEST(VornProtocolEncoder, SecondRequestCarriesSequenceTwo) {
    Proto t;
    t.p.write(1);
    t.p.write(5, Bytes{1});
    // 0xA5 is 2 * 64 + 0x20 + 5.
    EXPECT_EQ(t.a->writes[1], (Bytes{0xA5, 0x01, 0x01, 0x75}));
}

// The number has two bits, starts at 1 and returns to 0 after 3. It moves on with every write,
// whether or not an answer was read.
TEST(VornProtocolEncoder, SequenceRunsOneTwoThreeZeroOne) {
    Proto t;
    for (int i = 0; i < 5; ++i) t.p.write(1);
    std::vector<int> seqs;
    for (const auto& w : t.a->writes) seqs.push_back(w[0] >> 6);
    EXPECT_EQ(seqs, (std::vector<int>{1, 2, 3, 0, 1}));
}

// An empty buffer must not set the data bit or add a length byte of 0. Both calls give the
// two-byte frame of header and CRC.
TEST(VornProtocolEncoder, EmptyDataIsNoData) {
    Proto a, b;
    a.p.write(1);
    b.p.write(1, Bytes{});
    EXPECT_EQ(a.a->writes[0], b.a->writes[0]);
    EXPECT_EQ(a.a->writes[0].size(), 2u);
}

// The address is never sent. It is only put in front of the frame when the CRC is calculated, so
// two devices' frames differ in the last byte alone.
TEST(VornProtocolEncoder, AddressEntersOnlyTheCrc) {
    Proto one(1), two(2);
    one.p.write(1, Bytes{3});
    two.p.write(1, Bytes{3});
    const Bytes& f1 = one.a->writes[0];
    const Bytes& f2 = two.a->writes[0];
    EXPECT_TRUE(std::equal(f1.begin(), f1.end() - 1, f2.begin()));
    EXPECT_NE(f1.back(), f2.back());
    // The whole frame behind the address checks to the residue.
    Bytes all{2};
    all.insert(all.end(), f2.begin(), f2.end());
    EXPECT_EQ(
        vornlib::VornCrc::update(vornlib::VornCrc::init(), std::span<const std::uint8_t>(all)),
        vornlib::VornCrc::Magic);
}

// One byte written of a two-byte frame makes write() return false. A negative result is not taken
// as a short count.
TEST(VornProtocolEncoder, WriteReportsAShortCount) {
    Proto t;
    t.a->write_result = 1;
    EXPECT_FALSE(t.p.write(1));
    t.a->write_result = -2;
    EXPECT_TRUE(t.p.write(1));
}

TEST(VornProtocolEncoder, DataTooLongForTheLengthByte) {
    Proto t;
    // 255 is the largest length. The exception comes before the adapter is called, so nothing of
    // the frame goes out.
    EXPECT_THROW(t.p.write(1, Bytes(256, 0)), std::length_error);
    EXPECT_TRUE(t.a->writes.empty());
    t.p.write(1);
    EXPECT_EQ(t.a->writes[0][0] >> 6, 2);  // the failed request used up number 1
}

TEST(VornProtocolEncoder, NullAdapterIsRefused) {
    try {
        VornProtocol p(nullptr);
        // Reached only if the constructor accepts the null adapter.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Adapter is not an instance of AbstractZezuVerAdapter");
    }
}

// The capture has to exist before the write it is to record. The CRC is logged in decimal: 47 is
// the 0x2F of the worked frame with byte 3.
TEST(VornProtocolEncoder, DebugLineOfARequest) {
    vtest::LogCapture log;
    Proto t;
    t.p.write(1, Bytes{3});
    EXPECT_TRUE(log.contains("DEBUG:>>> cmd: 1 (Discover), seq: 1, len: 1, data: ['0x3'], crc: 47"))
        << log.all();
}

// The longest request's list, item by item as Python's str() of the hex()
// texts gives it (256 items would not fit the length byte).
TEST(VornProtocolEncoder, DebugLineOfTheLongestRequest) {
    vtest::LogCapture log;
    Proto t;
    Bytes data(255);
    std::string list = "[";
    for (int i = 0; i < 255; ++i) {
        data[i] = static_cast<std::uint8_t>(i);
        // The longest item, '0xff' with its quotes, takes 6 characters and the terminator.
        char item[8];
        std::snprintf(item, sizeof item, "'0x%x'", i);
        list += (i ? ", " : "") + std::string(item);
    }
    list += "]";
    t.p.write(2, data);
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    const std::string line = log.lines()[0];
    // The command's name and the CRC are left open; what counts is that the list is complete and
    // on a single line.
    EXPECT_EQ(line.rfind("DEBUG:>>> cmd: 2 (", 0), 0u) << line;
    EXPECT_NE(line.find("len: 255, data: " + list + ", crc: "), std::string::npos) << line;
}

// --- response checks ----------------------------------------------------------

Bytes with_crc(Bytes f, int addr = 1) {
    Bytes all{static_cast<std::uint8_t>(addr)};
    all.insert(all.end(), f.begin(), f.end());
    f.push_back(vornlib::VornCrc::calc(all));
    return f;
}

// An answer's first byte is built like a request's, with the status in the lower five bits: 0xB5
// is sequence 2, data bit set, status 21. Checks do not stop at the first error but collect them
// in the order data, CRC, sequence. Data from a shortened frame is kept beside its length error.
// With no answer the status is still 0, so the error has to be looked at as well.
TEST(VornProtocolDecoder, FrameChecksTable) {
    struct Case {
        const char* name;
        Bytes frame;
        int expected_seq;
        int status;
        Bytes data;
        std::vector<std::pair<std::string, std::string>> errors;
    };
    const std::vector<Case> cases = {
        {"no data", {0x40, 0x48}, 1, 0, {}, {}},
        {"two data bytes", {0x60, 0x02, 0x12, 0x34, 0x5E}, 1, 0, {0x12, 0x34}, {}},
        {"data bit without data",
         {0x60, 0x00, 0x46},
         1,
         0,
         {},
         {{"data", "data bit set, but no data"}}},
        {"middle byte, no data bit", with_crc({0x40, 0x00}), 1, 0, {}, {}},
        {"bad crc", {0x40, 0x00}, 1, 0, {}, {{"crc", "received: '0'"}}},
        {"wrong sequence", with_crc({0x40}), 2, 0, {}, {{"seq", "received: '1', expected: '2'"}}},
        {"all three",
         {0x60, 0x00, 0x00},
         2,
         0,
         {},
         {{"data", "data bit set, but no data"},
          {"crc", "received: '0'"},
          {"seq", "received: '1', expected: '2'"}}},
        {"more-data bit kept", with_crc({0xB5, 0x01, 0x07}), 2, 21, {0x07}, {}},
        {"no answer", {}, 1, 0, {}, {{"rx", "no answer"}}},
        // What the HID adapter makes of a sensor's answer without data: the
        // byte after the header is the sensor's CRC byte, no length byte.
        {"no data bit, no length byte", {0x00, 0xC1, 0xB2}, 0, 0, {}, {}},
        {"no data bit, high middle byte", with_crc({0x41, 0xFF}), 1, 1, {}, {}},
        {"cut short",
         with_crc({0x60, 0x05, 0x12, 0x34}),
         1,
         0,
         {0x12, 0x34},
         {{"len", "length byte: 5, data bytes: 2"}}},
    };
    for (const auto& c : cases) {
        auto r = VornProtocol::check_frame(1, c.expected_seq, c.frame);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.data, c.data) << c.name;
        std::vector<std::pair<std::string, std::string>> got;
        if (r.error)
            for (const auto& [k, v] : *r.error) got.emplace_back(k, v);
        EXPECT_EQ(got, c.errors) << c.name;
        // An empty error list would look the same in the comparison above, so this makes sure that
        // no list exists at all.
        if (c.errors.empty()) {
            EXPECT_FALSE(r.error.has_value()) << c.name;
        }
    }
}

TEST(VornProtocolDecoder, ErrorLinesComeInCheckOrderBeforeTheDebugLine) {
    vtest::LogCapture log;
    Proto t;
    t.p.write(1);
    t.p.write(1);  // expects 2
    t.a->answers.push_back({0x60, 0x00, 0x00});
    auto [status, data, error] = t.p.read();
    ASSERT_TRUE(error);
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 4u);
    // Counted from the end, because the two writes have logged lines of their own before these.
    const std::size_t n = lines.size();
    EXPECT_EQ(lines[n - 4], "ERROR:data length error: data bit set, but no data");
    EXPECT_EQ(lines[n - 3], "ERROR:crc error: received: '0'");
    EXPECT_EQ(lines[n - 2], "ERROR:sequence error: received: '1', expected: '2'");
    // The debug line comes last and marks the sequence as wrong, and it is written even when the
    // frame has errors.
    EXPECT_NE(lines[n - 1].find(
                  "<<< status: 0 (Ok), seq: 1 (error), len: 0, data: [], crc: 0 :: crc error"),
              std::string::npos)
        << lines[n - 1];
}

TEST(VornProtocolDecoder, GoodAnswerDebugLine) {
    vtest::LogCapture log;
    Proto t;
    t.p.write(1);
    t.a->answers.push_back(with_crc({0x60, 0x02, 0x12, 0xAB}));
    auto rsp = t.p.read_pr();
    EXPECT_TRUE(rsp.is_ok());
    EXPECT_TRUE(
        log.contains("<<< status: 0 (Ok), seq: 1 (ok), len: 2, data: ['0x12', '0xab'], crc: "))
        << log.all();
}

// With nothing scripted, every command must report the missing answer through an empty or false
// result and the response's error.
TEST(VornProtocolDecoder, NoAnswerNeverThrows) {
    Proto t;
    auto [d, rsp] = t.p.discover();
    EXPECT_FALSE(d);
    EXPECT_FALSE(rsp.is_ok());
    EXPECT_EQ(rsp.error_str(), "rx: no answer");
    auto [c, crsp] = t.p.capabilities_hash();
    EXPECT_FALSE(c);
    auto [ok, trsp] = t.p.trigger();
    EXPECT_FALSE(ok);
    auto [m, mrsp] = t.p.read_current_data();
    EXPECT_FALSE(m);
    auto [desc, drsp] = t.p.description();
    EXPECT_FALSE(desc);
}

// --- masking --------------------------------------------------------------------

const Bytes kHash{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA};

// Looks for both ways a byte could be printed: as a list item such as '0xa1', where a single
// password byte is enough for a hit, and as the escape used in byte-string text.
bool shows_hash(const std::string& text) {
    for (auto b : kHash)
        if (text.find(fmt::format("'0x{:x}'", b)) != std::string::npos) return true;
    return text.find("\\xa1") != std::string::npos;
}

TEST(VornProtocolMasking, PasswordsAndRecordBytesStayOutOfTheLog) {
    vtest::LogCapture log;
    Proto t;
    // Every answer: status byte Ok, then (for Read_Data) "record" bytes that
    // hold the hash.
    t.a->responder = vtest::echo([](const Bytes& req) {
        // In a request with data, the frame is header, length, data, so index 2 is the first data
        // byte, which selects the operation.
        const int sub = req[2];
        if (sub == 4) return Bytes{1, 2, 0, 12, 0};
        if (sub == 5) {
            // Status byte 1, then 12 record bytes: 2, 0 and the ten bytes of the hash.
            Bytes d{1, 2, 0};
            d.insert(d.end(), kHash.begin(), kHash.end());
            return d;
        }
        return Bytes{1};
    });
    auto [start, srsp] = t.p.read_user_config_start(kHash);
    ASSERT_TRUE(start);
    auto [data, drsp] = t.p.read_user_config_data(12);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->data->size(), 12u);
    t.p.write_user_config_start(2, 70, kHash);
    // 0xA5 also occurs in kHash, so shows_hash() would notice leaked record bytes too. 70 bytes do
    // not fit one request: they go out as 57 and 13, the second at offset 0x39 = 57.
    Bytes record(70, 0xA5);
    t.p.write_user_config_data(record);
    t.p.write_user_config_end(kHash);

    const std::string all = log.all();
    EXPECT_FALSE(shows_hash(all)) << all;
    // The leading operation, offset and size bytes stay readable; masking starts where the
    // password or the record begins.
    EXPECT_NE(all.find("data: ['0x4', <10 password bytes>]"), std::string::npos) << all;
    EXPECT_NE(all.find("data: ['0x1', '0x2', '0x0', '0x46', '0x0', <10 password bytes>]"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("data: ['0x2', '0x0', '0x0', <57 record bytes>]"), std::string::npos) << all;
    EXPECT_NE(all.find("data: ['0x2', '0x39', '0x0', <13 record bytes>]"), std::string::npos)
        << all;
    EXPECT_NE(all.find("data: ['0x3', <10 password bytes>]"), std::string::npos) << all;
    EXPECT_NE(all.find("data: ['0x1', <12 record bytes>]"), std::string::npos) << all;
    // The text form of the Read_Data response masks the record too.
    EXPECT_EQ(drsp.str(), "Status: 0, Error: None, Data: <13 record bytes>");
    EXPECT_EQ(data->to_value().as_record().fields.at(1).second.as_text(), "<12 record bytes>");
}

// Masking is tied to the command, so other answers print in full. The text follows Python's form
// for bytes: 0x01 is escaped and 0x41 appears as the letter A.
TEST(VornProtocolMasking, OtherAnswersPrintTheirBytes) {
    Proto t;
    t.a->responder = vtest::echo([](const Bytes&) { return Bytes{0x01, 0x41}; });
    t.p.write(9, Bytes{1});
    auto rsp = t.p.read_pr();
    EXPECT_EQ(rsp.str(), "Status: 0, Error: None, Data: b'\\x01A'");
}

}  // namespace

namespace {

TEST(VornProtocolEncoder, NoLengthByteForm) {
    auto a = std::make_shared<ScriptAdapter>();
    // The last argument leaves out the length byte: header, data and CRC make three bytes. The
    // data bit is still set, as 0x61 shows.
    VornProtocol p(a, 1, false, true);
    p.write(1, Bytes{3});
    p.write(1);
    ASSERT_EQ(a->writes[0].size(), 3u);
    EXPECT_EQ(a->writes[0][0], 0x61);
    EXPECT_EQ(a->writes[0][1], 0x03);
    EXPECT_EQ(a->writes[1].size(), 2u);  // requests without data are unchanged
}

}  // namespace
