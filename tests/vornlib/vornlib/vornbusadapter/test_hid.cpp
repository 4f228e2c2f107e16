// The USB HID adapter against simulated sensors behind the HID seam.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <utility>

#include "log_capture.h"
#include "tests/sim/sim_backend.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vornprotocol/vorncrc.h"

using namespace vornlib;
using vornsim::Answer;
using vornsim::FaultKind;

namespace {

// One simulated sensor at bus address 1 is attached for each test. The adapters under test receive
// the same backend, so a test can unplug or refuse the device on one side and watch the adapter's
// state, log and handle count on the other.
class HidAdapter : public ::testing::Test {
  protected:
    void SetUp() override {
        backend = std::make_shared<vornsim::SimBackend>();
        // Caps how long a simulated read waits for a report, so the rows without an answer end
        // quickly instead of sitting out the adapter's own time-out.
        backend->setMaxReadWait(std::chrono::milliseconds(20));
        sensor = std::make_shared<vornsim::SimSensor>(1);
        // The handler reads the member at request time, so a test can assign a new answer after
        // SetUp and the next request already gets it.
        sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
            [this](const vornsim::Request&) -> std::optional<Answer> { return answer; }));
        path = backend->attach(sensor, "4711");
    }
    // With do_not_open set the constructor leaves the device alone, and the test decides when the
    // first open happens and what state the backend is in by then.
    ZezuVerAdapterHid closedAdapter() {
        return ZezuVerAdapterHid({.path = path, .do_not_open = true, .backend = backend});
    }

    std::shared_ptr<vornsim::SimBackend> backend;
    std::shared_ptr<vornsim::SimSensor> sensor;
    std::string path;
    // Status 0 and two data bytes. On the wire this becomes the frame 60 02 11 22 plus CRC, which
    // is why successful transfers in these tests are checked for a size of 5.
    std::optional<Answer> answer = Answer{0, {0x11, 0x22}, {}, {}};
    // The name must match the logger the adapter writes to; with another name the expected lines
    // would not be captured.
    LogCapture log{"vornlib.vornlib.vornbusadapter.hid"};
};

// A type of its own, so that catching it proves the scope passed on this very error and did not
// replace it with an IOError.
struct ScopeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

TEST_F(HidAdapter, DefaultConstructionOpensByIdsAndLogsIt) {
    ZezuVerAdapterHid a(STM_VID, KIV_VORN_PID, std::nullopt, nullptr, false, 0, backend);
    EXPECT_TRUE(a.is_open());
    EXPECT_EQ(backend->openHandles(path), 1);
    // The ids are logged in hexadecimal without leading zeros: vendor 0x0483 appears as 483.
    EXPECT_EQ(log.messages(vornlog::Level::Debug),
              std::vector<std::string>{"open hid device 483:a364 -> ok"});
}

TEST_F(HidAdapter, PathWinsOverIdsAndIsQuotedInTheLog) {
    // No attached sensor has these ids, so the open can succeed only through the path.
    ZezuVerAdapterHid a(0x1234, 0x5678, path, nullptr, false, 0, backend);
    EXPECT_TRUE(a.is_open());
    EXPECT_EQ(log.messages(vornlog::Level::Debug),
              std::vector<std::string>{"open hid device '" + path + "' -> ok"});
}

TEST_F(HidAdapter, ArgsMembersWinOneByOne) {
    HidAdapterArgs args;
    // Only the vendor id is set in the args. The product id and the path must therefore come from
    // the separate parameters.
    args.vid = 0x1111;
    // "p" names no attached device; the true in fifth place keeps the constructor from trying to
    // open it.
    ZezuVerAdapterHid a(0x2222, 0x3333, std::string("p"), &args, true, 0, backend);
    EXPECT_EQ(a.vid(), 0x1111);
    EXPECT_EQ(a.pid(), 0x3333);
    EXPECT_EQ(a.path(), std::optional<std::string>("p"));
    // The missing path must not erase the one already stored: parse_args takes over the members
    // that hold a value and leaves the rest as they were.
    HidAdapterArgs ids{0x0483, 0xA364, std::nullopt};
    a.parse_args(ids);
    EXPECT_EQ(a.vid(), 0x0483);
    EXPECT_EQ(a.path(), std::optional<std::string>("p"));
    EXPECT_FALSE(a.is_open());
}

TEST_F(HidAdapter, FailedOpenIsAnIOErrorAfterItsDebugLine) {
    backend->remove(path);
    auto a = closedAdapter();
    EXPECT_THROW(a.open(), IOError);
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(log.messages(vornlog::Level::Debug),
              std::vector<std::string>{"open hid device '" + path + "' -> failed"});
    // Without do_not_open the constructor opens the device itself, so the same failure leaves the
    // constructor and no adapter comes into being.
    EXPECT_THROW(ZezuVerAdapterHid({.path = path, .backend = backend}), IOError);
}

TEST_F(HidAdapter, OpenOnAnOpenAdapterDoesNothing) {
    auto a = closedAdapter();
    a.open();
    // Drops the line of the first open, so the empty log below speaks for the two repeated calls
    // alone.
    log.clear();
    a.open();
    // The variant with a retry time must also see that the adapter is open and return without an
    // attempt.
    a.open(1.0);
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(backend->totalOpens(), 1);
}

TEST_F(HidAdapter, OpenWithRetryTriesRepeatedlyThenRaisesTheLastError) {
    // The device stays attached but refuses to be opened, so the retries run through their whole
    // time.
    backend->setOpenRefused(path, true);
    auto a = closedAdapter();
    EXPECT_THROW(a.open(1.0), IOError);
    auto failed = log.messages(vornlog::Level::Debug);
    // about every 0.25 s for one second, then one last attempt
    EXPECT_GE(failed.size(), 3u);
    // Every attempt writes its own line, so the number of lines is the number of attempts.
    for (const auto& m : failed) EXPECT_EQ(m, "open hid device '" + path + "' -> failed");
    EXPECT_FALSE(a.is_open());
}

TEST_F(HidAdapter, OpenWithRetrySucceedsOnceTheDeviceComesBack) {
    backend->setOpenRefused(path, true);
    // Lifts the refusal after 300 ms, well inside the 5 s the adapter may go on trying. The thread
    // uses the fixture's members and has to be joined before the test ends.
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        backend->setOpenRefused(path, false);
    });
    auto a = closedAdapter();
    // The macro catches an unexpected error, so the join below is still reached; destroying a
    // thread that is still joinable would end the whole program.
    EXPECT_NO_THROW(a.open(5.0));
    later.join();
    EXPECT_TRUE(a.is_open());
    // Lines of failed attempts may come first, and their number depends on timing, so only the
    // last line is compared.
    EXPECT_EQ(log.messages(vornlog::Level::Debug).back(), "open hid device '" + path + "' -> ok");
}

TEST_F(HidAdapter, PathThatIsNoUtf8FailsBeforeTheDeviceIsTouched) {
    // The bytes FF and FE cannot occur in UTF-8.
    ZezuVerAdapterHid a({.path = std::string("\xff\xfe"), .do_not_open = true, .backend = backend});
    try {
        // A retry time is given although retrying cannot help: the path has to be refused before
        // the first attempt, which the empty log below confirms.
        a.open(1.0);
        FAIL() << "no error";
    } catch (const IOError&) {
        FAIL() << "an I/O error";
    } catch (const VornLibError&) {
    }
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(HidAdapter, WriteSendsReportNumberAddressAndFrameAndCountsFrameBytes) {
    auto a = closedAdapter();
    // The scope opens the adapter and must stay alive as long as the adapter is used, here until
    // the test ends.
    auto scope = a.opened();
    // Header 0x41 means sequence 1, no data and command 1. The CRC 0x67 also covers bus address 1,
    // although the address is not part of the frame.
    const Bytes f{0x41, 0x67};
    // The adapter puts the report number and the address in front, so more than two bytes go out;
    // the result counts the frame alone.
    EXPECT_EQ(a.write(1, f), 2);  // the frame bytes, never more than the frame
    auto reqs = sensor->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].transport, vornsim::Transport::HidConfigurator);
    EXPECT_EQ(reqs[0].addr, 1);
    EXPECT_EQ(reqs[0].raw, f);
    EXPECT_TRUE(reqs[0].crc_ok);
}

TEST_F(HidAdapter, WriteToAnUnpluggedDeviceReturnsMinusOne) {
    auto a = closedAdapter();
    a.open();
    backend->remove(path);
    // A failed write is reported by its return value, while the read that follows throws. A caller
    // has to handle both forms.
    EXPECT_EQ(a.write(1, Bytes{0x41, 0x67}), -1);
    EXPECT_THROW(a.read(1), IOError);
}

TEST_F(HidAdapter, ReadCutsTheFrameOutOfTheReportAndRecomputesTheCrc) {
    auto a = closedAdapter();
    auto scope = a.opened();
    // The length byte 2 tells the adapter where the frame ends inside the zero-filled report. The
    // address in front is dropped from the result but still enters the new CRC.
    Bytes rsp = a.transfer(1, Bytes{0x41, 0x67});
    // 64-byte report 01 60 02 11 22 crc 00.. -> 60 02 11 22 CRC(01 60 02 11 22)
    const Bytes kept{0x01, 0x60, 0x02, 0x11, 0x22};
    EXPECT_EQ(rsp, (Bytes{0x60, 0x02, 0x11, 0x22, VornCrc::calc(kept)}));
    // The decoder's test: running the CRC over the address and then over the whole frame, its CRC
    // byte included, must end at the constant Magic.
    EXPECT_EQ(VornCrc::update(VornCrc::init(), std::uint8_t{1}, rsp), VornCrc::Magic);
}

TEST_F(HidAdapter, ShortReportsAndTimeOutsGiveAnEmptyFrameAndAnErrorLine) {
    auto a = closedAdapter();
    auto scope = a.opened();
    struct Row {
        const char* name;
        std::optional<vornsim::Fault> fault;
        std::string line;
    };
    // A time-out and an empty report look the same to the caller. The two-byte report holds
    // address 0x01 and header 0x60, which the log prints in decimal as 96.
    const std::vector<Row> rows{
        {"no answer", vornsim::Fault{FaultKind::NoAnswer, 0}, "too short package received: []"},
        {"empty report", vornsim::Fault{FaultKind::Empty, 0}, "too short package received: []"},
        {"two bytes", vornsim::Fault{FaultKind::Short, 2}, "too short package received: [1, 96]"},
    };
    for (const auto& r : rows) {
        // The log is emptied per row, so the comparison below also proves that a row writes
        // exactly one error line.
        log.clear();
        sensor->queueFault(*r.fault);
        EXPECT_TRUE(a.transfer(1, Bytes{0x41, 0x67}).empty()) << r.name;
        EXPECT_EQ(log.messages(vornlog::Level::Error), std::vector<std::string>{r.line}) << r.name;
    }
}

TEST_F(HidAdapter, ReportShorterThanItsLengthByteGivesTheTruncatedFrame) {
    auto a = closedAdapter();
    auto scope = a.opened();
    answer = Answer{0, {0x11, 0x22, 0x33, 0x44}, {}, {}};
    // The length byte promises four data bytes but one arrives. The frame is cut to what came and
    // gets a CRC that fits the cut, so the CRC test cannot show the loss; only the length byte
    // disagrees with the size.
    sensor->queueFault(FaultKind::Truncated, 1);  // 01 60 04 11
    Bytes rsp = a.transfer(1, Bytes{0x41, 0x67});
    EXPECT_EQ(rsp, (Bytes{0x60, 0x04, 0x11, VornCrc::calc(Bytes{0x01, 0x60, 0x04, 0x11})}));
}

TEST_F(HidAdapter, AnswerFromAnotherAddressFailsTheDecodersCrcTest) {
    auto a = closedAdapter();
    auto scope = a.opened();
    // The sensor answers with address 0 in the report. The adapter computes the CRC over the
    // address it received, and the decoder, which expects address 1, then misses Magic.
    sensor->queueFault(FaultKind::WrongAddr);
    Bytes rsp = a.transfer(1, Bytes{0x41, 0x67});
    ASSERT_FALSE(rsp.empty());
    EXPECT_NE(VornCrc::update(VornCrc::init(), std::uint8_t{1}, rsp), VornCrc::Magic);
    // A bad CRC byte of the sensor is never seen over HID.
    sensor->queueFault(FaultKind::BadCrc);
    rsp = a.transfer(1, Bytes{0x41, 0x67});
    EXPECT_EQ(VornCrc::update(VornCrc::init(), std::uint8_t{1}, rsp), VornCrc::Magic);
}

TEST_F(HidAdapter, AReadFailureOfTheLibraryIsAnIOError) {
    auto a = closedAdapter();
    a.open();
    backend->remove(path);
    EXPECT_THROW(a.read(1), IOError);
}

TEST_F(HidAdapter, OperationsOnAClosedAdapterFailWithoutTouchingAHandle) {
    auto a = closedAdapter();
    EXPECT_THROW(a.write(1, Bytes{0x41, 0x67}), IOError);
    EXPECT_THROW(a.read(1), IOError);
    // The refused write must not have reached the sensor, not even as a request without an answer.
    EXPECT_EQ(sensor->requestCount(), 0u);
}

TEST_F(HidAdapter, CloseIsHarmlessOnAClosedAdapterAndReopenWorks) {
    auto a = closedAdapter();
    a.close();
    a.close();
    EXPECT_FALSE(a.is_open());
    a.open();
    a.close();
    a.open();
    EXPECT_TRUE(a.is_open());
    // One handle after two opens shows that the close in between gave the first one back.
    EXPECT_EQ(backend->openHandles(path), 1);
    EXPECT_FALSE(a.is_splitted_wr_supported());
}

TEST_F(HidAdapter, ScopeOnAClosedAdapterClosesItAtTheNormalEnd) {
    auto a = closedAdapter();
    {
        auto scope = a.opened();
        EXPECT_TRUE(a.is_open());
        // True because this scope did the opening; a scope that finds the adapter open gets false.
        EXPECT_TRUE(scope.closes_at_end());
    }
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(backend->openHandles(path), 0);
}

TEST_F(HidAdapter, EarlyReturnFromAScopeIsANormalEnd) {
    auto a = closedAdapter();
    auto body = [&]() -> int {
        auto scope = a.opened();
        // The scope object is destroyed as the lambda returns, and since no exception is on its
        // way the adapter gets closed.
        return 7;
    };
    EXPECT_EQ(body(), 7);
    EXPECT_FALSE(a.is_open());
}

TEST_F(HidAdapter, ScopeLeftByAnErrorLeavesTheAdapterOpenAndPassesTheErrorOn) {
    auto a = closedAdapter();
    try {
        auto scope = a.opened();
        // Unwinding destroys the scope before the handler runs. The scope notices that it is being
        // left by an error and skips the close.
        throw ScopeError("boom");
    } catch (const ScopeError& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_TRUE(a.is_open());
    // The next scope finds it open and leaves it open.
    { auto scope = a.opened(); }
    EXPECT_TRUE(a.is_open());
    // The failed scope left the adapter open and the later one did not open it, so nobody but the
    // test closes it.
    a.close();
    EXPECT_FALSE(a.is_open());
}

TEST_F(HidAdapter, ScopeOnAnOpenAdapterLeavesItOpenAndNestsWithoutClosing) {
    auto a = closedAdapter();
    {
        auto outer = a.opened();
        {
            auto inner = a.opened();
            EXPECT_FALSE(inner.closes_at_end());
        }
        EXPECT_TRUE(a.is_open());
        // The transfer after the inner scope has ended proves that the handle still works, not
        // merely that the flag says open.
        EXPECT_EQ(a.transfer(1, Bytes{0x41, 0x67}).size(), 5u);
    }
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(backend->totalOpens(), 1);
}

TEST_F(HidAdapter, FailedOpenAtScopeEntryRunsNoBody) {
    backend->setOpenRefused(path, true);
    auto a = closedAdapter();
    bool ran = false;
    // The refusal has to come out of opened() itself, before a scope object exists and before the
    // flag can be set.
    EXPECT_THROW(
        {
            auto scope = a.opened();
            ran = true;
        },
        IOError);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(a.is_open());
}

TEST_F(HidAdapter, DestructorClosesAStillOpenHandle) {
    {
        auto a = closedAdapter();
        a.open();
        EXPECT_EQ(backend->openHandles(path), 1);
    }
    EXPECT_EQ(backend->openHandles(path), 0);
}

TEST_F(HidAdapter, AdapterListHoldsOnlyTheSensorsIds) {
    auto other = vornsim::SimBackend::sensorInfo("other/0", "1");
    // Differs from a sensor in the product id, so a listing that filtered by vendor alone would
    // return three entries.
    other.product_id = 0x1234;
    backend->attach(std::make_shared<vornsim::SimSensor>(), other);
    backend->attach(std::make_shared<vornsim::SimSensor>(), "4712");
    auto list = ZezuVerAdapterHid::get_adapter_list(backend);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, path);
    EXPECT_EQ(list[1].serial_number, "4712");
    // An empty bus is a valid result and gives an empty list, not an error.
    backend->removeAll();
    EXPECT_TRUE(ZezuVerAdapterHid::get_adapter_list(backend).empty());
}

// A sensor that restarts faster than an enumeration looks leaves every
// handle open on it dead. The transfer that meets it fails and closes the
// adapter, so the next scope opens the device again and reaches it; a
// failed read and a failed write alike.
TEST_F(HidAdapter, ATransferThatFailsClosesTheAdapterAndTheNextScopeReachesTheSensor) {
    struct Row {
        const char* what;
        bool during_write;  // the restart comes before the write, else inside it
    };
    for (const Row& r : {Row{"restart while the sensor answers: the read fails", false},
                         Row{"restart before the request: the write fails", true}}) {
        SCOPED_TRACE(r.what);
        bool restart_now = false;
        sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
            [&](const vornsim::Request&) -> std::optional<Answer> {
                // The exchange clears the flag while reading it, so the restart happens once and
                // the transfer in the second scope is answered normally.
                if (std::exchange(restart_now, false)) backend->restart(path);
                return answer;
            }));
        auto a = closedAdapter();
        try {
            auto scope = a.opened();
            // Either the handle is already dead when the request goes out, or it dies while the
            // sensor handles the request, so that the write gets through and the read fails.
            if (r.during_write)
                backend->restart(path);
            else
                restart_now = true;
            // Both calls stand in the same try block, so the test does not depend on which of them
            // raises the error.
            a.write(1, Bytes{0x41, 0x67});
            a.read(1);
            FAIL() << "no error";
        } catch (const IOError& e) {
            EXPECT_STREQ(e.what(), "device disconnected");
        }
        // A scope left by an error does not close the adapter, so this close must come from the
        // failed transfer. Without it the next scope would find the adapter open and go on using
        // the dead handle.
        EXPECT_FALSE(a.is_open());
        EXPECT_EQ(backend->openHandles(path), 0);
        {
            auto scope = a.opened();
            // Five bytes are a full answer frame, which proves that the new handle reaches the
            // restarted sensor.
            EXPECT_EQ(a.transfer(1, Bytes{0x41, 0x67}).size(), 5u);
        }
        EXPECT_FALSE(a.is_open());
    }
}
