// The bootloader protocol byte by byte on a scripted adapter: the status
// word, golden request frames, the one-step command with its polling, and the
// two block transfers with every answer a step may get.
#include <QBuffer>
#include <QByteArray>
#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/vornlib/vornlib/vornprotocol/test_vornprotocol_util.h"
#include "vornlib/vornlib/vornprotocol/stmblprotocol.h"

using vornlib::BlCmd;
using vornlib::BlStatus;
using vornlib::Bytes;
using vornlib::StmBlErrorBlStatus;
using vornlib::StmBlErrorProto;
using vornlib::StmBlProtocol;
using vtest::ScriptAdapter;

namespace {

constexpr int kBusOk = 0;
constexpr int kNotReady = 5;
constexpr int kCmdError = 13;
constexpr const char* kLogger = "vornlib.vornlib.vornprotocol.stmblprotocol";

// Status words travel low byte first: 131 becomes {0x83, 0x00} and 256 becomes {0x00, 0x01}.
Bytes word(int st) {
    return {static_cast<std::uint8_t>(st & 0xFF), static_cast<std::uint8_t>(st >> 8)};
}

/// One scripted answer: bus status and data, the request's sequence number
/// echoed unless `seq` says otherwise; `none` gives no answer at all.
struct Reply {
    int status = kBusOk;
    Bytes data;
    std::optional<int> seq = std::nullopt;
    bool none = false;
    // Inverts the last byte of the finished frame, which is its checksum, so the rest of the
    // answer stays well formed.
    bool bad_crc = false;
};
Reply st(int s) {
    return Reply{kBusOk, word(s)};
}
Reply not_ready() {
    return Reply{kNotReady, {}};
}
Reply no_answer() {
    Reply r;
    r.none = true;
    return r;
}

/// A protocol on a scripted adapter. Requests take the scripted replies in
/// order; once they are used up every request gets `rest`.
struct Bl {
    std::shared_ptr<ScriptAdapter> a = std::make_shared<ScriptAdapter>();
    // Built from `a`, so it has to be declared after it. The test keeps its own pointer to the
    // adapter in order to read back what the protocol wrote.
    StmBlProtocol p{a};
    std::vector<double> sleeps;
    std::deque<Reply> replies;
    Reply rest = st(BlStatus::Ok);
    std::vector<std::pair<qint64, qint64>> progress;

    // Both callbacks capture `this`, so a Bl has to stay where it was constructed. Waits are
    // recorded and return at once, which lets a test run through a nominal minute of polling
    // without delay.
    Bl() {
        p.set_sleep_function([this](double s) { sleeps.push_back(s); });
        a->responder = [this](const Bytes& req) {
            Reply r = rest;
            if (!replies.empty()) {
                r = replies.front();
                replies.pop_front();
            }
            if (r.none) return Bytes{};
            // The sequence number sits in the top two bits of the request's first byte. Echoing it
            // makes the answer match its request; a reply with its own `seq` is how a mismatch is
            // staged.
            Bytes f = vtest::rsp_frame(r.status, r.seq.value_or((req[0] >> 6) & 3), r.data);
            if (r.bad_crc) f.back() ^= 0xFF;
            return f;
        };
    }
    StmBlProtocol::Progress recorder() {
        return [this](qint64 x, qint64 y) { progress.emplace_back(x, y); };
    }
    int polls() const {
        int n = 0;
        for (std::size_t i = 0; i < a->writes.size(); ++i) n += a->request_cmd(i) == 31;
        return n;
    }
    /// The bootloader command byte of every request (31 for a poll).
    std::vector<int> commands() const {
        std::vector<int> v;
        for (std::size_t i = 0; i < a->writes.size(); ++i) {
            // A poll carries no data, so it is told apart by its bus command 31. -1 marks another
            // request without data, which keeps the vector's indexes in step with the writes.
            const Bytes d = a->request_data(i);
            v.push_back(a->request_cmd(i) == 31 ? 31 : (d.empty() ? -1 : d[0]));
        }
        return v;
    }
    /// (offset, chunk length) of every Data request.
    std::vector<std::pair<std::uint32_t, std::size_t>> chunks() const {
        std::vector<std::pair<std::uint32_t, std::size_t>> v;
        for (std::size_t i = 0; i < a->writes.size(); ++i) {
            const Bytes d = a->request_data(i);
            // A Data request holds the command byte, a four-byte offset with the low byte first,
            // then the chunk; hence the five bytes taken off the size. The top offset byte is
            // widened to unsigned before the shift, so an offset of 2 GiB or more does not run
            // into the sign bit.
            if (a->request_cmd(i) == 13 && d.size() >= 5 && d[0] == BlCmd::Data)
                v.emplace_back(d[1] | d[2] << 8 | d[3] << 16 | std::uint32_t(d[4]) << 24,
                               d.size() - 5);
        }
        return v;
    }
};

QByteArray block(int n) {
    QByteArray b;
    // The step of 7 is odd, so the pattern repeats only after 256 bytes. Neighbouring 55-byte
    // chunks therefore differ, and a chunk sent from the wrong place shows up in the comparison.
    for (int i = 0; i < n; ++i) b.append(char(i * 7 + 1));
    return b;
}

// A stream over `data`, open for reading, at position `at`.
struct Stream {
    QByteArray data;
    QBuffer buf;
    // The buffer reads from the `data` member, so that member must be declared first and must live
    // as long as `buf`. The buffer is set before opening because QBuffer does not accept a new one
    // while it is open.
    explicit Stream(QByteArray d, qint64 at = 0) : data(std::move(d)) {
        buf.setBuffer(&data);
        buf.open(QIODevice::ReadOnly);
        buf.seek(at);
    }
};

TEST(BlStatusWord, FromBytes) {
    // A word is looked up only when it is exactly two bytes long. Shorter and longer input, and
    // numbers without a member, end in Error_ instead of an exception, so callers can treat them
    // like any other refused status.
    struct Case {
        Bytes in;
        BlStatus::Value out;
    } cases[] = {
        {{0x01, 0x00}, BlStatus::Ok},
        {{0x06, 0x00}, BlStatus::Ok_Wait},
        {{0x82, 0x00}, BlStatus::Error_Signature},
        {{0x9C, 0x00}, BlStatus::Error_Version},
        {{0x0A, 0x00}, BlStatus::Image_Received},
        {{0x00, 0x01}, BlStatus::Error_},  // 256
        {{0x02, 0x00}, BlStatus::Error_},  // no member
        {{0x00, 0x00}, BlStatus::Error_},
        {{0xFF, 0xFF}, BlStatus::Error_},  // 65535, never -1
        {{}, BlStatus::Error_},
        {{0x01}, BlStatus::Error_},
        {{0x01, 0x00, 0x00}, BlStatus::Error_},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BlStatus::from_bytes(c.in), c.out) << vornlib::bytes_repr(c.in);
}

TEST(BlStatusWord, NamesAsPrinted) {
    // The printed name puts the underscore in front, unlike the C++ identifier. These strings
    // matter because they become exception texts and log lines. A number without a member prints
    // as an empty string, whereas from_bytes maps it to Error_.
    EXPECT_EQ(BlStatus::name(BlStatus::Error_), "_Error");
    EXPECT_EQ(BlStatus::name(-1), "_Error");
    EXPECT_EQ(BlStatus::name(131), "Error_Validation");
    EXPECT_EQ(BlStatus::name(2), "");
    EXPECT_FALSE(BlStatus::from_int(157));
    EXPECT_EQ(BlCmd::name(10), "Leave");
    EXPECT_EQ(BlCmd::name(5), "");
    EXPECT_EQ(vornlib::BlDescType::name(0), "None_");
    EXPECT_EQ(vornlib::BlDescTypeCmd::name(3), "Erase_Application");
    EXPECT_EQ(vornlib::BlType::from_int(2), vornlib::BlType::Image);
}

TEST(BlFrames, GoldenRequests) {
    {
        Bl t;
        t.p.simple_cmd(BlCmd::Apply);
        ASSERT_EQ(t.a->writes.size(), 1u);
        // 0x6D is sequence number 1 in the top two bits and bus command 13 in the low five. The
        // next byte is the data length, here 1, then comes the bootloader command 4 and the
        // checksum.
        EXPECT_EQ(t.a->writes[0], (Bytes{0x6D, 0x01, 0x04, 0xAA}));
    }
    {
        Bl t;
        t.p.simple_cmd(BlCmd::Leave);
        EXPECT_EQ(t.a->writes.at(0), (Bytes{0x6D, 0x01, 0x0A, 0x1F}));
    }
    {
        Bl t;
        t.replies = {not_ready()};
        t.p.simple_cmd(BlCmd::Apply);
        ASSERT_EQ(t.a->writes.size(), 2u);
        // Without data the frame has no length byte, and bit 5 of the first byte, set in the
        // requests with data, is clear: 0x9F is sequence number 2 with command 31.
        EXPECT_EQ(t.a->writes[1], (Bytes{0x9F, 0x79}));  // the poll, sequence number 2
    }
    {
        Bl t;
        // Begin takes the one scripted Ok and each later request gets Ok_Received. That suits the
        // Data requests, but End insists on Ok, so the transfer throws after the frame of interest
        // has already been written.
        t.rest = st(BlStatus::Ok_Received);
        t.replies = {st(BlStatus::Ok)};
        Stream s(block(300));
        EXPECT_THROW(t.p.write_image(s.buf, 300), StmBlErrorBlStatus);  // End answered 5
        // Six data bytes follow the length: command 1, type 2 for an image, and the size as four
        // bytes with the low byte first, 0x2C + 0x01 * 256 = 300. A description differs in the
        // type, 1, and so in the checksum.
        EXPECT_EQ(t.a->writes.at(0), (Bytes{0x6D, 0x06, 0x01, 0x02, 0x2C, 0x01, 0x00, 0x00, 0xEB}));
    }
    {
        Bl t;
        t.replies = {st(BlStatus::Ok)};
        t.rest = st(BlStatus::Ok_Received);
        Stream s(block(300));
        EXPECT_THROW(t.p.write_desc(s.buf, 300), StmBlErrorBlStatus);
        EXPECT_EQ(t.a->writes.at(0), (Bytes{0x6D, 0x06, 0x01, 0x01, 0x2C, 0x01, 0x00, 0x00, 0x33}));
    }
    {
        // Empty description: Begin, one empty Data, End with sequence number 3.
        Bl t;
        t.replies = {st(BlStatus::Ok), st(BlStatus::Ok_Received), st(BlStatus::Ok)};
        Stream s(QByteArray{});
        t.p.write_desc(s.buf, 0);
        ASSERT_EQ(t.a->writes.size(), 3u);
        EXPECT_EQ(t.a->writes[2], (Bytes{0xED, 0x01, 0x03, 0xAA}));
    }
    {
        // 55 bytes: the second Data request is empty, at offset 55, sequence number 3.
        Bl t;
        t.replies = {st(BlStatus::Ok), st(BlStatus::Ok_Received), st(BlStatus::Ok_Received)};
        Stream s(block(55));
        t.p.write_desc(s.buf, 55);
        // 0x37 is 55, the offset after the first full chunk. End is not scripted here and gets the
        // default `rest`, which is Ok.
        EXPECT_EQ(t.a->writes.at(2), (Bytes{0xED, 0x05, 0x02, 0x37, 0x00, 0x00, 0x00, 0x73}));
    }
}

struct CmdCase {
    const char* name;
    BlCmd::Value cmd;
    // Statuses accepted in addition to Ok, not in place of it: the case leave_ok_with_list still
    // returns on a plain Ok.
    std::vector<BlStatus::Value> ok;
    std::vector<Reply> replies;
    // Outcome: nullopt returns; "proto:<text>" or "status:<name>".
    std::optional<std::string> outcome;
    int polls;
};

// Turns the three ways simple_cmd can end into one string, so the table can compare them: empty
// for a normal return, otherwise a prefix for the exception type and its text. A bus error without
// a text gives just "proto:".
std::string outcome_of(Bl& t, const CmdCase& c) {
    try {
        t.p.simple_cmd(c.cmd, c.ok);
        return "";
    } catch (const StmBlErrorProto& e) {
        return std::string("proto:") + e.what();
    } catch (const StmBlErrorBlStatus& e) {
        // The exception's text must be the printed name of its status, because the table and the
        // log checks below rely on that name.
        EXPECT_EQ(e.what(), BlStatus::name(e.status));
        return std::string("status:") + e.what();
    }
}

TEST(BlSimpleCmd, Outcomes) {
    Reply wrong_seq = st(BlStatus::Ok);
    wrong_seq.seq = 3;
    // A not-ready answer is judged by its bus status alone. Neither the error word it carries here
    // nor the broken checksum of the next one may end the polling; both count as "ask again",
    // which is why that case expects two polls.
    Reply nr_with_data{kNotReady, word(BlStatus::Error)};
    Reply nr_bad_crc = not_ready();
    nr_bad_crc.bad_crc = true;
    // Bus statuses 0 to 3 let the status word decide, while 4 and 13 raise a bus error although
    // the word says Ok. An answer with too little data passes the bus check and then fails as
    // status _Error, so it surfaces as the other exception type.
    const CmdCase cases[] = {
        {"ok", BlCmd::Apply, {}, {st(BlStatus::Ok)}, std::nullopt, 0},
        {"two_not_ready", BlCmd::Apply, {}, {not_ready(), not_ready(), st(1)}, std::nullopt, 2},
        {"leave_ok_wait", BlCmd::Leave, {BlStatus::Ok_Wait}, {st(6)}, std::nullopt, 0},
        {"leave_ok_with_list", BlCmd::Leave, {BlStatus::Ok_Wait}, {st(1)}, std::nullopt, 0},
        {"apply_ok_wait", BlCmd::Apply, {}, {st(6)}, "status:Ok_Wait", 0},
        {"error_status", BlCmd::Apply, {}, {st(130)}, "status:Error_Signature", 0},
        {"image_received", BlCmd::Leave, {}, {st(10)}, "status:Image_Received", 0},
        {"cmd_error", BlCmd::Apply, {}, {Reply{kCmdError, word(1)}}, "proto:Cmd_Error", 0},
        {"bus_ok_por", BlCmd::Apply, {}, {Reply{1, word(1)}}, std::nullopt, 0},
        {"bus_ok_we", BlCmd::Apply, {}, {Reply{2, word(1)}}, std::nullopt, 0},
        {"bus_3", BlCmd::Apply, {}, {Reply{3, word(1)}}, std::nullopt, 0},
        {"bus_4_not_ok", BlCmd::Apply, {}, {Reply{4, word(1)}}, "proto:", 0},
        {"no_data", BlCmd::Apply, {}, {Reply{kBusOk, {}}}, "status:_Error", 0},
        {"one_byte", BlCmd::Apply, {}, {Reply{kBusOk, {1}}}, "status:_Error", 0},
        {"wrong_seq", BlCmd::Apply, {}, {wrong_seq}, "proto:seq: received: '3', expected: '1'", 0},
        {"not_ready_data_ignored",
         BlCmd::Apply,
         {},
         {nr_with_data, nr_bad_crc, st(1)},
         std::nullopt,
         2},
        {"no_answer", BlCmd::Apply, {}, {no_answer()}, "proto:rx: no answer", 0},
        {"no_answer_to_poll",
         BlCmd::Apply,
         {},
         {not_ready(), no_answer()},
         "proto:rx: no answer",
         1},
    };
    for (const auto& c : cases) {
        Bl t;
        t.replies.assign(c.replies.begin(), c.replies.end());
        vtest::LogCapture log(kLogger);
        const std::string got = outcome_of(t, c);
        EXPECT_EQ(got, c.outcome.value_or("")) << c.name;
        EXPECT_EQ(t.polls(), c.polls) << c.name;
        // Each poll is paired with one wait of 0.2 s, including a poll that then gets no answer.
        EXPECT_EQ(t.sleeps, std::vector<double>(c.polls, 0.2)) << c.name;
        const std::string line = std::string("ERROR:cmd ") + std::string(BlCmd::name(c.cmd));
        // rfind with position 0 tests for a prefix. The 7 characters of "status:", or the 6 of
        // "proto:" below, are cut off to leave the text the log line must end with.
        if (got.rfind("status:", 0) == 0) {
            EXPECT_TRUE(log.contains(line + ": stm returned: " + got.substr(7))) << c.name;
        }
        if (got.rfind("proto:", 0) == 0) {
            EXPECT_TRUE(log.contains(line + ": bus error: " + got.substr(6))) << c.name;
        }
    }
}

TEST(BlSimpleCmd, ProtoErrorKeepsTheAnswer) {
    Bl t;
    t.replies = {Reply{kCmdError, word(1)}};
    try {
        t.p.simple_cmd(BlCmd::Apply);
        FAIL() << "no exception";
    } catch (const StmBlErrorProto& e) {
        EXPECT_EQ(e.rsp.status, kCmdError);
        EXPECT_EQ(e.rsp.data, word(1));
    }
    // The object stays usable; the sequence number moved on.
    t.p.simple_cmd(BlCmd::Apply);
    // The failed request used number 1. The next one takes 2 rather than repeating it, so a late
    // answer to the first could not be mistaken for the second's.
    EXPECT_EQ(t.a->writes.at(1)[0] >> 6, 2);
}

TEST(BlSimpleCmd, PollingIsBounded) {
    Bl t;
    t.rest = not_ready();
    try {
        t.p.simple_cmd(BlCmd::Apply);
        FAIL() << "no exception";
    } catch (const StmBlErrorProto& e) {
        EXPECT_STREQ(e.what(), "poll: not ready after 60 s");
        EXPECT_TRUE(e.rsp.not_ready());
    }
    // 300 waits of 0.2 s make the 60 s named in the message. With the command itself that is 301
    // requests.
    EXPECT_EQ(t.polls(), StmBlProtocol::kMaxPolls);
    EXPECT_EQ(t.sleeps.size(), 300u);
    EXPECT_EQ(t.a->writes.size(), 301u);
}

// The middle call permits Ok_Wait for itself alone. If its list leaked into the default, the third
// call would return instead of throwing.
TEST(BlSimpleCmd, DefaultListIsNotChanged) {
    Bl t;
    t.replies = {st(6)};
    EXPECT_THROW(t.p.simple_cmd(BlCmd::Leave), StmBlErrorBlStatus);
    t.replies = {st(6)};
    EXPECT_NO_THROW(t.p.simple_cmd(BlCmd::Leave, {BlStatus::Ok_Wait}));
    t.replies = {st(6)};
    EXPECT_THROW(t.p.simple_cmd(BlCmd::Leave), StmBlErrorBlStatus);
}

// One scripted transfer with everything it may leave behind. `chunks` lists what was sent and
// `progress` what was reported; they differ where a chunk was refused or answered with a wait,
// since such a chunk is sent but not reported.
struct XferCase {
    const char* name;
    bool image;
    int length;                  // stream bytes
    std::vector<Reply> replies;  // after Begin's Ok; the rest get `rest`
    Reply rest;
    std::optional<std::string> outcome;
    std::vector<std::pair<std::uint32_t, std::size_t>> chunks;
    std::vector<std::pair<qint64, qint64>> progress;
    bool end_sent;
    std::vector<double> sleeps;
};

// Data goes out in chunks of 55 bytes until one comes up short. A length that is a multiple of 55
// therefore ends with an empty chunk: 55 bytes give (0, 55) and (55, 0), 56 give (0, 55) and (55,
// 1), and an empty stream gives the single chunk (0, 0). The empty chunk is reported too, so
// progress repeats its last position.
TEST(BlTransfer, Cases) {
    const Reply rcv = st(BlStatus::Ok_Received);
    const Reply ok = st(BlStatus::Ok);
    // Ok_Wait and Image_Received are accepted for an image but refused for a description. On
    // Ok_Wait an image transfer sleeps 0.5 s, reports nothing for that chunk and goes on with the
    // next one, so progress jumps from 55 to 165. Image_Received ends the chunks early, at 110 of
    // 300 bytes, and goes straight to End. A refused chunk stops the transfer before End.
    // Not-ready answers are polled after End but not after Data.
    const XferCase cases[] = {
        {"desc_empty", false, 0, {rcv, ok}, ok, std::nullopt, {{0, 0}}, {{0, 0}}, true, {}},
        {"desc_55",
         false,
         55,
         {rcv, rcv, ok},
         ok,
         std::nullopt,
         {{0, 55}, {55, 0}},
         {{55, 55}, {55, 55}},
         true,
         {}},
        {"desc_56",
         false,
         56,
         {rcv, rcv, ok},
         ok,
         std::nullopt,
         {{0, 55}, {55, 1}},
         {{55, 56}, {56, 56}},
         true,
         {}},
        {"desc_ok_wait",
         false,
         200,
         {rcv, st(6)},
         ok,
         "status:Ok_Wait",
         {{0, 55}, {55, 55}},
         {{55, 200}},
         false,
         {}},
        {"desc_image_received_refused",
         false,
         100,
         {st(10)},
         ok,
         "status:Image_Received",
         {{0, 55}},
         {},
         false,
         {}},
        {"image_ok_wait",
         true,
         300,
         {rcv, st(6), rcv},
         rcv,
         "status:Ok_Received",  // the End answered Ok_Received
         {{0, 55}, {55, 55}, {110, 55}, {165, 55}, {220, 55}, {275, 25}},
         {{55, 300}, {165, 300}, {220, 300}, {275, 300}, {300, 300}},
         true,
         {0.5}},
        {"image_received_early",
         true,
         300,
         {rcv, st(10), ok},
         ok,
         std::nullopt,
         {{0, 55}, {55, 55}},
         {{55, 300}, {110, 300}},
         true,
         {}},
        {"image_validation",
         true,
         300,
         {rcv, st(131)},
         ok,
         "status:Error_Validation",
         {{0, 55}, {55, 55}},
         {{55, 300}},
         false,
         {}},
        {"image_other_status",
         true,
         300,
         {st(111)},
         ok,
         "status:Error_Sequence",
         {{0, 55}},
         {},
         false,
         {}},
        {"data_not_ready_unpolled",
         true,
         300,
         {not_ready()},
         ok,
         "proto:",
         {{0, 55}},
         {},
         false,
         {}},
        {"data_one_byte",
         false,
         300,
         {Reply{kBusOk, {5}}},
         ok,
         "status:_Error",
         {{0, 55}},
         {},
         false,
         {}},
        {"end_polled",
         false,
         10,
         {rcv, not_ready(), not_ready(), ok},
         ok,
         std::nullopt,
         {{0, 10}},
         {{10, 10}},
         true,
         {0.2, 0.2}},
        {"end_ok_received",
         false,
         10,
         {rcv, rcv},
         ok,
         "status:Ok_Received",
         {{0, 10}},
         {{10, 10}},
         true,
         {}},
        {"end_no_answer",
         false,
         10,
         {rcv, no_answer()},
         ok,
         "proto:rx: no answer",
         {{0, 10}},
         {{10, 10}},
         true,
         {}},
    };
    for (const auto& c : cases) {
        Bl t;
        // The table leaves out Begin's answer, so it is put in front here; without it each
        // scripted reply would answer the request before its own.
        t.replies = {st(BlStatus::Ok)};
        t.replies.insert(t.replies.end(), c.replies.begin(), c.replies.end());
        t.rest = c.rest;
        Stream s(block(c.length));
        vtest::LogCapture log(kLogger);
        std::string got;
        try {
            if (c.image)
                t.p.write_image(s.buf, c.length, t.recorder());
            else
                t.p.write_desc(s.buf, c.length, t.recorder());
        } catch (const StmBlErrorProto& e) {
            got = std::string("proto:") + e.what();
        } catch (const StmBlErrorBlStatus& e) {
            got = std::string("status:") + e.what();
        }
        EXPECT_EQ(got, c.outcome.value_or("")) << c.name;
        EXPECT_EQ(t.chunks(), c.chunks) << c.name;
        EXPECT_EQ(t.progress, c.progress) << c.name;
        const auto cmds = t.commands();
        // End is counted by command byte, and polls appear as 31, so an End that was polled twice
        // still counts once.
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), int{BlCmd::End}), c.end_sent ? 1 : 0)
            << c.name;
        EXPECT_EQ(t.sleeps, c.sleeps) << c.name;
        EXPECT_TRUE(log.contains(c.image ? "DEBUG:image size: " : "DEBUG:desc size: ")) << c.name;
        // Chunks hold the stream's bytes in order.
        const QByteArray all = block(c.length);
        // `k` moves on for Data requests only, while `i` runs over Begin, End and polls as well.
        // The chunk comparison above does not stop the test when it fails, so at() is what catches
        // a Data request beyond the expected list.
        for (std::size_t i = 0, k = 0; i < t.a->writes.size(); ++i) {
            const Bytes d = t.a->request_data(i);
            if (t.a->request_cmd(i) != 13 || d.empty() || d[0] != BlCmd::Data) continue;
            const auto [off, n] = c.chunks.at(k++);
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(d.data()) + 5, int(n)),
                      all.mid(off, int(n)))
                << c.name;
        }
    }
}

TEST(BlTransfer, LogLines) {
    {
        Bl t;
        t.replies = {st(1), st(6)};
        Stream s(block(100));
        vtest::LogCapture log(kLogger);
        EXPECT_THROW(t.p.write_desc(s.buf, 100), StmBlErrorBlStatus);
        EXPECT_TRUE(log.contains("ERROR:write desc: cmd Data: stm returned: Ok_Wait")) << log.all();
    }
    {
        Bl t;
        // Begin, a first chunk, a second chunk that completes the image, then End. The early
        // completion is logged as a success at debug level.
        t.replies = {st(1), st(5), st(10), st(1)};
        Stream s(block(300));
        vtest::LogCapture log(kLogger);
        t.p.write_image(s.buf, 300);
        EXPECT_TRUE(log.contains("DEBUG:write image: cmd Data: image complete, hash ok"))
            << log.all();
    }
    {
        Bl t;
        t.replies = {st(1), st(6), st(131)};
        Stream s(block(300));
        vtest::LogCapture log(kLogger);
        EXPECT_THROW(t.p.write_image(s.buf, 300), StmBlErrorBlStatus);
        EXPECT_TRUE(log.contains("DEBUG:write image: wait a short time")) << log.all();
        EXPECT_TRUE(
            log.contains("ERROR:write image: cmd Data: image complete, hash verification failed"))
            << log.all();
        // A failed hash has its own log line, which replaces the general "stm returned" line
        // instead of adding to it.
        EXPECT_FALSE(log.contains("stm returned")) << log.all();
    }
    {
        Bl t;
        t.replies = {not_ready()};
        Stream s(block(10));
        vtest::LogCapture log(kLogger);
        try {
            t.p.write_image(s.buf, 10);
            FAIL();
        } catch (const StmBlErrorProto& e) {
            // Begin is sent once and not polled, so a not-ready answer is an immediate bus error.
            // Its text is empty; the reason has to be read from the kept answer.
            EXPECT_STREQ(e.what(), "");
            EXPECT_TRUE(e.rsp.not_ready());
        }
        EXPECT_TRUE(log.contains("ERROR:write image: cmd Begin: bus error: ")) << log.all();
        EXPECT_EQ(t.polls(), 0);
    }
    {
        Bl t;
        // The third answer goes to End. Ok_Received is right for a chunk but not for End, which
        // must be answered with Ok.
        t.replies = {st(1), st(5), st(5)};
        Stream s(block(10));
        vtest::LogCapture log(kLogger);
        EXPECT_THROW(t.p.write_desc(s.buf, 10), StmBlErrorBlStatus);
        EXPECT_TRUE(log.contains("ERROR:write desc: cmd End: stm returned: Ok_Received"))
            << log.all();
    }
}

TEST(BlTransfer, BeginRefused) {
    Bl t;
    t.replies = {st(112)};
    Stream s(block(10));
    EXPECT_THROW(t.p.write_image(s.buf, 10), StmBlErrorBlStatus);
    // One write means that after a refused Begin neither a chunk nor an End goes out.
    EXPECT_EQ(t.a->writes.size(), 1u);
}

TEST(BlTransfer, SizeAndStreamAreIndependent) {
    {
        // Larger size: Begin announces it, the stream's end ends the chunks.
        Bl t;
        t.rest = st(5);
        t.replies = {st(1), st(5), st(1)};
        Stream s(block(20));
        t.p.write_desc(s.buf, 1000, t.recorder());
        // 1000 is 0x03E8, sent low byte first. The stream's 20 bytes form one short chunk, which
        // ends the transfer although 980 announced bytes are missing.
        EXPECT_EQ(t.a->request_data(0), (Bytes{1, 1, 0xE8, 0x03, 0, 0}));
        EXPECT_EQ(t.progress, (std::vector<std::pair<qint64, qint64>>{{20, 1000}}));
    }
    {
        // Smaller size: the whole stream goes, positions run past the size.
        Bl t;
        t.replies = {st(1), st(5), st(5), st(1)};
        Stream s(block(100));
        t.p.write_desc(s.buf, 10, t.recorder());
        // The second value is the announced size, passed through unchanged, so a progress display
        // has to cope with a position of 100 out of 10.
        EXPECT_EQ(t.progress, (std::vector<std::pair<qint64, qint64>>{{55, 10}, {100, 10}}));
    }
    {
        // The transfer starts at the stream's position.
        Bl t;
        t.replies = {st(1), st(5), st(5), st(1)};
        Stream s(block(100), 30);
        t.p.write_desc(s.buf, 70);
        // Offsets are stream positions, not counts from the start of the transfer: the first chunk
        // starts at 30, the second at 30 + 55 = 85 with the 15 bytes left.
        EXPECT_EQ(t.chunks(),
                  (std::vector<std::pair<std::uint32_t, std::size_t>>{{30, 55}, {85, 15}}));
    }
    {
        // No progress callable: the same transfer.
        Bl t;
        t.replies = {st(1), st(5), st(1)};
        Stream s(block(10));
        EXPECT_NO_THROW(t.p.write_desc(s.buf, 10, {}));
        EXPECT_EQ(t.a->writes.size(), 3u);
    }
}

TEST(BlTransfer, SizeOutsideTheFieldSendsNothing) {
    // The size field has four bytes, so -1 lies just below its range and 0x100000000 just above.
    // The error must come before the first write, or the bootloader would be left with a transfer
    // begun.
    for (qint64 size : {qint64(-1), qint64(0x100000000LL)}) {
        Bl t;
        Stream s(block(10));
        EXPECT_THROW(t.p.write_image(s.buf, size), vornlib::LayoutError) << size;
        EXPECT_TRUE(t.a->writes.empty()) << size;
    }
}

TEST(BlTransfer, EndPollingIsBounded) {
    Bl t;
    t.replies = {st(1), st(5)};
    // Begin and the one chunk are answered from the script, so the not-ready answers start at End,
    // and the same limit of 300 polls applies as for a simple command.
    t.rest = not_ready();
    Stream s(block(10));
    try {
        t.p.write_desc(s.buf, 10);
        FAIL();
    } catch (const StmBlErrorProto& e) {
        EXPECT_STREQ(e.what(), "poll: not ready after 60 s");
    }
    EXPECT_EQ(t.polls(), 300);
}

}  // namespace
