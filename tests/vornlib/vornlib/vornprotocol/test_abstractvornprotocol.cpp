// Bus codes, the response record and the protocol base.
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "vornlib/vornlib/vornprotocol/abstractvornprotocol.h"

using namespace vornlib;

// Ok covers 0 to 3 and error covers 13 to 15; codes such as 5 are neither, so "not ok" does not
// mean "error". Both tests take the number as it is: 16 is 0 with the more-data bit and 29 is 13
// with it, yet neither counts as ok or error.
TEST(ZezuVerStatus, IsOkAndIsError) {
    struct Row {
        int st;
        bool ok;
        bool error;
    };
    const std::vector<Row> rows{
        {0, true, false},   {1, true, false},  {2, true, false},   {3, true, false},
        {4, false, false},  {5, false, false}, {12, false, false}, {13, false, true},
        {14, false, true},  {15, false, true}, {16, false, false}, {17, false, false},
        {29, false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(ZezuVerStatus::is_ok(r.st), r.ok) << r.st;
        EXPECT_EQ(ZezuVerStatus::is_error(r.st), r.error) << r.st;
    }
}

TEST(BusCodes, MembersCompareWithPlainIntegers) {
    EXPECT_EQ(ZezuVerCmd::Discover, 1);
    EXPECT_EQ(ZezuVerCmd::LastRsp, 31);
    // The ok codes are bits that may be combined, which is why 3 is still ok although it has no
    // name of its own.
    EXPECT_EQ(ZezuVerStatus::Ok_WE | ZezuVerStatus::Ok_Por, 3);
    // 13 | 16 is 29, the value used below for an error with more data waiting.
    EXPECT_EQ(ZezuVerStatus::Cmd_Error | ZezuVerStatus::MoreDataAvailable, 29);
    EXPECT_EQ(VornCmdUserConfigStatus::Ok, 1);
    EXPECT_EQ(VornCmdUserConfigStatus::Not_Ready, 3);
    EXPECT_EQ(VornCmdCalibrationConfigSubcmd::Read_End, 6);
    EXPECT_EQ(
        VornCmdReadCurrentDataFlags::Conversion_Active | VornCmdReadCurrentDataFlags::Warning_Error,
        3);
    EXPECT_EQ(VornCmdStatusSubcmd::Eventbuffer, 2);
    EXPECT_EQ(VornCmdStatusEvent::SystemStatus, 2);
    EXPECT_EQ(VornMaxDataSize, 60);
    EXPECT_EQ(AbstractVornProtocol::MaxDataSize, 60);
    EXPECT_EQ(AbstractVornProtocol::crc::Magic, 0x42);
}

TEST(BusCodes, IntegerEnumerationsRejectNumbersWithoutMember) {
    // The numbers lie in the gaps between the commands and just outside both ends.
    for (int nb : {0, 14, 15, 16, 19, 30, 32, -1})
        EXPECT_FALSE(ZezuVerCmd::from_int(nb).has_value()) << nb;
    EXPECT_EQ(ZezuVerCmd::from_int(17), ZezuVerCmd::UserConfig);
    EXPECT_FALSE(VornCmdUserConfigStatus::from_int(0).has_value());
    EXPECT_FALSE(VornCmdUserConfigSubcmd::from_int(7).has_value());
    EXPECT_EQ(VornCmdCalibrationConfigStatus::from_int(11),
              VornCmdCalibrationConfigStatus::Program_Error);
    EXPECT_FALSE(VornCmdStatusEvent::from_int(3).has_value());
}

// Unlike is_ok and is_error, status_str drops the more-data bit before the lookup: 16 becomes 0,
// 29 becomes 13 and 21 becomes 5. Numbers without a member of their own, such as the combination
// 3, give an empty text and no exception.
TEST(AbstractVornProtocol, StatusStrAndCmdStr) {
    EXPECT_EQ(AbstractVornProtocol::status_str(0), "Ok");
    EXPECT_EQ(AbstractVornProtocol::status_str(16), "Ok");
    EXPECT_EQ(AbstractVornProtocol::status_str(29), "Cmd_Error");
    EXPECT_EQ(AbstractVornProtocol::status_str(21), "Not_Ready");
    EXPECT_EQ(AbstractVornProtocol::status_str(3), "");
    EXPECT_EQ(AbstractVornProtocol::status_str(4), "");
    EXPECT_EQ(AbstractVornProtocol::status_str(12), "");
    EXPECT_EQ(AbstractVornProtocol::cmd_str(1), "Discover");
    EXPECT_EQ(AbstractVornProtocol::cmd_str(31), "LastRsp");
    EXPECT_EQ(AbstractVornProtocol::cmd_str(0), "");
    EXPECT_EQ(AbstractVornProtocol::cmd_str(14), "");
    EXPECT_EQ(AbstractVornProtocol::cmd_str(255), "");
}

TEST(VornProtocolRsp, Accessors) {
    VornErrorMap crc;
    crc["crc"] = "received: '7'";
    // An entry in the error map makes the response not ok even with status 0, so checking the
    // status alone is not enough.
    EXPECT_FALSE(VornProtocolRsp(0, {}, crc).is_ok());
    EXPECT_TRUE(VornProtocolRsp(3).is_ok());
    EXPECT_FALSE(VornProtocolRsp(16).is_ok());
    EXPECT_TRUE(VornProtocolRsp(5).not_ready());
    // 21 is 5 with the more-data bit, and not_ready compares the whole number.
    EXPECT_FALSE(VornProtocolRsp(21).not_ready());
    // From 0 to 31 the more-data bit, 16, is set exactly in the upper half.
    for (int st = 0; st < 32; ++st)
        EXPECT_EQ(VornProtocolRsp(st).more_data_available(), st >= 16) << st;
}

TEST(VornProtocolRsp, DefaultRecord) {
    VornProtocolRsp rsp;
    EXPECT_EQ(rsp.status, 0);
    EXPECT_TRUE(rsp.data.empty());
    EXPECT_FALSE(rsp.error.has_value());
    EXPECT_TRUE(rsp.is_ok());
    EXPECT_EQ(rsp.error_str(), "");
    EXPECT_EQ(rsp.str(), "Status: 0, Error: None, Data: b''");
}

TEST(VornProtocolRsp, ErrorStr) {
    VornErrorMap data_seq;
    data_seq["data"] = "data bit set, but no data";
    data_seq["seq"] = "received: '2', expected: '1'";
    // "data" is entered before "crc" and is expected first in the text, so the map keeps the order
    // of insertion and does not sort its keys.
    VornErrorMap data_crc;
    data_crc["data"] = "data bit set, but no data";
    data_crc["crc"] = "received: '7'";
    EXPECT_EQ(VornProtocolRsp(15).error_str(), "Ccr_Error");
    EXPECT_EQ(VornProtocolRsp(14).error_str(), "Pkg_Error");
    EXPECT_EQ(VornProtocolRsp(29).error_str(), "");  // more-data bit: no error by the test
    EXPECT_EQ(VornProtocolRsp(0, {}, data_seq).error_str(),
              "data: data bit set, but no data; seq: received: '2', expected: '1'");
    // The name of the status comes first, followed by the map entries, all joined by "; ".
    EXPECT_EQ(VornProtocolRsp(13, {}, data_crc).error_str(),
              "Cmd_Error; data: data bit set, but no data; crc: received: '7'");
}

TEST(VornProtocolRsp, TextForm) {
    // Printable bytes appear as characters, so 0x41 is A, while 0x01 becomes an escape.
    EXPECT_EQ(VornProtocolRsp(0, {0x01, 0x41}).str(), "Status: 0, Error: None, Data: b'\\x01A'");
    VornErrorMap e;
    e["crc"] = "received: '7'";
    e["seq"] = "x";
    // Tab, line feed and carriage return have short escapes, other unprintable bytes a two-digit
    // hex escape, and the space stays. Quotes inside the error texts get a backslash.
    EXPECT_EQ(VornProtocolRsp(21, {0x09, 0x0A, 0x0D, 0x7F, 0xFF, 0x20}, e).str(),
              "Status: 21, Error: {'crc': 'received: \\'7\\'', 'seq': 'x'}, Data: "
              "b'\\t\\n\\r\\x7f\\xff '");
    EXPECT_EQ(fmt::format("{}", VornProtocolRsp(1)), "Status: 1, Error: None, Data: b''");
}

TEST(VornProtocolError, CarriesItsMessageUnderTheLibraryBase) {
    try {
        throw VornProtocolError("Unexpected status 5");
    } catch (const VornLibError& e) {
        EXPECT_STREQ(e.what(), "Unexpected status 5");
        // Catching by reference keeps the full object, so the derived type can still be recognised
        // through the base.
        EXPECT_NE(dynamic_cast<const VornProtocolError*>(&e), nullptr);
    }
}

namespace {

// A protocol whose write reports failure and whose read returns a fixed answer.
class FailingWriteProtocol : public AbstractVornProtocol {
  public:
    // The call is recorded before the failure is reported, so tests can see what was sent.
    bool write(int cmd, const Bytes& data) override {
        writes.push_back({cmd, data});
        return false;
    }
    // Status, data and error all differ from those of a default response, so a test can tell that
    // the values really came from here.
    VornReadResult read() override {
        ++reads;
        VornErrorMap e;
        e["seq"] = "received: '0', expected: '1'";
        return {5, Bytes{0xAA}, e};
    }
    std::vector<std::pair<int, Bytes>> writes;
    int reads = 0;
};

}  // namespace

TEST(AbstractVornProtocol, IsAbstract) {
    static_assert(std::is_abstract_v<AbstractVornProtocol>);
}

// transfer and discover do not stop at a false from write; they go on to read and return its
// answer. A failed write is therefore visible only through what read reports.
TEST(AbstractVornProtocol, TransferAndDiscoverReadEvenWhenWriteFails) {
    FailingWriteProtocol p;
    auto [st, data, err] = p.transfer(ZezuVerCmd::Version, {0x01});
    EXPECT_EQ(st, 5);
    EXPECT_EQ(data, Bytes{0xAA});
    ASSERT_TRUE(err.has_value());
    auto d = p.discover();
    EXPECT_EQ(std::get<0>(d), 5);
    // One read each for transfer and discover.
    EXPECT_EQ(p.reads, 2);
    ASSERT_EQ(p.writes.size(), 2u);
    // Version is command 6 and passes its data on; Discover is command 1 and sends none.
    EXPECT_EQ(p.writes[0], (std::pair<int, Bytes>{6, {0x01}}));
    EXPECT_EQ(p.writes[1], (std::pair<int, Bytes>{1, {}}));
}

TEST(AbstractVornProtocol, ReadPrWrapsTheThreeValuesInOrder) {
    FailingWriteProtocol p;
    VornProtocolRsp rsp = p.read_pr();
    EXPECT_EQ(rsp.status, 5);
    EXPECT_EQ(rsp.data, Bytes{0xAA});
    ASSERT_TRUE(rsp.error.has_value());
    EXPECT_EQ(rsp.error->at("seq"), "received: '0', expected: '1'");
    // not_ready depends on the status alone and holds although the response also carries an error.
    EXPECT_TRUE(rsp.not_ready());
}
