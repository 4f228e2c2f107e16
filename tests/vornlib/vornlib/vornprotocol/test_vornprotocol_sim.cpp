// Every command against the simulated sensor, through the real HID adapter
// and the simulated backend (and the simulated FT4222 bridge where the split
// write and read matters), with the sensor's faults.
#include <future>
#include <stop_token>
#include <thread>

#include "tests/vornlib/vornlib/vornprotocol/test_vornprotocol_util.h"

using vornlib::Bytes;
using vornlib::VornProtocol;
using vornlib::WriteResult;
using vornsim::CmdFault;
using vornsim::CmdFaultKind;
using vtest::HidRig;

namespace {

// These are the command codes the sensor sees in a request. The same numbers stand as literals in
// the injected faults further down, so a changed code has to be changed there as well.
constexpr int kUserConfig = 17;
constexpr int kCalibrationConfig = 18;

// Sub-commands of the transfers the sensor saw, in order.
std::vector<int> transfer_steps(const vornsim::SimSensor& s, int cmd) {
    // The first data byte of a transfer request is its sub-command: 1, 2, 3 are start, data and
    // end of a write, and 4, 5, 6 are start, data and end of a read. A request without data has no
    // such byte and is skipped, which also keeps data[0] in range.
    std::vector<int> v;
    for (const auto& r : s.requests())
        if (r.cmd == cmd && !r.data.empty()) v.push_back(r.data[0]);
    return v;
}

// The 150-character description makes the record longer than one 59-byte read piece or one 57-byte
// write chunk, so faults aimed at a second piece have one to hit.
Bytes packed_user_config(const std::string& name = "sensor A", Bytes password = {}) {
    vornlib::DeviceUserConfig_2 rec;
    rec.name = name;
    rec.password = std::move(password);
    rec.description = std::string(150, 'd');  // several pieces
    return rec.pack();
}

const Bytes kHash{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// The same ten bytes in reverse: length and content match kHash and the order alone differs, so a
// refusal comes from comparing the bytes and not from a wrong length.
const Bytes kOtherHash{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

TEST(ProtocolOnSim, DiscoverSensorAndBootloader) {
    HidRig rig;
    auto [d, rsp] = rig.proto->discover(false, true);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->proto_version, 2);
    EXPECT_EQ(d->serial_nb, 123456u);
    EXPECT_EQ(d->device_class, 2);
    // The two flags of discover travel in a single data byte, and false, true gives 3 here.
    EXPECT_EQ(rig.sensor->requests().back().data, Bytes{3});

    // A second rig with its own sensor: the bootloader reports device class 1 where the sensor
    // above reports 2, and still describes the application.
    HidRig bl(vornsim::bootloader_profile(777));
    auto [b, brsp] = bl.proto->discover(true, false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->device_class, 1);
    EXPECT_EQ(b->serial_nb, 777u);
    auto [desc, drsp] = bl.proto->description();
    ASSERT_TRUE(desc);
    EXPECT_EQ(std::get<vornlib::Application>(desc->dict.at("application")).nb, 263);
}

TEST(ProtocolOnSim, DescriptionIsTheSameWhateverThePageSize) {
    vornsim::SensorProfile p;
    p.sw_desc = std::string(120, 'x');
    p.otp = {true, 123456, 5, 263, 42, 3};
    p.application = {true, 263, 11, 0, "application text"};
    // The reference is decoded straight from the complete answer without any transport, so a
    // difference below can only come from how the pages are fetched and joined.
    const auto one = VornProtocol::decode_description(vornsim::description_answer(p));
    // One byte is the smallest page that still moves forward, 7 leaves page borders in the middle
    // of fields, and 58 fills the 60-byte data field together with the two-byte count word.
    for (std::size_t page : {1u, 7u, 58u}) {
        p.page_size = page;
        HidRig rig(p);
        auto [d, rsp] = rig.proto->description();
        ASSERT_TRUE(d) << page;
        EXPECT_EQ(d->to_value(), one.to_value()) << page;
        // After a successful read the response holds the joined record with the count words taken
        // out. After a failed one it keeps them, as PageWithoutProgressFails shows.
        EXPECT_EQ(rsp.data, vornsim::description_answer(p)) << page;
        const std::size_t total = vornsim::description_answer(p).size();
        // Rounds up, so a partly filled last page counts as a request: 100 bytes in pages of 7
        // give (100 + 6) / 7 = 15. It also shows that no extra request is sent to find the end.
        EXPECT_EQ(rig.sensor->requestCount(), (total + page - 1) / page) << page;
    }
}

TEST(ProtocolOnSim, PageWithoutProgressFails) {
    vornsim::SensorProfile p;
    p.page_size = 20;
    HidRig rig(p);
    // The fields of a fault are its kind, the command it applies to, the sub-command (-1 where the
    // command has none), a value, and how many matching requests pass before it strikes.
    rig.commands->inject({CmdFaultKind::ZeroProgressPage, 4, -1, 0, 1});  // the second page
    auto [d, rsp] = rig.proto->description();
    EXPECT_FALSE(d);
    EXPECT_EQ(rsp.error_str(), "page: no data at offset 20");
    // An empty page ends the read at once. Asking again would repeat offset 20 without end.
    EXPECT_EQ(rig.sensor->requestCount(), 2u);
    // The raw answers, each with its count word.
    EXPECT_EQ(rsp.data.size(), 2u + 20u + 2u);
}

TEST(ProtocolOnSim, WireErrorOnTheSecondPage) {
    vornsim::SensorProfile p;
    p.page_size = 20;
    HidRig rig(p);
    // Over USB HID the adapter makes its own CRC byte, so a frame problem
    // shows as a wrong sequence number.
    rig.sensor->queueFault(vornsim::FaultKind::None);
    // Queued faults are used up one per request, so the None before this one lets the first page
    // through and the wrong sequence number falls on the second.
    rig.sensor->queueFault(vornsim::FaultKind::WrongSeq);
    auto [c, crsp] = rig.proto->capabilities_device_class(2);
    EXPECT_FALSE(c);
    ASSERT_TRUE(crsp.error);
    EXPECT_TRUE(crsp.error->count("seq"));
    // The first page whole (count word included), then the failing page's data.
    const Bytes answer = vornsim::device_class_answer(p);
    // Guards the index 22 used below: two bytes of count word and 20 bytes of the first page come
    // before it.
    ASSERT_GE(crsp.data.size(), 22u);
    // The count word tells how much of the record is left from the page's offset on, this page
    // included. Comparing its low byte alone works as long as the simulated answer is shorter than
    // 256 bytes.
    EXPECT_EQ(crsp.data[0], answer.size());
    EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + 20, crsp.data.begin() + 2));
    // The second page starts at offset 20, so its count is smaller by exactly that amount.
    EXPECT_EQ(crsp.data[22], answer.size() - 20);
}

TEST(ProtocolOnSim, Capabilities) {
    HidRig rig;
    auto [h, hrsp] = rig.proto->capabilities_hash();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->device_class, 0x1234);
    EXPECT_EQ(h->device_class_extension, 0x5678);
    auto [c, crsp] = rig.proto->capabilities_device_class(2);
    ASSERT_TRUE(c);
    const auto& r = std::get<vornlib::DeviceClass2>(*c);
    EXPECT_EQ(r.nb_of_channels, 2);
    EXPECT_EQ(r.channels.at(1).name, "Temperature");
    EXPECT_EQ(r.channels.at(2).display_accuracy.fmt, "0.1f");
    // The class number never reaches the sensor. It selects the decoder for the answer, and a
    // number without a decoder gives the raw bytes instead of an error.
    auto [u, ursp] = rig.proto->capabilities_device_class(3);
    ASSERT_TRUE(u);
    EXPECT_EQ(std::get<vornlib::DeviceClassUnknown>(*u).data,
              vornsim::device_class_answer(vornsim::SensorProfile{}));
    // The same request bytes for both classes.
    int first_pages = 0;
    // Matching the exact data picks out the opening request of each read, so further pages of the
    // same command do not disturb the count.
    for (const auto& q : rig.sensor->requests())
        if (q.cmd == 5 && q.data == Bytes{2, 1, 0, 0}) ++first_pages;
    EXPECT_EQ(first_pages, 2);
    auto [e, ersp] = rig.proto->capabilities_device_class_extension(1);
    ASSERT_TRUE(e);
    // Argument and type name differ in their numbers: extension 1 is decoded into DeviceClassExt2,
    // while 2 has no decoder and comes back as raw bytes.
    EXPECT_DOUBLE_EQ(std::get<vornlib::DeviceClassExt2>(*e).sample_rate, 10.0);
    auto [x, xrsp] = rig.proto->capabilities_device_class_extension(2);
    EXPECT_EQ(std::get<vornlib::DeviceClassExtUnknown>(*x).data.size(), 5u);
}

TEST(ProtocolOnSim, AnErrorStatusWithoutDataIsALayoutError) {
    HidRig rig;
    rig.commands->inject({CmdFaultKind::Status, 1, -1, 13});
    // An answer that arrives but does not fit the layout throws. An answer that is missing or
    // damaged on the wire is returned as an error in the response instead, as the next test shows,
    // so callers have to handle both ways.
    EXPECT_THROW(rig.proto->discover(), vornlib::LayoutError);
    rig.commands->inject({CmdFaultKind::DataLength, 1, -1, 1});
    EXPECT_THROW(rig.proto->discover(), vornlib::LayoutError);
}

TEST(ProtocolOnSim, NoAnswerAndCutShortReports) {
    HidRig rig;
    rig.sensor->queueFault(vornsim::FaultKind::NoAnswer);
    auto [d, rsp] = rig.proto->discover();
    EXPECT_FALSE(d);
    EXPECT_EQ(rsp.error_str(), "rx: no answer");
    // Two data bytes arrive although the length byte still announces the six of a full discover
    // answer. The mismatch is reported under its own key, "len".
    rig.sensor->queueFault({vornsim::FaultKind::Truncated, 2});
    auto [d2, rsp2] = rig.proto->discover();
    EXPECT_FALSE(d2);
    ASSERT_TRUE(rsp2.error);
    EXPECT_EQ(rsp2.error->at("len"), "length byte: 6, data bytes: 2");
    // The protocol is in step again afterwards.
    EXPECT_TRUE(rig.proto->discover().first);
}

TEST(ProtocolOnSim, MeasuringAfterAConversion) {
    vornsim::SensorProfile p;
    p.conversion_time_ms = 5;
    HidRig rig(p);
    // The rig normally records the requested pauses in rig.sleeps instead of waiting. With a null
    // function the protocol waits by itself, and the 20 ms asked for below cover the 5 ms
    // conversion.
    rig.proto->set_sleep_function(nullptr);  // really wait for the conversion
    auto [r, rsp] = rig.proto->read_current_data(true, 0.02);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->counter, 1);
    // Flags of 0 mean that the conversion was over when the values were read, so the wait was long
    // enough.
    EXPECT_EQ(r->flags, 0);
    EXPECT_EQ(r->values, (std::vector<double>{21.5, 45.0}));
    EXPECT_EQ(rig.commands->conversions_started(), 1);
    // Without trigger no conversion is started.
    auto [r2, rsp2] = rig.proto->read_current_data(false);
    ASSERT_TRUE(r2);
    EXPECT_EQ(rig.commands->conversions_started(), 1);
}

// A stop request ends the conversion wait, and the exchange with it: no
// ReadCurrentData follows the Trigger. A wait that the stop does not end
// fails the test within 10 s, not after its 60 s: the exchange runs beside
// the test, sharing the rig, so one that outlasts the bound uses nothing freed.
TEST(ProtocolOnSim, MeasuringStoppedDuringTheWaitReadsNothing) {
    // Test and thread share ownership of the rig. If an ASSERT leaves the test early, the thread
    // still holds the rig it is working on.
    auto rig = std::make_shared<HidRig>();
    rig->proto->set_sleep_function(nullptr);  // the protocol's own wait
    std::stop_source stop;
    // The promise is shared for the same reason. Its future does not block when destroyed, unlike
    // one from std::async, so a failing test can return while the thread is still waiting.
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::future<std::string> ended = outcome->get_future();
    // The thread is detached because a join would last as long as a wait that ignores the stop, up
    // to 60 s.
    std::thread([rig, token = stop.get_token(), outcome] {
        try {
            rig->proto->read_current_data(true, 60.0, token);
            outcome->set_value("read without a stop");
        } catch (const vornlib::MeasuringStopped&) {
            outcome->set_value("stopped");
        } catch (const std::exception& e) {
            // Any other exception is turned into text: one that left the thread function would end
            // the whole test program, while the text shows up in the comparison with "stopped".
            outcome->set_value(e.what());
        }
    }).detach();
    // The Trigger has gone out: the wait follows its answer.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling is bounded, so a Trigger that never goes out fails the assertion below instead of
    // hanging the test.
    while (rig->sensor->requestCount() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rig->sensor->requestCount(), 1u);
    // The stop may arrive just before the wait begins or in the middle of it. Both end in
    // MeasuringStopped, so the test does not depend on which comes first.
    stop.request_stop();
    // Has to come before get(), which would block without a limit. Once the result is there,
    // read_current_data has returned in the thread and the protocol can be used from here again.
    ASSERT_TRUE(ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        << "the stop did not end the conversion wait";
    EXPECT_EQ(ended.get(), "stopped");
    // Still one request: a read after the stop would be the second. Command 12 is the Trigger.
    ASSERT_EQ(rig->sensor->requestCount(), 1u);
    EXPECT_EQ(rig->sensor->requests()[0].cmd, 12);
    // The protocol is in step afterwards; without a stop it measures as ever.
    EXPECT_TRUE(rig->proto->read_current_data(false).first);
}

// With repeats set, a stop during the pause between two tries ends the
// measuring there: the refused Trigger is not sent again.
TEST(ProtocolOnSim, MeasuringStoppedDuringARetryPauseSendsNothingMore) {
    HidRig rig;
    rig.proto->set_sleep_function(nullptr);  // the protocol's own wait
    // One repeat after a pause of 2 seconds, which leaves the other thread time to ask for the
    // stop while the protocol is waiting.
    rig.proto->set_retry_obj(1, 2.0);
    // Replaces the simulated commands with a handler that refuses whatever it is asked with status
    // 13 and no data, so the first Trigger already leads into the retry pause.
    rig.sensor->setCommandHandler(
        std::make_shared<vornsim::FunctionHandler>([](const vornsim::Request&) {
            return std::optional<vornsim::Answer>({13, {}, {}, {}});
        }));
    std::stop_source stop;
    // Created after the rig and the stop source it refers to, so it is destroyed, and thereby
    // joined, before them when the test is left early.
    std::jthread stopper([&] {
        while (rig.sensor->requestCount() == 0) std::this_thread::yield();
        stop.request_stop();
    });
    try {
        // The conversion wait is 0 here, and the text checked below names the pause before try 2,
        // so the stop is known to have ended the retry pause and not a conversion wait.
        rig.proto->read_current_data(true, 0.0, stop.get_token());
        FAIL() << "not stopped";
    } catch (const vornlib::MeasuringStopped& e) {
        EXPECT_STREQ(e.what(),
                     "'VornProtocol.read_current_data' stopped during the pause before try 2");
    }
    stopper.join();
    ASSERT_EQ(rig.sensor->requestCount(), 1u);
    EXPECT_EQ(rig.sensor->requests()[0].cmd, 12);
}

TEST(ProtocolOnSim, MeasuringStoppedBeforeTheWaitDoesNotWait) {
    HidRig rig;
    std::stop_source stop;
    stop.request_stop();
    // The stop is checked after the Trigger and before the wait: even a token that is already
    // stopped lets the one request go out, but nothing sleeps and nothing is read.
    EXPECT_THROW(rig.proto->read_current_data(true, 0.5, stop.get_token()),
                 vornlib::MeasuringStopped);
    EXPECT_TRUE(rig.sleeps.empty()) << "the sleep function was not called";
    ASSERT_EQ(rig.sensor->requestCount(), 1u);
    EXPECT_EQ(rig.sensor->requests()[0].cmd, 12);
}

TEST(ProtocolOnSim, MeasuringOverTheI2cBridgeIsOneRequest) {
    vtest::I2cRig rig;
    auto [r, rsp] = rig.proto->read_current_data(true, 0.05);
    ASSERT_TRUE(r) << rsp.str();
    // The wait lies between writing the request and reading its answer. Over HID the same call
    // sends a Trigger (12) first and reads the values with a second request.
    EXPECT_EQ(rig.sleeps, std::vector<double>{0.05});
    ASSERT_EQ(rig.sensor->requestCount(), 1u);
    EXPECT_EQ(rig.sensor->requests()[0].cmd, 9);
    EXPECT_TRUE(rig.sensor->requests()[0].data.empty());
    EXPECT_EQ(rig.commands->conversions_started(), 1);
    // The answer is read in a transaction of its own, after the write.
    std::vector<std::string> ops;
    // Keeps the bus transfers in call order. Comparing rfind at position 0 with 0 tests for the
    // prefix, and the Init call is left out because it moves no data.
    for (const auto& c : rig.lib->calls())
        if (c.op.rfind("i2cMaster_", 0) == 0 && c.op != "i2cMaster_Init") ops.push_back(c.op);
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops.front(), "i2cMaster_Write");
    EXPECT_NE(ops[1], "i2cMaster_Write");
    // Other commands work over I2C too.
    EXPECT_TRUE(rig.proto->description().first);
}

// Over I2C the one request both starts the conversion and, read after the
// wait, brings that conversion's values.
TEST(ProtocolOnSim, MeasuringOverTheI2cBridgeBringsTheNewConversion) {
    vornsim::SensorProfile p;
    // The first channel rises by 1.0 per conversion, so its value tells which conversion it
    // belongs to: 21.5, 22.5, 23.5. With an answer taken before the wait, counter and value would
    // lag behind.
    p.channels[0].step = 1.0f;
    vtest::I2cRig rig(p);
    struct Step {
        int counter;
        double first_value;
    };
    for (const Step& s : {Step{1, 21.5}, Step{2, 22.5}, Step{3, 23.5}}) {
        auto [r, rsp] = rig.proto->read_current_data(true, 0.02);
        ASSERT_TRUE(r) << rsp.str();
        EXPECT_EQ(r->counter, s.counter);
        EXPECT_EQ(r->flags, 0);  // the conversion is over when the answer is read
        ASSERT_EQ(r->values.size(), 2u);
        // Exact comparison is fine here, as these values have an exact binary form.
        EXPECT_EQ(r->values[0], s.first_value);
    }
}

// The wake-up read: one plain read of one byte from the bus address, before
// every request when the protocol is made with wake-up, before a single
// request asked for it, and before the answer of a split measuring read.
TEST(ProtocolOnSim, WakeupReadsOverTheI2cBridge) {
    struct Case {
        const char* name;
        // The setting for the whole protocol, given to the rig. The second case leaves it off and
        // asks for the wake-up through the third argument of discover, for that request alone.
        bool wakeup;
        std::function<bool(VornProtocol&)> run;
        // The expected bus traffic in short form: "wake" for the one-byte read, "write" for the
        // request, "read" for the answer however many calls it takes.
        std::vector<std::string> ops;
    };
    // The measuring cases differ in the wait: 0.01 splits the exchange, and the sensor is woken
    // again before the answer is read. A wait of -1 leaves the exchange in one piece with a single
    // wake-up.
    const std::vector<Case> cases = {
        {"no wake-up",
         false,
         [](VornProtocol& p) { return p.discover().first.has_value(); },
         {"write", "read"}},
        {"discover forces it",
         false,
         [](VornProtocol& p) { return p.discover(false, true, true).first.has_value(); },
         {"wake", "write", "read"}},
        {"every request",
         true,
         [](VornProtocol& p) { return p.capabilities_hash().first.has_value(); },
         {"wake", "write", "read"}},
        {"split measuring read",
         true,
         [](VornProtocol& p) { return p.read_current_data(true, 0.01).first.has_value(); },
         {"wake", "write", "wake", "read"}},
        {"measuring without wait",
         true,
         [](VornProtocol& p) { return p.read_current_data(true, -1).first.has_value(); },
         {"wake", "write", "read"}},
        {"measuring, flag off",
         false,
         [](VornProtocol& p) { return p.read_current_data(false, 0.0).first.has_value(); },
         {"write", "read"}},
    };
    for (const auto& c : cases) {
        vtest::I2cRig rig(vornsim::default_sensor_profile(), c.wakeup);
        rig.sensor->setWakeupReads(true);
        // Drops the calls made while the rig was set up, which would otherwise be counted as part
        // of the exchange.
        rig.lib->clearCalls();
        EXPECT_TRUE(c.run(*rig.proto)) << c.name;
        std::vector<std::string> ops;
        for (const auto& call : rig.lib->calls()) {
            // The wake-up is recognised by its call: it uses the plain i2cMaster_Read, while
            // answers are fetched with i2cMaster_ReadEx.
            if (call.op == "i2cMaster_Read") {
                EXPECT_EQ(call.size, 1u) << c.name;
                EXPECT_EQ(call.addr, 1) << c.name;
                ops.push_back("wake");
            } else if (call.op == "i2cMaster_Write") {
                // Requests are not merged like reads are, so an unexpected second write shows up
                // as a further entry.
                ops.push_back("write");
            } else if (call.op == "i2cMaster_ReadEx" && (ops.empty() || ops.back() != "read")) {
                ops.push_back("read");
            }
        }
        EXPECT_EQ(ops, c.ops) << c.name;
    }
}

// A sensor that fails the wake-up read gets no request.
TEST(ProtocolOnSim, FailedWakeupSendsNothing) {
    vtest::I2cRig rig(vornsim::default_sensor_profile(), true);
    rig.sensor->setWakeupReads(false);  // a plain read with nothing pending: no acknowledge
    // A missing acknowledge throws before the request is written, so the caller gets no response
    // to look at, unlike a request that stays without an answer.
    EXPECT_THROW(rig.proto->discover(), vornlib::VornLibError);
    EXPECT_EQ(rig.sensor->requestCount(), 0u);
}

// Events that do not fit into one answer's data field come with the next
// answer, and the remaining count says so.
TEST(ProtocolOnSim, EventsBeyondOneFrameComeInTheNextAnswer) {
    vornsim::SensorProfile p;
    p.now_ts = 1000000;
    // The profile would allow all five events in one answer. The frame is the tighter limit: four
    // entries take 4 * 13 = 52 bytes, and a fifth would need 65.
    p.events_per_answer = 5;
    // I2C error details: 13 bytes per entry, four fit into 60 data bytes.
    for (std::uint32_t i = 0; i < 5; ++i)
        p.events.push_back({100 + i, 1, Bytes{12, 1, 0, 2, 0, 0, 0, 3}});
    HidRig rig(p);
    auto [ev, rsp] = rig.proto->read_status_events();
    ASSERT_TRUE(ev) << rsp.str();
    ASSERT_EQ(ev->events.size(), 5u);
    // The last event has stamp 100 + 4 = 104. It arrives with the second answer and is appended
    // behind the first four.
    EXPECT_EQ(std::get<vornlib::SensorStatus>(ev->events[4]).ts, 104u);
    EXPECT_EQ(std::get<vornlib::SensorStatus>(ev->events[4]).error2, 2u);
    EXPECT_EQ(rig.sensor->requestCount(), 2u);
}

TEST(ProtocolOnSim, ResetAndTrigger) {
    HidRig rig;
    auto [ok, rsp] = rig.proto->reset(123456);
    EXPECT_TRUE(ok);
    EXPECT_EQ(rig.commands->reset_count(), 1);
    EXPECT_EQ(rig.commands->last_reset_code(), 10);
    // The reset names the serial number it is meant for. The default sensor has 123456, so a reset
    // for 1 is reported as not done.
    EXPECT_FALSE(rig.proto->reset(1).first);
    EXPECT_TRUE(rig.proto->trigger().first);
    // The refused reset does not keep the following command from working.
    EXPECT_EQ(rig.commands->conversions_started(), 1);
}

// A sensor answers a command without answer data as addr, header, CRC: the
// HID adapter then hands the sensor's CRC byte on where a length byte would
// stand. Such answers are good answers, not cut-short ones.
TEST(ProtocolOnSim, AnswersWithoutDataAndWithoutLengthByte) {
    struct Case {
        const char* name;
        std::function<bool(VornProtocol&)> run;
    };
    // For measuring over HID, the one queued fault falls on the Trigger and the values' answer
    // after it is complete.
    const std::vector<Case> cases = {
        {"reset", [](VornProtocol& p) { return p.reset(123456).first; }},
        {"trigger", [](VornProtocol& p) { return p.trigger().first; }},
        {"trigger with cmd", [](VornProtocol& p) { return p.trigger(0).first; }},
        // The Trigger answer has no data; the values' answer has.
        {"measuring over HID",
         [](VornProtocol& p) { return p.read_current_data().first.has_value(); }},
    };
    for (const auto& c : cases) {
        HidRig rig;
        rig.sensor->queueFault(vornsim::FaultKind::NoLengthByte);
        vtest::LogCapture log;
        EXPECT_TRUE(c.run(*rig.proto)) << c.name << "\n" << log.all();
        // The result alone is not enough: an answer treated as damaged and then accepted would
        // still leave an error line in the log.
        EXPECT_FALSE(log.contains("ERROR:")) << c.name << "\n" << log.all();
    }
}

// --- status events ----------------------------------------------------------------

vornsim::SensorProfile with_events(int n, std::size_t per_answer) {
    vornsim::SensorProfile p;
    p.now_ts = 1000000;
    p.events_per_answer = per_answer;
    for (int i = 0; i < n; ++i)
        p.events.push_back({static_cast<std::uint32_t>(1000 + 10 * i),
                            static_cast<std::uint8_t>(i % 2 ? 2 : 1),
                            Bytes{static_cast<std::uint8_t>(i % 2 ? 1 : 3)}});
    return p;
}

TEST(ProtocolOnSim, StatusEventsOverSeveralAnswers) {
    HidRig rig(with_events(7, 3));
    auto [ev, rsp] = rig.proto->read_status_events();
    ASSERT_TRUE(ev);
    // Exactly seven: none is lost and none appears twice where one answer ends and the next
    // begins.
    ASSERT_EQ(ev->events.size(), 7u);
    EXPECT_EQ(std::get<vornlib::SensorStatus>(ev->events[0]).status,
              vornlib::VornDeviceSensorStatus::Ready);
    EXPECT_EQ(std::get<vornlib::SystemStatus>(ev->events[1]).status,
              vornlib::VornDeviceSystemStatus::PowerUp);
    const auto reqs = rig.sensor->requests();
    // Seven events at three per answer need three requests, and the read stops when nothing
    // remains.
    ASSERT_EQ(reqs.size(), 3u);
    // The second request asks from the stamp of the third event on.
    EXPECT_EQ(reqs[1].data, (Bytes{2, 0xFC, 0x03, 0, 0}));  // 1020
}

TEST(ProtocolOnSim, StatusEventReadsEnd) {
    {
        // Events are said to remain but none are delivered. There is no newer stamp to go on from,
        // so the read gives up after this one answer.
        HidRig rig(with_events(7, 3));
        rig.commands->inject({CmdFaultKind::EventsWithoutEntries, 3, -1, 2});
        auto [ev, rsp] = rig.proto->read_status_events();
        EXPECT_FALSE(ev);
        EXPECT_EQ(rsp.error_str(), "events: 2 events remaining, but none delivered");
        EXPECT_EQ(rig.sensor->requestCount(), 1u);
    }
    {
        HidRig rig(with_events(7, 3));
        // The first answer is left intact and brings stamps 1000 to 1020. The empty one after it
        // brings nothing newer, so the message names 1020 as the last stamp reached.
        rig.commands->inject({CmdFaultKind::EventsWithoutEntries, 3, -1, 1, 1});
        auto [ev, rsp] = rig.proto->read_status_events();
        EXPECT_FALSE(ev);
        EXPECT_EQ(rsp.error_str(), "events: no new events after stamp 1020");
        EXPECT_EQ(rig.sensor->requestCount(), 2u);
    }
    {
        // At one event per answer 300 requests would be needed. The limit of 256 answers ends the
        // read as a failure, although each answer by itself was good.
        HidRig rig(with_events(300, 1));
        auto [ev, rsp] = rig.proto->read_status_events();
        EXPECT_FALSE(ev);
        EXPECT_EQ(rsp.error_str(), "events: still events remaining after 256 answers");
        EXPECT_EQ(rig.sensor->requestCount(), 256u);
    }
    {
        HidRig rig(with_events(2, 3));
        rig.sensor->queueFault(vornsim::FaultKind::WrongSeq);
        auto [ev, rsp] = rig.proto->read_status_events();
        EXPECT_FALSE(ev);
        EXPECT_TRUE(rsp.error->count("seq"));
    }
}

// --- configuration reads -----------------------------------------------------------

TEST(ConfigOnSim, EmptyRecordOfTheStoredIdentification) {
    HidRig rig;
    auto r = rig.proto->read_user_config(Bytes{});
    // The result holds either a password refusal or the record. This has to be ruled out first,
    // because std::get throws when the other alternative is held.
    ASSERT_FALSE(vornlib::password_refused(r));
    const auto& rec = std::get<std::shared_ptr<vornlib::DeviceConfig>>(r);
    EXPECT_EQ(rec->identification(), vornlib::DeviceConfigId::UserConfig_2);
    // Nothing is stored, so no data piece is requested between start and end, and a blank record
    // of the stored type comes back.
    EXPECT_EQ(transfer_steps(*rig.sensor, kUserConfig), (std::vector<int>{4, 6}));
}

TEST(ConfigOnSim, ReadsTheStoredRecordInPieces) {
    vornsim::SensorProfile p;
    p.user_config = packed_user_config("sensor A", kHash);
    p.password_hash = kHash;
    HidRig rig(p);
    auto r = rig.proto->read_user_config(kHash);
    ASSERT_FALSE(vornlib::password_refused(r));
    auto rec = std::dynamic_pointer_cast<vornlib::DeviceUserConfig_2>(std::get<0>(r));
    // The cast gives null when the record is of another type, so this guards the accesses below.
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->name, "sensor A");
    // Packing the decoded record gives the stored bytes again, so no field was lost or changed on
    // the way, the ones not checked by name included.
    EXPECT_EQ(rec->pack(), p.user_config);
    // A piece carries up to 59 record bytes, and the division rounds up: 200 bytes would take (200
    // + 58) / 59 = 4 pieces.
    const std::size_t pieces = (p.user_config.size() + 58) / 59;
    std::vector<int> steps{4};
    for (std::size_t i = 0; i < pieces; ++i) steps.push_back(5);
    steps.push_back(6);
    EXPECT_EQ(transfer_steps(*rig.sensor, kUserConfig), steps);
}

TEST(ConfigOnSim, RefusedPassword) {
    vtest::LogCapture log;
    vornsim::SensorProfile p;
    p.password_hash = kHash;
    HidRig rig(p);
    auto r = rig.proto->read_user_config(kOtherHash);
    EXPECT_TRUE(vornlib::password_refused(r));
    // The refusal comes with the answer to the start, and no end request follows it. It is logged
    // as information, not as an error.
    EXPECT_EQ(rig.sensor->requestCount(), 1u);
    EXPECT_TRUE(log.contains("INFO:read_user_config: wrong password"));
}

// Exceptions other than VornLibError pass through and fail the test. If nothing is thrown, the
// returned text matches none of the expected messages.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const vornlib::VornLibError& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(ConfigOnSim, ReadFailuresTable) {
    struct Case {
        const char* name;
        std::function<void(HidRig&)> arrange;
        bool calibration;
        // The start of the expected message. The sequence case stops at an opening quote because
        // the received value behind it is not fixed.
        std::string message;
    };
    // "Unexpected response" stands for a good answer whose transfer status does not fit the step.
    // "Error from" stands for an answer that is missing, damaged, too short or not Ok. Both name
    // the step that failed.
    const std::vector<Case> cases = {
        {"start status 4",
         [](HidRig& r) {
             r.commands->inject({CmdFaultKind::TransferStatus, 17, 4, 4});
         },
         false, "unexpected response from 'read_user_config_start': 4"},
        {"no answer to the start",
         [](HidRig& r) {
             r.commands->inject({CmdFaultKind::NoAnswer, 17, 4});
         },
         false, "error from 'read_user_config_start': rx: no answer"},
        {"short start answer",
         [](HidRig& r) {
             r.commands->inject({CmdFaultKind::DataLength, 17, 4, -1});
         },
         false, "error from 'read_user_config_start': answer too short (4 data bytes)"},
        {"Ok piece without bytes",
         [](HidRig& r) {
             r.commands->inject({CmdFaultKind::EmptyReadData, 17, 5});
         },
         false, "error from 'read_user_config_data': piece: no record bytes at offset 0"},
        {"piece refused",
         [](HidRig& r) {
             r.commands->inject({CmdFaultKind::TransferStatus, 17, 5, 8, 1});
         },
         false, "unexpected response from 'read_user_config_data': 8"},
        {"end status 8",
         [](HidRig& r) {
             r.commands->inject({CmdFaultKind::TransferStatus, 17, 6, 8});
         },
         false, "unexpected response from 'read_user_config_end': 8"},
        {"calibration start 5",
         [](HidRig& r) {
             r.commands->inject({CmdFaultKind::TransferStatus, 18, 4, 5});
         },
         true, "unexpected response from 'read_calibration_config_start': 5"},
        {"calibration start wrong sequence",
         [](HidRig& r) { r.sensor->queueFault(vornsim::FaultKind::WrongSeq); }, true,
         "error from 'read_calibration_config_start': seq: received: '"},
        {"calibration end no answer",
         [](HidRig& r) {
             r.commands->inject({CmdFaultKind::NoAnswer, 18, 6});
         },
         true, "error from 'read_calibration_config_end': rx: no answer"},
        // Not ok, but no error name and no error map: the text names the status.
        {"calibration end Not_Ready",
         [](HidRig& r) {
             r.commands->inject({CmdFaultKind::Status, 18, 6, 5});
         },
         true, "error from 'read_calibration_config_end': status 5 (Not_Ready)"},
        {"calibration data with the more-data bit",
         [](HidRig& r) {
             r.commands->inject({CmdFaultKind::Status, 18, 5, 16});
         },
         true, "error from 'read_calibration_config_data': status 16 (MoreDataAvailable)"},
    };
    for (const auto& c : cases) {
        // Both records are stored, so a case reaches the step where its fault sits. "Piece
        // refused" lets one piece pass and therefore needs a user record of at least two.
        vornsim::SensorProfile p;
        p.user_config = packed_user_config();
        vornlib::DeviceCalibrationConfig_1 cal;
        p.calibration_config = cal.pack();
        HidRig rig(p);
        c.arrange(rig);
        const std::string msg = error_of([&] {
            if (c.calibration)
                rig.proto->read_calibration_config();
            else
                rig.proto->read_user_config();
        });
        EXPECT_EQ(msg.substr(0, c.message.size()), c.message) << c.name << ": " << msg;
    }
}

TEST(ConfigOnSim, EndAnswerWithAWireErrorStillGivesTheRecord) {
    vornsim::SensorProfile p;
    p.user_config = packed_user_config();
    HidRig rig(p);
    const std::size_t pieces = (p.user_config.size() + 58) / 59;
    // One None for the start and one for each data piece, so the wrong sequence number falls on
    // the end request. By then the whole record has been received, and the failed end does not
    // take it away.
    for (std::size_t i = 0; i < 1 + pieces; ++i) rig.sensor->queueFault(vornsim::FaultKind::None);
    rig.sensor->queueFault(vornsim::FaultKind::WrongSeq);
    auto r = rig.proto->read_user_config();
    EXPECT_FALSE(vornlib::password_refused(r));
}

TEST(ConfigOnSim, DamagedRecordRaisesCrcErrorWithoutReadEnd) {
    vornsim::SensorProfile p;
    p.user_config = packed_user_config();
    // Inverts one stored byte, so the record no longer fits its checksum. The pieces themselves
    // arrive without fault and the error shows when the record is checked as a whole.
    p.user_config[10] ^= 0xFF;
    HidRig rig(p);
    EXPECT_THROW(rig.proto->read_user_config(), vornlib::CrcError);
    const auto steps = transfer_steps(*rig.sensor, kUserConfig);
    // The exception leaves the read before the end step, so the sensor never sees sub-command 6.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 6), 0);
}

// --- configuration writes ---------------------------------------------------------

TEST(ConfigOnSim, WriteRoundTripWithPasswords) {
    vornsim::SensorProfile p;
    p.password_hash = kHash;
    p.write_end_not_ready = 2;
    HidRig rig(p);
    vornlib::DeviceUserConfig_2 rec;
    rec.name = "written";
    rec.description = std::string(250, 'w');
    const Bytes packed = rec.pack();
    // The first hash opens the write, the second becomes the sensor's new password.
    EXPECT_EQ(rig.proto->write_user_config(rec, kHash, kOtherHash), WriteResult::Written);
    EXPECT_EQ(rig.commands->user_config(), packed);
    EXPECT_EQ(rig.commands->password_hash(), kOtherHash);
    const auto steps = transfer_steps(*rig.sensor, kUserConfig);
    // A write chunk carries up to 57 record bytes, two fewer than a read piece, again rounded up:
    // 300 bytes would take (300 + 56) / 57 = 6 chunks.
    const std::size_t chunks = (packed.size() + 56) / 57;
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 2), static_cast<long>(chunks));
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 3), 3);  // Not_Ready twice, then Ok
    // One pause of 0.1 s for each end request, the successful third one included.
    EXPECT_EQ(rig.sleeps, (std::vector<double>{0.1, 0.1, 0.1}));
    // Read back under the new password.
    auto r = rig.proto->read_user_config(kOtherHash);
    ASSERT_FALSE(vornlib::password_refused(r));
    auto back = std::dynamic_pointer_cast<vornlib::DeviceUserConfig_2>(std::get<0>(r));
    EXPECT_EQ(back->name, "written");
}

TEST(ConfigOnSim, WriteWithTheWrongPasswordSendsNothingMore) {
    vtest::LogCapture log;
    vornsim::SensorProfile p;
    p.password_hash = kHash;
    HidRig rig(p);
    vornlib::DeviceCalibrationConfig_1 cal;
    EXPECT_EQ(rig.proto->write_calibration_config(cal, kOtherHash), WriteResult::WrongPassword);
    // The start is refused, so neither record data nor an end request follows. The caller gets
    // WrongPassword and can tell it from Failed.
    EXPECT_EQ(transfer_steps(*rig.sensor, kCalibrationConfig), std::vector<int>{1});
    EXPECT_TRUE(log.contains("INFO:write_calibration_config: wrong password"));
}

TEST(ConfigOnSim, RefusedMiddleChunkFailsTheWrite) {
    vornsim::SensorProfile p;
    const Bytes before = packed_user_config("before");
    p.user_config = before;
    HidRig rig(p);
    vornlib::DeviceUserConfig_2 rec;
    rec.description = std::string(200, 'z');
    // More than 171 bytes means at least four chunks, so the second one is really in the middle
    // and chunks after it would be noticed.
    ASSERT_GT(rec.pack().size(), 3 * 57u);
    rig.commands->inject(
        {CmdFaultKind::TransferStatus, 17, 2, 7, 1});  // the second chunk: Crc_Error
    EXPECT_EQ(rig.proto->write_user_config(rec), WriteResult::Failed);
    // The write stops at the refused chunk. Without an end request the sensor does not take over
    // the new record and keeps the old one.
    EXPECT_EQ(transfer_steps(*rig.sensor, kUserConfig), (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(rig.commands->user_config(), before);
}

TEST(ConfigOnSim, WriteEndOutcomes) {
    struct Case {
        const char* name;
        // How many end requests the sensor answers with Not_Ready before it accepts.
        unsigned not_ready;
        std::optional<CmdFault> fault;
        WriteResult result;
        std::size_t end_requests;
        const char* log;
    };
    // Not_Ready is the one status here that leads to another try, and ten tries are the limit. Any
    // other failure ends the write after a single end request.
    const std::vector<Case> cases = {
        {"ten times not ready", 10, std::nullopt, WriteResult::Failed, 10,
         "ERROR:write_x_config_end: timeout while waiting on success response"},
        {"ok later", 0, CmdFault{CmdFaultKind::TransferStatus, 17, 3, 2}, WriteResult::Failed, 1,
         "ERROR:write_x_config_end: unexpected response: 2"},
        {"crc error", 0, CmdFault{CmdFaultKind::TransferStatus, 17, 3, 7}, WriteResult::Failed, 1,
         "ERROR:write_x_config_end: error: 7"},
        {"no answer", 0, CmdFault{CmdFaultKind::NoAnswer, 17, 3}, WriteResult::Failed, 1,
         "receive error"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so a message from an earlier case cannot satisfy this one.
        vtest::LogCapture log;
        vornsim::SensorProfile p;
        p.write_end_not_ready = c.not_ready;
        HidRig rig(p);
        if (c.fault) rig.commands->inject(*c.fault);
        vornlib::DeviceUserConfig_2 rec;
        EXPECT_EQ(rig.proto->write_user_config(rec), c.result) << c.name;
        const auto steps = transfer_steps(*rig.sensor, kUserConfig);
        EXPECT_EQ(static_cast<std::size_t>(std::count(steps.begin(), steps.end(), 3)),
                  c.end_requests)
            << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.all();
    }
}

// The steps are called one by one because write_user_config takes a record object and packs it
// itself, which would give a correct trailer again.
TEST(ConfigOnSim, SensorRefusesARecordWithABadTrailer) {
    HidRig rig;
    Bytes bad = packed_user_config();
    bad.back() ^= 1;
    // The length announced is that of the damaged record. Flipping a bit does not change the size,
    // so the checksum is the one thing wrong.
    auto [s, srsp] = rig.proto->write_user_config_start(2, static_cast<int>(bad.size()));
    ASSERT_TRUE(s);
    auto [d, drsp] = rig.proto->write_user_config_data(bad);
    ASSERT_TRUE(d);
    // The data is accepted as it comes. The checksum is judged at the end, when the record is
    // complete, and a refusal there leaves nothing stored.
    EXPECT_EQ(d->status, 1);
    auto [e, ersp] = rig.proto->write_user_config_end();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 7);  // Crc_Error
    EXPECT_TRUE(rig.commands->user_config().empty());
}

}  // namespace

namespace {

TEST(ProtocolOnSim, ViewerReportFormIsServedToo) {
    // The viewer's transport sends "00 addr header [L data]" without a CRC byte.
    auto sensor = std::make_shared<vornsim::SimSensor>();
    sensor->setCommandHandler(std::make_shared<vornsim::SimCommands>());
    // Header 0x41 is 0x40 for sequence 1 plus command 1, discover. The command has no data here,
    // so the length byte is left out as well.
    const Bytes report{0x00, 0x01, 0x41};
    const auto answers = sensor->hidOutputReport(report);
    ASSERT_EQ(answers.size(), 1u);
    const Bytes& r = answers[0];
    // A report has a fixed size whatever the answer's length, so the checks below stop after the
    // three leading bytes and the six data bytes.
    ASSERT_EQ(r.size(), vornsim::kHidReportSize);
    EXPECT_EQ(r[0], 0x01);         // address
    EXPECT_EQ(r[1], 0x40 | 0x20);  // Ok, data bit, sequence 1
    EXPECT_EQ(r[2], 6);            // length byte
    // Protocol version 2, the serial number with its low byte first (0x0001E240 = 123456), and
    // device class 2.
    EXPECT_EQ(Bytes(r.begin() + 3, r.begin() + 9), (Bytes{2, 0x40, 0xE2, 0x01, 0x00, 2}));
}

TEST(ProtocolOnSim, UsbStringsOfTheProfile) {
    EXPECT_EQ(vornsim::usb_serial_string(vornsim::default_sensor_profile()), "123456");
    EXPECT_EQ(vornsim::usb_product_string(vornsim::default_sensor_profile()), "Tw4");
    // Searches for a part of the text, so the rest of the bootloader's product string may change.
    EXPECT_NE(vornsim::usb_product_string(vornsim::bootloader_profile()).find("bootloader"),
              std::string::npos);
}

}  // namespace
