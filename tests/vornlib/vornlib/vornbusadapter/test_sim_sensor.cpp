// The simulated sensor the adapter tests talk to: request parsing, answer
// framing over HID and I2C, injected faults, and the simulated HID backend.
#include <gtest/gtest.h>

#include <thread>

#include "tests/sim/sim_backend.h"
#include "vornlib/vornlib/vornprotocol/vorncrc.h"

using namespace vornsim;
using vornlib::VornCrc;

namespace {

// Callers pass the bus address as the first byte, because the CRC covers it.
std::uint8_t crcOver(const Bytes& b) {
    return VornCrc::calc(b);
}

// The simulated sensor fills its reports with zeros up to the full size, so an expected report has
// to be filled the same way before the comparison.
Bytes padded(Bytes b) {
    b.resize(kHidReportSize, 0);
    return b;
}

// Sends the data of the request back with status 0. If a list is given, each request that reaches
// the handler is recorded in it; the sensor keeps only the pointer, so the list must outlive it.
std::shared_ptr<SimSensor> echoSensor(std::vector<Request>* seen = nullptr) {
    auto s = std::make_shared<SimSensor>(1);
    s->setCommandHandler(
        std::make_shared<FunctionHandler>([seen](const Request& r) -> std::optional<Answer> {
            if (seen) seen->push_back(r);
            return Answer{0, r.data};
        }));
    return s;
}

}  // namespace

TEST(SimSensor, ParsesTheConfiguratorsReportAndFramesA64ByteAnswer) {
    std::vector<Request> seen;
    auto s = echoSensor(&seen);
    // Report number 1, address 1, header, length 1, data 03 and CRC 2F. Header 0x61 splits into
    // sequence 1 (0x40), the data bit (0x20) and command 1 in the low five bits.
    auto out = s->hidOutputReport(Bytes{0x01, 0x01, 0x61, 0x01, 0x03, 0x2F});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cmd, 1);
    EXPECT_EQ(seen[0].seq, 1);
    EXPECT_TRUE(seen[0].data_bit);
    EXPECT_EQ(seen[0].length, std::optional<std::uint8_t>(1));
    EXPECT_EQ(seen[0].data, Bytes{0x03});
    EXPECT_TRUE(seen[0].crc_present);
    EXPECT_TRUE(seen[0].crc_ok);
    ASSERT_EQ(out.size(), 1u);
    // The answer repeats sequence 1 and sets the data bit, with status 0 where the request had its
    // command: 0x40 + 0x20 + 0 = 0x60.
    const Bytes head{0x01, 0x60, 0x01, 0x03};
    Bytes want = head;
    want.push_back(crcOver(head));
    EXPECT_EQ(out[0], padded(want));
}

TEST(SimSensor, ViewerReportHasNoCrcAndAnAnswerWithoutDataKeepsItsLengthByte) {
    std::vector<Request> seen;
    auto s = echoSensor(&seen);
    // Report number 0 selects the viewer's form, which ends after the header here and carries no
    // CRC.
    auto out = s->hidOutputReport(Bytes{0x00, 0x01, 0x41});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].transport, Transport::HidViewer);
    EXPECT_FALSE(seen[0].crc_present);
    ASSERT_EQ(out.size(), 1u);
    // Without data the data bit is clear, giving header 0x40, yet a length byte of 0 still stands
    // before the CRC.
    EXPECT_EQ(out[0], padded({0x01, 0x40, 0x00, crcOver({0x01, 0x40, 0x00})}));
}

TEST(SimSensor, BuiltInAnswersToBrokenRequests) {
    auto s = echoSensor();
    struct Row {
        const char* what;
        Bytes report;
        std::optional<std::uint8_t> status;  // nullopt: no answer
    };
    // A broken request to the sensor's own address is answered with an error status; one that is
    // not meant for it or has no header gets silence. The second row has no CRC at all and still
    // gets 14, not 15, so the length test decides first.
    const std::vector<Row> rows{
        {"bad CRC", {0x01, 0x01, 0x41, 0x68}, 15},
        {"length byte says more than came", {0x01, 0x01, 0x61, 0x03, 0x01}, 14},
        {"another bus address", {0x01, 0x02, 0x41, VornCrc::calc(Bytes{0x02, 0x41})}, std::nullopt},
        {"unknown report id", {0x02, 0x01, 0x41, 0x67}, std::nullopt},
        {"too short for a header", {0x01, 0x01}, std::nullopt},
    };
    for (const auto& r : rows) {
        auto out = s->hidOutputReport(r.report);
        if (!r.status) {
            EXPECT_TRUE(out.empty()) << r.what;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << r.what;
        // The low five bits of the header hold the status; the mask removes the sequence and the
        // data bit.
        EXPECT_EQ(out[0][1] & 0x1F, *r.status) << r.what;
    }
    // The request below is valid, so the status comes from the missing handler and not from a
    // check of the frame.
    auto bare = std::make_shared<SimSensor>(1);  // no command layer: Cmd_Error
    auto out = bare->hidOutputReport(Bytes{0x01, 0x01, 0x41, 0x67});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][1] & 0x1F, 13);
}

TEST(SimSensor, FaultsShapeTheNextAnswersInQueueOrder) {
    // The first 0x01 is the report number and stays out of the CRC; the calculation starts at the
    // second one, the address.
    const Bytes req{
        0x01, 0x01, 0x61, 0x02, 0xAA, 0xBB, VornCrc::calc(Bytes{0x01, 0x61, 0x02, 0xAA, 0xBB})};
    struct Row {
        Fault fault;
        std::optional<Bytes> report;  // unpadded head of the expected report; nullopt: none
        bool is_padded;
    };
    const Bytes ok{0x01, 0x60, 0x02, 0xAA, 0xBB};
    auto withCrc = [](Bytes b, std::uint8_t addr_for_crc) {
        Bytes c = b;
        c[0] = addr_for_crc;
        b.push_back(crcOver(c));
        return b;
    };
    // The request has sequence 1. WrongSeq answers with 2, so its header is 0x80 + 0x20 = 0xA0.
    // Truncated with 1 keeps one data byte although the length byte still says 2, and Short with 0
    // leaves address and header.
    const std::vector<Row> rows{
        {{FaultKind::None, 0}, withCrc(ok, 1), true},
        {{FaultKind::BadCrc, 0},
         [&] {
             Bytes b = withCrc(ok, 1);
             // Inverting all bits gives a value that is certain to differ from the right CRC.
             b.back() = static_cast<std::uint8_t>(~b.back());
             return b;
         }(),
         true},
        {{FaultKind::WrongSeq, 0}, withCrc({0x01, 0xA0, 0x02, 0xAA, 0xBB}, 1), true},
        {{FaultKind::WrongAddr, 0}, withCrc({0x00, 0x60, 0x02, 0xAA, 0xBB}, 0), true},
        {{FaultKind::DataBitWithoutData, 0}, withCrc({0x01, 0x60, 0x00}, 1), true},
        {{FaultKind::Short, 0}, Bytes{0x01, 0x60}, false},
        {{FaultKind::Empty, 0}, Bytes{}, false},
        {{FaultKind::Truncated, 1}, Bytes{0x01, 0x60, 0x02, 0xAA}, false},
        {{FaultKind::NoAnswer, 0}, std::nullopt, false},
    };
    auto s = echoSensor();
    // All faults are queued before the first request, and each request takes one from the front.
    // None is queued too and uses up a place like the others.
    for (const auto& r : rows) s->queueFault(r.fault);
    EXPECT_EQ(s->pendingFaults(), rows.size());
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.fault.kind));
        auto out = s->hidOutputReport(req);
        if (!r.report) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        // Shortened reports are compared without filling, since zeros at the end would hide that
        // they are short.
        EXPECT_EQ(out[0], r.is_padded ? padded(*r.report) : *r.report);
    }
    EXPECT_EQ(s->pendingFaults(), 0u);

    // The no-length-byte variant of an answer without data: addr header crc.
    auto none = std::make_shared<SimSensor>(1);
    none->setCommandHandler(
        std::make_shared<FunctionHandler>([](const Request&) -> std::optional<Answer> {
            // The fault travels inside the answer here instead of in the sensor's queue, so it
            // holds for whatever this handler answers.
            return Answer{0, {}, std::nullopt, Fault{FaultKind::NoLengthByte}};
        }));
    auto out = none->hidOutputReport(Bytes{0x01, 0x01, 0x41, 0x67});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], padded({0x01, 0x40, crcOver({0x01, 0x40})}));
}

TEST(SimSensor, I2cAnswersAreReadInStepsAndOnlyTheOwnAddressAcknowledges) {
    auto s = echoSensor();
    // Address 2 belongs to nobody here, so the write is not acknowledged and no answer is
    // prepared.
    EXPECT_FALSE(s->i2cWrite(2, Bytes{0x41, 0x67}));
    ASSERT_TRUE(s->i2cWrite(1, Bytes{0x61, 0x01, 0x03, 0x2F}));
    // The two flags mark the first and the last step of one answer. The sensor has to remember its
    // position between the steps.
    auto h = s->i2cRead(1, 1, true, false);
    auto l = s->i2cRead(1, 1, false, false);
    auto rest = s->i2cRead(1, 3, false, true);  // data, CRC, then the idle bus
    ASSERT_TRUE(h && l && rest);
    EXPECT_EQ(*h, Bytes{0x60});
    EXPECT_EQ(*l, Bytes{0x01});
    // The address is not among the bytes read over I2C, but the CRC still includes it. Three bytes
    // were asked for and two were left, so FF fills the last place.
    EXPECT_EQ(*rest, (Bytes{0x03, VornCrc::calc(Bytes{0x01, 0x60, 0x01, 0x03}), 0xFF}));
    EXPECT_FALSE(s->i2cRead(1, 1, true, true).has_value());  // used up: nothing pending
    EXPECT_FALSE(s->i2cRead(2, 1, true, true).has_value());

    s->queueFault(FaultKind::NoAnswer);
    ASSERT_TRUE(s->i2cWrite(1, Bytes{0x41, 0x67}));
    // The write was acknowledged, so a sensor that stays silent shows only at the read.
    EXPECT_FALSE(s->i2cRead(1, 1, true, false).has_value());
    // Without data the answer is header and CRC only.
    ASSERT_TRUE(s->i2cWrite(1, Bytes{0x41, 0x67}));
    auto whole = s->i2cRead(1, 2, true, true);
    EXPECT_EQ(*whole, (Bytes{0x40, VornCrc::calc(Bytes{0x01, 0x40})}));
}

TEST(SimSensor, ServesManyThreadsAtOnce) {
    auto s = echoSensor();
    std::vector<std::thread> threads;
    std::atomic<int> answers{0};
    // Eight threads send 200 requests each, which gives the 1600 expected below both for the
    // answers and for the sensor's own counter. A lost update in the sensor would lower its count.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (s->hidOutputReport(Bytes{0x01, 0x01, 0x41, 0x67}).size() == 1) ++answers;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answers.load(), 1600);
    EXPECT_EQ(s->requestCount(), 1600u);
}

TEST(SimBackend, RemovalFailsOpenHandlesAndWakesAWaitingRead) {
    SimBackend b;
    const std::string path = b.attach(echoSensor());
    auto dev = b.open_path(path);
    ASSERT_TRUE(dev);
    int got = 0;
    std::thread reader([&] {
        std::uint8_t buf[64];
        // The long time-out makes sure that the read ends through the removal and not by running
        // out of time.
        got = dev->read_timeout(buf, sizeof buf, 5000);
    });
    // Gives the reader time to enter its wait, so the removal meets a read that is already
    // blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(b.remove(path));
    reader.join();
    // Read after the join, so the reader has finished writing it. The start value 0 would mean a
    // time-out, which keeps the two results apart.
    EXPECT_EQ(got, -1);
    const std::uint8_t report[] = {0x01, 0x01, 0x41, 0x67};
    // The handle object outlives the device, and using it fails with an error text.
    EXPECT_EQ(dev->write(report, sizeof report), -1);
    EXPECT_EQ(dev->error(), "device disconnected");
    EXPECT_EQ(b.open_path(path), nullptr);
    EXPECT_TRUE(b.enumerate(0, 0).empty());
}

TEST(SimBackend, WriteThenReadOneReportPerAnswerAndTimeOutWithout) {
    SimBackend b;
    // The reads below ask for 1000 ms; this cap lets the one without a report return after about
    // 10.
    b.setMaxReadWait(std::chrono::milliseconds(10));
    const std::string path = b.attach(echoSensor(), "42");
    auto dev = b.open(vornhid::kVendorId, vornhid::kProductId, std::string("42"));
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->serial_number_string(), std::optional<std::string>("42"));
    const std::uint8_t report[] = {0x01, 0x01, 0x41, 0x67};
    // At this level the result counts the whole report, report number and address included.
    EXPECT_EQ(dev->write(report, sizeof report), 4);
    std::uint8_t buf[64];
    EXPECT_EQ(dev->read_timeout(buf, sizeof buf, 1000), 64);
    EXPECT_EQ(dev->read_timeout(buf, sizeof buf, 1000), 0);  // nothing more: a time-out
    EXPECT_EQ(b.openHandles(path), 1);
    // Giving up the device object is what closes the handle; there is no separate close call.
    dev.reset();
    EXPECT_EQ(b.openHandles(path), 0);
    EXPECT_EQ(b.open(vornhid::kVendorId, vornhid::kProductId, std::string("43")), nullptr);
}
