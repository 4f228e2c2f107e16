// The FT4222 I2C adapter against a simulated bridge library with a simulated
// sensor as I2C slave; the recorded library calls show the flag and size
// sequences on the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "tests/sim/sim_ft4222.h"
#include "vornlib/vornlib/vornbusadapter/ft4222.h"
#include "vornlib/vornlib/vornprotocol/vorncrc.h"

using namespace vornlib;
using vornsim::Answer;
using vornsim::FaultKind;
using vornsim::Ft4222Call;

namespace {

// Drives the adapter through opening, transfers, scopes and bridge listing, and compares the
// library calls it makes, the bytes it returns and the exceptions it throws with the expected
// ones. The fixture shares one simulated library between the adapter and the test, with a sensor
// at address 1 behind the bridge, so a test acts on the adapter and then reads the call log. That
// log grows until clearCalls, which is why many tests clear it just before the step they examine.
// The short read tests use their own small library and handle instead, which can cut one read step
// short.
constexpr std::uint32_t kLoc = 0x2211;

class Ft4222Adapter : public ::testing::Test {
  protected:
    void SetUp() override {
        lib = std::make_shared<vornsim::SimFt4222Library>();
        bridge = lib->addFt4222h(kLoc);
        sensor = std::make_shared<vornsim::SimSensor>(1);
        // The handler looks up the answer member at each request, so a test changes the sensor's
        // next reply by assigning to it before the write.
        sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
            [this](const vornsim::Request&) -> std::optional<Answer> { return answer; }));
        bridge->attach(sensor);
    }
    // Hands out an adapter that has made no library call yet, so a test decides itself when the
    // bridge is opened and can arm failures before that.
    ZezuVerAdapterFT4222 closedAdapter(int speed = 40) {
        return ZezuVerAdapterFT4222(
            {.speed = speed, .location = kLoc, .do_not_open = true, .library = lib});
    }
    // The reads of the calls recorded since the last clear: (flag, size) pairs.
    std::vector<std::pair<int, std::size_t>> readSteps() const {
        std::vector<std::pair<int, std::size_t>> out;
        for (const auto& c : lib->calls())
            if (c.op == "i2cMaster_ReadEx") out.emplace_back(c.flag, c.size);
        return out;
    }
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& c : lib->calls()) out.push_back(c.op);
        return out;
    }

    std::shared_ptr<vornsim::SimFt4222Library> lib;
    std::shared_ptr<vornsim::SimBridge> bridge;
    std::shared_ptr<vornsim::SimSensor> sensor;
    // The default reply carries no data, so a read of it gives a frame of 2 bytes: the header and
    // the CRC.
    std::optional<Answer> answer = Answer{0, {}, {}, {}};
};

struct BodyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const Bytes kDiscover{0x41, 0x67};

}  // namespace

// The length of a reply is known only while it is being read, so the read goes in steps: the
// header, then one byte that is either the CRC or the length, then the rest. For two data bytes
// that is 1 + 1 + 3 = 5 bytes, the last step taking the data and the CRC together. Only the last
// step carries STOP, which keeps the transaction open until the size is known.
TEST_F(Ft4222Adapter, ReadSequencesByTheHeaderAndLengthBytes) {
    struct Row {
        const char* what;
        Bytes data;
        std::optional<FaultKind> fault;
        std::vector<std::pair<int, std::size_t>> steps;
        std::size_t frame_size;
    };
    // With a length of 0 the third step still has to fetch the CRC byte, hence 3 bytes in all. The
    // longest reply asks for 256 bytes in its last step, a size that no longer fits in 8 bits.
    const std::vector<Row> rows{
        {"no data bit", {}, std::nullopt, {{Flag::REPEATED_START, 1}, {Flag::STOP, 1}}, 2},
        {"data bit, length 0",
         {},
         FaultKind::DataBitWithoutData,
         {{Flag::REPEATED_START, 1}, {Flag::NONE, 1}, {Flag::STOP, 1}},
         3},
        {"two data bytes",
         {0x11, 0x22},
         std::nullopt,
         {{Flag::REPEATED_START, 1}, {Flag::NONE, 1}, {Flag::STOP, 3}},
         5},
        {"length 255",
         Bytes(255, 0x5A),
         std::nullopt,
         {{Flag::REPEATED_START, 1}, {Flag::NONE, 1}, {Flag::STOP, 256}},
         258},
    };
    auto a = closedAdapter();
    auto scope = a.opened();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        answer = Answer{0, r.data, {}, {}};
        // The fault is queued before the write, because the sensor prepares its reply when the
        // request arrives.
        if (r.fault) sensor->queueFault(*r.fault);
        ASSERT_EQ(a.write(1, kDiscover), 2);
        lib->clearCalls();
        Bytes frame = a.read(1);
        EXPECT_EQ(readSteps(), r.steps);
        // The CRC is run over the bus address, the frame and its own CRC byte; an intact frame
        // then leaves the constant Magic in the register.
        ASSERT_EQ(frame.size(), r.frame_size);
        // The CRC byte comes as the sensor sent it and checks over the address.
        EXPECT_EQ(VornCrc::update(VornCrc::init(), std::uint8_t{1}, frame), VornCrc::Magic);
    }
}

// A frame with a bad CRC comes back at full length and without an exception, so whoever calls read
// or transfer has to check it.
TEST_F(Ft4222Adapter, ReadChecksNothingItself) {
    auto a = closedAdapter();
    auto scope = a.opened();
    sensor->queueFault(FaultKind::BadCrc);
    Bytes frame = a.transfer(1, kDiscover);
    ASSERT_EQ(frame.size(), 2u);
    EXPECT_NE(VornCrc::update(VornCrc::init(), std::uint8_t{1}, frame), VornCrc::Magic);
}

TEST_F(Ft4222Adapter, WriteIsOneI2cWriteOfTheWholeFrame) {
    auto a = closedAdapter();
    auto scope = a.opened();
    lib->clearCalls();
    const Bytes f{0x61, 0x01, 0x03, 0x2F};
    // The count returned covers the whole frame with its CRC byte, but not the address: 4 for
    // these four bytes.
    EXPECT_EQ(a.write(1, f), 4);
    auto calls = lib->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "i2cMaster_Write");
    EXPECT_EQ(calls[0].addr, 1);
    EXPECT_EQ(calls[0].data, f);  // the bus address travels only as the I2C address
    EXPECT_EQ(sensor->requests().back().raw, f);
    EXPECT_TRUE(a.is_splitted_wr_supported());
}

// A raw read asks for exactly the size given and ignores the header: here 1 byte, although the
// waiting reply has 2. It uses i2cMaster_Read, so readSteps would not list it.
TEST_F(Ft4222Adapter, RawReadIsOneCompleteRead) {
    auto a = closedAdapter();
    auto scope = a.opened();
    a.write(1, kDiscover);
    lib->clearCalls();
    EXPECT_EQ(a.raw_read(1, 1).size(), 1u);
    auto calls = lib->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "i2cMaster_Read");
    EXPECT_EQ(calls[0].size, 1u);
    EXPECT_EQ(a.raw_write(1, kDiscover), 2);
}

TEST_F(Ft4222Adapter, OpenInitialisesTheMasterOnceAtTheFirstSpeed) {
    auto a = closedAdapter(100);
    a.open();
    // A new speed has no effect on a bridge that is already open. The second open makes no library
    // call, and the recorded clock stays at 100.
    a.speed = 400;
    a.open();
    EXPECT_EQ(ops(), (std::vector<std::string>{"openByLocation", "i2cMaster_Init"}));
    EXPECT_EQ(lib->calls()[1].number, 100u);
    a.close();
    // Closing a closed adapter is allowed and adds no second close call.
    a.close();
    EXPECT_EQ(ops(), (std::vector<std::string>{"openByLocation", "i2cMaster_Init", "close"}));
    EXPECT_EQ(lib->openHandles(), 0);
}

// The description goes before the location. The location given here belongs to the simulated
// bridge and would open, yet the failed description ends the attempt with no openByLocation call.
TEST_F(Ft4222Adapter, OnlyTheFirstIdentifierGivenIsTried) {
    ZezuVerAdapterFT4222 a({.description = std::string("FT4222 X"),
                            .location = kLoc,
                            .do_not_open = true,
                            .library = lib});
    EXPECT_THROW(a.open(), FT2XXDeviceError);
    EXPECT_EQ(ops(), std::vector<std::string>{"openByDescription"});
    EXPECT_FALSE(a.is_open());

    // An empty description still counts as given.
    lib->clearCalls();
    ZezuVerAdapterFT4222 e({.description = std::string(""),
                            .serial = std::string("FT4222A1"),
                            .do_not_open = true,
                            .library = lib});
    EXPECT_THROW(e.open(), FT2XXDeviceError);
    EXPECT_EQ(ops(), std::vector<std::string>{"openByDescription"});
}

TEST_F(Ft4222Adapter, OpensByLocationOrSerialWhenNoDescriptionIsGiven) {
    // Without do_not_open the constructor itself opens the bridge, so the adapter is ready as soon
    // as it exists.
    ZezuVerAdapterFT4222 bySerial({.serial = std::string("FT4222A1"), .library = lib});
    EXPECT_TRUE(bySerial.is_open());
    EXPECT_EQ(lib->calls().front().op, "openBySerial");
    EXPECT_EQ(lib->calls().front().arg, "FT4222A1");
}

TEST_F(Ft4222Adapter, NoIdentifierAtAllIsAnError) {
    ZezuVerAdapterFT4222 a({.do_not_open = true, .library = lib});
    // The missing identifier is found before the library is asked, so the call log stays empty.
    EXPECT_THROW(a.open(), VornLibError);
    EXPECT_FALSE(a.is_open());
    EXPECT_TRUE(lib->calls().empty());
}

// With parsed arguments present, the speed, description and location passed beside them are
// dropped: 100 replaces 400. The arguments' own default description also goes before their
// location, so args.loc is not tried.
TEST_F(Ft4222Adapter, ParsedCommandLineWinsAndOpensByItsDefaultDescription) {
    FT4222AdapterArgs args;
    args.loc = kLoc + 1;
    args.speed = 100;
    ZezuVerAdapterFT4222 a(400, std::string("ignored"), kLoc, std::nullopt, &args, false, lib);
    EXPECT_EQ(a.desc, std::optional<std::string>("FT4222 A"));
    EXPECT_EQ(a.speed, 100);
    EXPECT_EQ(ops(), (std::vector<std::string>{"openByDescription", "i2cMaster_Init"}));
    EXPECT_EQ(lib->calls()[0].arg, "FT4222 A");
    EXPECT_EQ(lib->calls()[1].number, 100u);
}

TEST_F(Ft4222Adapter, ConstructionClosedTouchesNothing) {
    auto a = closedAdapter();
    EXPECT_FALSE(a.is_open());
    EXPECT_TRUE(lib->calls().empty());
    EXPECT_EQ(a.loc, std::optional<std::uint32_t>(kLoc));
    EXPECT_EQ(a.speed, 40);
}

TEST_F(Ft4222Adapter, FailedInitialisationLeavesTheAdapterClosedAndReleasesTheHandle) {
    // The bridge opens here and only the initialisation after it fails. The new handle must then
    // be closed again, or it would stay counted in openHandles with no adapter owning it.
    lib->failNext("i2cMaster_Init", 1000);
    auto a = closedAdapter();
    EXPECT_THROW(a.open(), FT4222DeviceError);
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(lib->openHandles(), 0);
}

TEST_F(Ft4222Adapter, FailedCloseKeepsTheAdapterOpen) {
    auto a = closedAdapter();
    a.open();
    // The failure applies to one call only. As the adapter still counts as open after it, the
    // second close reaches the library again and succeeds.
    lib->failNext("close", 4);
    EXPECT_THROW(a.close(), FT2XXDeviceError);
    EXPECT_TRUE(a.is_open());
    a.close();
    EXPECT_FALSE(a.is_open());
}

// The open state is checked before anything is sent, so the error is the general VornLibError and
// neither the library nor the sensor notices the attempt.
TEST_F(Ft4222Adapter, BusOperationsOnAClosedAdapterFailAndReachNoBus) {
    auto a = closedAdapter();
    EXPECT_THROW(a.write(1, kDiscover), VornLibError);
    EXPECT_THROW(a.read(1), VornLibError);
    EXPECT_THROW(a.raw_read(1, 1), VornLibError);
    EXPECT_THROW(a.raw_write(1, kDiscover), VornLibError);
    EXPECT_TRUE(lib->calls().empty());
    EXPECT_EQ(sensor->requestCount(), 0u);
}

TEST_F(Ft4222Adapter, LibraryErrorsReachTheCaller) {
    auto a = closedAdapter();
    auto scope = a.opened();
    EXPECT_THROW(a.write(7, kDiscover), FT4222DeviceError);  // nobody at address 7
    // A sensor that does not answer still accepts the write; the error shows up only when the
    // reply is read.
    sensor->queueFault(FaultKind::NoAnswer);
    a.write(1, kDiscover);
    EXPECT_THROW(a.read(1), FT4222DeviceError);
}

// When the header step fails, no later step may follow, since the remaining size depends on the
// header. The failed call itself is still in the log, with the address it was meant for.
TEST_F(Ft4222Adapter, AFailedReadStepIsRecordedAndEndsTheRead) {
    struct Row {
        const char* what;
        int addr;
        bool inject;  // the library fails the call; otherwise nobody acknowledges
    };
    const std::vector<Row> rows{{"library failure", 1, true},
                                {"no slave at the address", 7, false}};
    auto a = closedAdapter();
    auto scope = a.opened();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        a.write(1, kDiscover);
        if (r.inject) lib->failNext("i2cMaster_ReadEx", 1013);
        // Clearing the log leaves the armed failure in place, so the read below still meets it.
        lib->clearCalls();
        EXPECT_THROW(a.read(r.addr), FT4222DeviceError);
        EXPECT_EQ(readSteps(),
                  (std::vector<std::pair<int, std::size_t>>{{Flag::REPEATED_START, 1}}));
        EXPECT_EQ(lib->calls().at(0).addr, r.addr);
    }
}

TEST_F(Ft4222Adapter, ScopeClosesAtEveryNormalEnd) {
    auto a = closedAdapter();
    {
        auto scope = a.opened();
        EXPECT_TRUE(a.is_open());
    }
    EXPECT_FALSE(a.is_open());
    a.open();
    {
        auto scope = a.opened();  // already open: not opened again
        // A scope entered on an open adapter closes it at its end all the same, even though it did
        // not open it.
        EXPECT_TRUE(scope.closes_at_end());
    }
    EXPECT_FALSE(a.is_open());
    // Each call of ops builds a new vector, so both iterators must come from this one copy.
    const auto o = ops();
    EXPECT_EQ(std::count(o.begin(), o.end(), std::string("i2cMaster_Init")),
              2);  // the scope's and open's
    EXPECT_EQ(std::count(o.begin(), o.end(), std::string("close")), 2);
}

// A scope left by an exception does not close the bridge. The next scope takes over the open
// handle, so its log shows a write and a close but no open, and its normal end closes the bridge.
TEST_F(Ft4222Adapter, ScopeLeftByAnErrorLeavesTheBridgeOpenForTheNextScope) {
    auto a = closedAdapter();
    try {
        auto scope = a.opened();
        throw BodyError("bus fault");
    } catch (const BodyError& e) {
        EXPECT_STREQ(e.what(), "bus fault");
    }
    EXPECT_TRUE(a.is_open());
    lib->clearCalls();
    {
        auto scope = a.opened();  // same handle, no new open
        a.write(1, kDiscover);
    }
    EXPECT_EQ(ops(), (std::vector<std::string>{"i2cMaster_Write", "close"}));
    EXPECT_FALSE(a.is_open());
}

// A bridge that dropped off USB and came back (a reset, a replug) leaves a
// dead handle: the driver error of the transfer that meets it closes the
// adapter, so the next scope opens the bridge anew instead of failing on the
// dead handle for ever. An I2C error (no acknowledge) keeps the bridge open.
TEST_F(Ft4222Adapter, ADriverErrorOfATransferReleasesTheBridgeForTheNextScope) {
    struct Row {
        const char* what;
        std::function<void(ZezuVerAdapterFT4222&)> transfer;
    };
    const std::vector<Row> rows{
        {"write", [](ZezuVerAdapterFT4222& a) { a.write(1, kDiscover); }},
        {"read", [](ZezuVerAdapterFT4222& a) { a.read(1); }},
        {"raw read", [](ZezuVerAdapterFT4222& a) { a.raw_read(1, 1); }},
        {"raw write", [](ZezuVerAdapterFT4222& a) { a.raw_write(1, kDiscover); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto a = closedAdapter();
        try {
            auto scope = a.opened();
            // This write succeeds, which shows that the handle worked before the replug, and it
            // gives the read rows a request to answer.
            a.write(1, kDiscover);
            bridge->replug();
            r.transfer(a);
            FAIL() << "no error";
        } catch (const FT2XXDeviceError& e) {
            // Status 4 arrives as FT2XXDeviceError, the driver's error type; the I2C failures in
            // these tests arrive as FT4222DeviceError. The type decides whether the adapter
            // closes.
            EXPECT_EQ(e.status(), 4u);
        }
        // A scope left by an exception keeps the bridge open, so it is the failed transfer that
        // closed the adapter here. The dead handle must be released as well, even though the
        // device behind it is gone.
        EXPECT_FALSE(a.is_open());
        EXPECT_EQ(lib->openHandles(), 0);
        lib->clearCalls();
        {
            auto scope = a.opened();
            ASSERT_EQ(a.write(1, kDiscover), 2);
            EXPECT_EQ(a.read(1).size(), 2u);
        }
        EXPECT_EQ(ops().front(), "openByLocation");
        EXPECT_EQ(ops().at(1), "i2cMaster_Init");
    }
    // No acknowledge: the bridge is fine and stays open for the next transfer.
    auto a = closedAdapter();
    auto scope = a.opened();
    EXPECT_THROW(a.write(7, kDiscover), FT4222DeviceError);
    EXPECT_TRUE(a.is_open());
    EXPECT_EQ(a.write(1, kDiscover), 2);
}

// Scopes do not count their nesting: the first one to end normally closes the bridge. Code that
// opens a scope inside another cannot go on using the adapter in the outer one.
TEST_F(Ft4222Adapter, InnerScopeClosesTheBridgeUnderTheOuterOne) {
    auto a = closedAdapter();
    auto outer = a.opened();
    { auto inner = a.opened(); }
    EXPECT_FALSE(a.is_open());
    EXPECT_THROW(a.write(1, kDiscover), VornLibError);
}

// The library holds 5 records: two from the fixture's bridge, the FT232R and two from the second
// bridge. The filter drops the type 8 record at index 2, so list[2] is the library's entry 3 and 4
// records remain.
TEST_F(Ft4222Adapter, AdapterListKeepsTypeTenRecordsInOrder) {
    vornft4222::DeviceInfo other;
    other.type = 8;
    other.description = "FT232R";
    other.location = 0x99;
    lib->addRecord(other);
    lib->addFt4222h(0x3300, "FT4222C1");
    lib->clearCalls();
    auto list = ZezuVerAdapterFT4222::get_adapter_info_list(lib);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].description, "FT4222 A");
    EXPECT_EQ(list[0].location, kLoc);
    EXPECT_EQ(list[1].description, "FT4222 B");
    EXPECT_EQ(list[2].location, 0x3300u);
    for (const auto& r : list) EXPECT_EQ(r.type, 10u);
    auto calls = lib->calls();
    ASSERT_EQ(calls.size(), 6u);  // the list, then each of the 5 entries without a new list
    EXPECT_EQ(calls[0].op, "createDeviceInfoList");
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].op, "getDeviceInfoDetail");
        EXPECT_EQ(calls[i].number, i - 1);
        EXPECT_EQ(calls[i].arg, "");  // update false
    }
}

TEST(Ft4222Library, NoDeviceGivesAnEmptyList) {
    auto lib = std::make_shared<vornsim::SimFt4222Library>();
    EXPECT_TRUE(ZezuVerAdapterFT4222::get_adapter_info_list(lib).empty());
}

TEST(Ft4222Library, MissingLibraryListsNoBridgesAndSaysWhy) {
    auto previous = vornft4222::setCurrentLibrary(nullptr);
    // These checks make sense only on a machine where the real library cannot be loaded; elsewhere
    // they are skipped.
    if (!vornft4222::systemLibrary()) {
        EXPECT_FALSE(ZezuVerAdapterFT4222::is_supported());
        EXPECT_TRUE(ZezuVerAdapterFT4222::get_adapter_info_list().empty());
        EXPECT_FALSE(vornft4222::missingReason().empty());
        ZezuVerAdapterFT4222 a(
            {.location = 5, .do_not_open = true});  // constructing closed never fails
        EXPECT_THROW(a.open(), FT2XXDeviceError);
    }
    auto sim = std::make_shared<vornsim::SimFt4222Library>();
    vornft4222::setCurrentLibrary(sim);
    EXPECT_TRUE(ZezuVerAdapterFT4222::is_supported());
    // The current library is shared by the whole process, so it is put back for the tests that run
    // later.
    vornft4222::setCurrentLibrary(previous);
}

namespace {

// A bridge whose reads hand out one fixed answer in order, one read step
// (counted from 0) delivering a byte less than it was asked for.
class ShortReadHandle final : public vornft4222::Handle {
  public:
    ShortReadHandle(Bytes answer, int short_step)
        : answer_(std::move(answer)), short_(short_step) {}
    void i2cMaster_Init(std::uint32_t) override {}
    int i2cMaster_Write(std::uint16_t, std::span<const std::uint8_t> d) override {
        return static_cast<int>(d.size());
    }
    Bytes i2cMaster_Read(std::uint16_t, std::size_t) override { return {}; }
    Bytes i2cMaster_ReadEx(std::uint16_t, std::uint8_t, std::size_t size) override {
        // The step counter is compared first and advanced afterwards, so short step 1 hits the
        // second read. A step that asks for 1 byte then gives none, and one that asks for 3 gives
        // 2; with -1 no step matches.
        std::size_t n = step_++ == short_ ? size - 1 : size;
        // Never hands out more than is left of the answer, so pos_ cannot pass its end and the
        // subtraction cannot wrap.
        n = std::min(n, answer_.size() - pos_);
        Bytes out(answer_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  answer_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return out;
    }
    void close() override {}

  private:
    Bytes answer_;
    int short_;
    int step_ = 0;
    std::size_t pos_ = 0;
};

// Each way of opening gives a new handle with its own copy of the answer, so the step count and
// position start at 0.
class ShortReadLibrary final : public vornft4222::Library {
  public:
    ShortReadLibrary(Bytes answer, int short_step)
        : answer_(std::move(answer)), short_(short_step) {}
    int createDeviceInfoList() override { return 0; }
    vornft4222::DeviceInfo getDeviceInfoDetail(int, bool) override { return {}; }
    std::unique_ptr<vornft4222::Handle> openByDescription(const std::string&) override {
        return std::make_unique<ShortReadHandle>(answer_, short_);
    }
    std::unique_ptr<vornft4222::Handle> openByLocation(std::uint32_t) override {
        return std::make_unique<ShortReadHandle>(answer_, short_);
    }
    std::unique_ptr<vornft4222::Handle> openBySerial(const std::string&) override {
        return std::make_unique<ShortReadHandle>(answer_, short_);
    }

  private:
    Bytes answer_;
    int short_;
};

}  // namespace

TEST(Ft4222AdapterShortRead, AStepThatBringsTooFewBytesIsTheBridgesError) {
    // The CRC starts with bus address 1, although the address is not among the bytes read. The
    // headers 0x40 and 0x60 differ in the data bit 0x20, which selects a read in two or in three
    // steps.
    const Bytes plain{0x40, VornCrc::calc(Bytes{0x01, 0x40})};
    const Bytes withData{0x60, 0x02, 0x11, 0x22,
                         VornCrc::calc(Bytes{0x01, 0x60, 0x02, 0x11, 0x22})};
    struct Row {
        const char* what;
        Bytes answer;
        int short_step;  // -1: every step complete
        bool error;
    };
    // The short step is an index into the read steps. With data, step 2 asks for 3 bytes (0x11,
    // 0x22 and the CRC) and gets 2, which has to raise an error rather than return a shortened
    // frame.
    const std::vector<Row> rows{
        {"no data, complete", plain, -1, false},
        {"no data, header missing", plain, 0, true},
        {"no data, CRC byte missing", plain, 1, true},
        {"data, complete", withData, -1, false},
        {"data, length byte missing", withData, 1, true},
        {"data, CRC byte missing", withData, 2, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto lib = std::make_shared<ShortReadLibrary>(r.answer, r.short_step);
        ZezuVerAdapterFT4222 a({.location = kLoc, .library = lib});
        if (r.error) {
            EXPECT_THROW(a.read(1), FT4222DeviceError);
        } else {
            EXPECT_EQ(a.read(1), r.answer);
        }
    }
}
