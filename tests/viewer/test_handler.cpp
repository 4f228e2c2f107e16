// The device handler, the device map and the device JSON: identification,
// registration, the read cycle, the hand-on of readings, removal.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "tests/viewer/fake_bus.h"
#include "tests/viewer/viewer_fixture.h"
#include "viewer/vornviewer.h"

using namespace vornviewer;
using namespace std::chrono_literals;
using viewertest::waitFor;
using Steady = std::chrono::steady_clock;

namespace {

// Each pair of rows stands on both sides of a bound. 1000, 4000 and 9000 ms still get the shorter
// period, while 60000 ms already gets the longer one: 59999 ms gives 60 s and 60000 ms gives 120
// s. From there the result is the whole minutes plus one, so 131070 ms, a little over two minutes,
// gives 180 s.
TEST(RoundTime, PeriodTable) {
    struct C {
        std::chrono::milliseconds s;
        std::chrono::seconds period;
    } cases[] = {{0ms, 1s},     {1000ms, 1s},  {1001ms, 5s},   {4000ms, 5s},    {4001ms, 10s},
                 {9000ms, 10s}, {9001ms, 60s}, {59999ms, 60s}, {60000ms, 120s}, {131070ms, 180s}};
    for (auto c : cases) EXPECT_EQ(roundTime(c.s), c.period) << c.s.count();
}

// The rows fit one rule: take the conversion time plus the larger of the pause and 40 ms, and
// round that as roundTime does. 960 + 40 = 1000 ms stays at 1 s and 961 + 40 = 1001 ms goes to 5
// s, but 500 + 500 = 1000 ms stays at 1 s because the pause already gives the room.
TEST(ReadPeriod, LeavesRoomForTheReadingsTwoExchanges) {
    struct C {
        std::chrono::milliseconds conversion, pause;
        std::chrono::seconds period;
    } cases[] = {
        {20ms, 100ms, 1s},  {960ms, 0ms, 1s},     {961ms, 0ms, 5s},   {979ms, 0ms, 5s},
        {990ms, 0ms, 5s},   {500ms, 500ms, 1s},   {900ms, 101ms, 5s}, {3960ms, 0ms, 5s},
        {3961ms, 0ms, 10s}, {1500ms, 1000ms, 5s}, {0ms, 0ms, 1s},     {8961ms, 0ms, 60s},
    };
    for (auto c : cases)
        EXPECT_EQ(readPeriod(c.conversion, c.pause), c.period)
            << c.conversion.count() << " + " << c.pause.count();
}

/// Records every publishing call.
class RecordingPublishing final : public Publishing {
  public:
    // Holds a plain pointer to its recorder, so the recorder has to outlive every stream it made.
    // Readings of all devices end up in the one list `sent`, without a mark of which device they
    // came from.
    struct Stream final : DeviceStream {
        explicit Stream(RecordingPublishing* p) : p(p) {}
        void SendData(TimePoint, const std::vector<float>& v) override {
            std::lock_guard<std::mutex> g(p->mu);
            p->sent.push_back(v);
        }
        void Close() override { ++p->closed; }
        RecordingPublishing* p;
    };
    // Ignores the device and only counts, so a test can tell that one registered sensor opened one
    // stream.
    std::unique_ptr<DeviceStream> CreateEventsStream(std::shared_ptr<const VornDevice>) override {
        ++streams;
        return std::make_unique<Stream>(this);
    }
    void PublishMqttDevice(const VornDevice& d) override {
        std::lock_guard<std::mutex> g(mu);
        mqtt.push_back("device " + std::to_string(d.Serial));
    }
    // The channel's name is looked up by the index as it was passed in. A wrong index base
    // therefore shows up as a wrong name in `mqtt`.
    void PublishMqttValue(const VornDevice& d, std::uint8_t i, const std::string& text,
                          TimePoint) override {
        std::lock_guard<std::mutex> g(mu);
        mqtt.push_back(d.ChName(i) + "=" + text);
    }
    // False unless a test sets it, and the handler is expected to leave PublishRtData alone as
    // long as it is.
    bool HasSubscriber() override { return subscriber; }
    void PublishRtData(std::uint32_t serial, const std::vector<float>& v, TimePoint) override {
        std::lock_guard<std::mutex> g(mu);
        rt.emplace_back(serial, v);
    }
    // The map comes in already locked, hence MarshalJSONLocked and not MarshalJSON. A failed
    // encoding is recorded as a text of its own, so that it spoils a comparison instead of
    // throwing inside the caller.
    void PublishDevices(const DeviceMap& locked) override {
        std::lock_guard<std::mutex> g(mu);
        devices.push_back(locked.MarshalJSONLocked().value_or("<fail>"));
    }

    // Guards the four lists below, which handlers fill while the test's thread looks at them. The
    // counters and the flag are atomic and are read without it.
    std::mutex mu;
    std::atomic<int> streams{0}, closed{0};
    std::atomic<bool> subscriber{false};
    std::vector<std::vector<float>> sent;
    std::vector<std::string> mqtt;
    std::vector<std::pair<std::uint32_t, std::vector<float>>> rt;
    std::vector<std::string> devices;

    // Takes the lock itself, and the mutex is not recursive: a test that already holds `mu` must
    // read the lists directly.
    std::size_t count(std::vector<std::string>& v) {
        std::lock_guard<std::mutex> g(mu);
        return v.size();
    }
    // Returns a copy, which stays valid when a handler appends after the lock is released. Nothing
    // recorded yet gives an empty string.
    std::string last(std::vector<std::string>& v) {
        std::lock_guard<std::mutex> g(mu);
        return v.empty() ? "" : v.back();
    }
};

// Puts a new simulated bus into `bus` on each call. Two calls with the same profile thus give two
// separate devices with the same serial, which the map test needs.
std::shared_ptr<const VornDevice> identified(vornsim::SensorProfile p,
                                             std::shared_ptr<viewertest::SimBus>& bus) {
    bus = std::make_shared<viewertest::SimBus>(std::move(p));
    return VornDevice::CreateVornDevice(zezuver::Zezuver::CreateZezuver(bus));
}

TEST(DeviceJson, FieldsAndChannelsFromOne) {
    auto p = vornsim::default_sensor_profile();
    p.serial = 42;
    p.sensor_name = "A<&>";
    p.channels.clear();
    // Eleven channels bring two-digit keys into the object, which is sorted as text: "1", "10",
    // "11", "2". Numbering starts from one, so the channel named ch0 has Nb 1 and ch9 has Nb 10.
    for (int i = 0; i < 11; ++i)
        p.channels.push_back({"s", "ch" + std::to_string(i), "u", 0x13, 0, 0});
    std::shared_ptr<viewertest::SimBus> bus;
    auto vd = identified(p, bus);
    ASSERT_TRUE(vd);
    device d(vd);
    auto j = d.MarshalJSON();
    ASSERT_TRUE(j);
    // rfind with position 0 can match only at the start, so a result of 0 means that the JSON
    // begins with this text.
    EXPECT_EQ(
        j->rfind(
            R"x({"Serial":42,"Name":"A\u003c\u0026\u003e","SwVers":"v0.11 (Tw4 sensor)","Channels":{)x"
            R"("1":{"Nb":1,"Name":"ch0","Unit":"u","Fmt":"%0.3e"},"10":{"Nb":10,"Name":"ch9",)",
            0),
        0u)
        << *j;
    EXPECT_NE(
        j->find(
            R"("11":{"Nb":11,"Name":"ch10","Unit":"u","Fmt":"%0.3e"},"2":{"Nb":2,"Name":"ch1")"),
        std::string::npos);
    // 23 is the length of the expected tail; its first brace closes "Channels" and its last one
    // the device.
    EXPECT_EQ(j->substr(j->size() - 23), R"x(},"Address":"sim/bus0"})x");

    // A sensor without channels must still give an empty object, neither null nor a missing key.
    p.channels.clear();
    auto none = identified(p, bus);
    ASSERT_TRUE(none);
    EXPECT_NE(device(none).MarshalJSON()->find(R"x("Channels":{},"Address")x"), std::string::npos);
}

TEST(DeviceMapTest, AddOnlyFreeSerialsRemoveOnlyOwnEntry) {
    auto pub = std::make_shared<RecordingPublishing>();
    // The publishing target is shared by the whole process, so the former one is kept and put back
    // at the end of the test.
    auto old = setPublishing(pub);
    DeviceMap m;
    std::shared_ptr<viewertest::SimBus> b1, b2, b3;
    auto p = vornsim::default_sensor_profile();
    auto d1 = std::make_shared<const device>(identified(p, b1));
    auto d2 = std::make_shared<const device>(identified(p, b2));  // same serial
    p.serial = 7;
    auto d3 = std::make_shared<const device>(identified(p, b3));

    EXPECT_TRUE(m.AddDevice(d1));
    EXPECT_FALSE(m.AddDevice(d2));
    EXPECT_TRUE(m.AddDevice(d3));
    EXPECT_EQ(pub->count(pub->devices), 2u);  // nothing published for the refused one
    auto j = m.MarshalJSON();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->rfind(R"({"123456":{"Serial":123456,)", 0), 0u);  // "123456" < "7" as text
    EXPECT_NE(j->find(R"(},"7":{"Serial":7,)"), std::string::npos);
    // What AddDevice published from inside the lock must equal what MarshalJSON gives from outside
    // it.
    EXPECT_EQ(pub->last(pub->devices), *j);

    EXPECT_FALSE(m.RemoveDevice(d2));  // not its entry: the first sensor stays
    EXPECT_EQ(m.size(), 2u);
    EXPECT_TRUE(m.RemoveDevice(d1));
    EXPECT_TRUE(m.AddDevice(d2));  // the serial is free again
    EXPECT_TRUE(m.RemoveDevice(d2));
    EXPECT_TRUE(m.RemoveDevice(d3));
    EXPECT_EQ(*m.MarshalJSON(), "{}");
    // Removing the last device is published as well, as an empty object, so that a page showing
    // the list can clear it.
    EXPECT_EQ(pub->last(pub->devices), "{}");
    setPublishing(old);
}

class Handler : public viewertest::ViewerTest {
  protected:
    // The recorder is in place before a handler can start. The listener is only created here; each
    // test starts it itself, so that sensors can be attached and faults queued before the first
    // request goes out.
    void SetUp() override {
        ViewerTest::SetUp();
        pub = std::make_shared<RecordingPublishing>();
        oldPub_ = setPublishing(pub);
        listener = usb::Listener::CreateListener(vornhid::kVendorId, vornhid::kProductId);
    }
    // The listener stops first so that no new handler begins during the teardown. Settings and
    // publishing are shared by the process and are put back last, since a handler that is still
    // finishing may use them.
    void TearDown() override {
        listener->Stop();
        ViewerTest::TearDown();
        setHandlerSettings({});
        setPublishing(oldPub_);
    }
    // Waits for the handlers to end and then for the transports to close. The results are dropped,
    // so running out of time here does not fail a test by itself.
    void settle() override {
        waitFor([] { return runningHandlers() == 0; });
        waitFor([&] { return listener->openCount() == 0; });
    }
    static vornsim::SensorProfile profile(std::uint32_t serial) {
        auto p = vornsim::default_sensor_profile();
        p.serial = serial;
        return p;
    }
    /// A sensor whose every answer comes `delay` after its request; the
    /// moments the requests came, by command, go to `seen`.
    struct Slow {
        // The mutex and the list are shared pointers because the sensor's command handler keeps
        // its own references to them, while this struct is returned and copied by value.
        Attached a;
        std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
        std::shared_ptr<std::vector<std::pair<int, Steady::time_point>>> seen =
            std::make_shared<std::vector<std::pair<int, Steady::time_point>>>();
        // Copies under the lock, so that a test can walk through the requests while the sensor
        // goes on adding to them.
        std::vector<std::pair<int, Steady::time_point>> requests() const {
            std::lock_guard<std::mutex> g(*mu);
            return *seen;
        }
        int count(int cmd) const {
            int n = 0;
            for (auto& r : requests()) n += r.first == cmd;
            return n;
        }
    };
    Slow attachSlow(vornsim::SensorProfile p, std::chrono::milliseconds delay) {
        Slow s;
        s.a = attach(p);
        // Puts a wrapper around the sensor's own command handler: the answers stay the same and
        // injected faults still work, they only come later.
        s.a.sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
            [cmds = s.a.commands, mu = s.mu, seen = s.seen, delay](const vornsim::Request& r) {
                {
                    // The moment is taken before the delay, so the list holds when a request came
                    // and not when it was answered. The inner block releases the lock before the
                    // sleep; otherwise requests() would wait for the whole delay.
                    std::lock_guard<std::mutex> g(*mu);
                    seen->emplace_back(r.cmd, Steady::now());
                }
                std::this_thread::sleep_for(delay);
                return cmds->handle(r);
            }));
        return s;
    }
    std::shared_ptr<RecordingPublishing> pub;
    std::shared_ptr<usb::Listener> listener;

  private:
    std::shared_ptr<Publishing> oldPub_;
};

TEST_F(Handler, ReadsPrintsPublishesAndUnregisters) {
    // Turns on the MQTT values; the next test leaves the settings alone and expects none.
    setHandlerSettings({true});
    pub->subscriber = true;
    auto s = attach(profile(123456));
    listener->Start(onNewDevice);
    // Two readings are waited for because the checks below want at least two entries in `sent` and
    // in `rt`.
    ASSERT_TRUE(waitFor([&] { return countOut("- Humidity:") >= 2; }));
    auto out = outLines();
    // "Name / serial (counter): " then one line per channel, the whole
    // reading in one write.
    auto head = std::find_if(out.begin(), out.end(),
                             [](auto& l) { return l.rfind("Tw4 / 123456 (", 0) == 0; });
    ASSERT_NE(head, out.end());
    const auto close = head->find("): \n");
    ASSERT_NE(close, std::string::npos) << *head;
    // The degree sign is written as its two UTF-8 bytes. The literal is split after \xB0 because
    // the C that follows is a hex digit and would otherwise be taken into the escape.
    EXPECT_EQ(head->substr(close),
              "): \n- Temperature: 21.50 \xC2\xB0"
              "C\n- Humidity: 45.0 %\n");
    EXPECT_EQ(deviceMap().size(), 1u);
    EXPECT_EQ(pub->streams, 1);
    {
        // The handler goes on reading during these checks, so the lock is held for the whole
        // block.
        std::lock_guard<std::mutex> g(pub->mu);
        ASSERT_GE(pub->sent.size(), 2u);
        EXPECT_EQ(pub->sent[0], (std::vector<float>{21.5f, 45.0f}));
        ASSERT_GE(pub->rt.size(), 2u);
        EXPECT_EQ(pub->rt[0].first, 123456u);
        ASSERT_GE(pub->mqtt.size(), 3u);
        // The device is announced once before its first values. The values carry the channel's
        // number format but not its unit.
        EXPECT_EQ(pub->mqtt[0], "device 123456");
        EXPECT_EQ(pub->mqtt[1], "Temperature=21.50");
        EXPECT_EQ(pub->mqtt[2], "Humidity=45.0");
        EXPECT_EQ(pub->devices.size(), 1u);
    }
    // One Trigger and one read per period; readings come at the period (1 s
    // for 20 ms + 100 ms), not faster.
    int conversions = s.commands->conversions_started();
    // At a period of 1 s, two or three conversions start within 2.5 s. The bounds of 1 and 4 allow
    // for a busy machine but still catch a handler that restarts as soon as the 120 ms of
    // conversion and pause are over, which would give about 20.
    std::this_thread::sleep_for(2500ms);
    int more = s.commands->conversions_started() - conversions;
    EXPECT_GE(more, 1);
    EXPECT_LE(more, 4);

    backend->remove(s.path);
    // Once the handler has ended, the map entry, the stream and the published list must all have
    // been dealt with, so none of the checks below needs to wait.
    ASSERT_TRUE(waitFor([] { return runningHandlers() == 0; }));
    EXPECT_EQ(deviceMap().size(), 0u);
    EXPECT_EQ(pub->closed, 1);
    EXPECT_EQ(pub->last(pub->devices), "{}");
    EXPECT_GE(countLog("[123456] bus disconnected"), 1);
    // This does not match the "bus disconnected" line, because the bracket must stand directly
    // before the word.
    EXPECT_GE(countLog("[123456] disconnected"), 1);
}

TEST_F(Handler, NoSubscriberNoRtDataNoMqttWithoutTheOption) {
    auto s = attach(profile(9));
    listener->Start(onNewDevice);
    ASSERT_TRUE(waitFor([&] { return countOut("- Humidity:") >= 1; }));
    std::lock_guard<std::mutex> g(pub->mu);
    EXPECT_TRUE(pub->rt.empty());
    EXPECT_TRUE(pub->mqtt.empty());
    // The data stream gets its readings without a subscriber and without the MQTT option.
    EXPECT_FALSE(pub->sent.empty());
}

TEST_F(Handler, SameSerialTwiceKeepsTheFirstEntryAndTakesOverWhenItGoes) {
    auto a = attach(profile(77));
    listener->Start(onNewDevice);
    ASSERT_TRUE(waitFor([&] { return deviceMap().size() == 1; }));
    // The entry is reached through withLock because handlers may change the map meanwhile. at()
    // would throw for a missing serial, but the wait above has seen the entry.
    auto firstPath = deviceMap().withLock(
        [](const DeviceMap& m) { return m.entriesLocked().at(77)->dev().Address(); });
    EXPECT_EQ(firstPath, a.path);
    auto b = attach(profile(77));
    // Both are read.
    ASSERT_TRUE(waitFor([&] { return runningHandlers() == 2 && countOut("Tw4 / 77 (") >= 3; }));
    EXPECT_EQ(deviceMap().size(), 1u);

    // Unplugging the second leaves the first's entry.
    backend->remove(b.path);
    ASSERT_TRUE(waitFor([] { return runningHandlers() == 1; }));
    EXPECT_EQ(deviceMap().size(), 1u);

    // Plug it in again, then unplug the first: the second takes the serial over.
    auto c = attach(profile(77));
    ASSERT_TRUE(waitFor([] { return runningHandlers() == 2; }));
    backend->remove(a.path);
    // The map's size is 1 before and after the change, so the address has to tell which sensor
    // holds the serial. find is used because there may be a moment between the two owners when the
    // serial is absent.
    ASSERT_TRUE(waitFor([&] {
        return deviceMap().withLock([&](const DeviceMap& m) {
            auto it = m.entriesLocked().find(77);
            return it != m.entriesLocked().end() && it->second->dev().Address() == c.path;
        });
    }));
}

TEST_F(Handler, UnidentifiedSensorKeepsItsTransportAndIsNotRetried) {
    auto p = profile(5);
    p.device_class = 3;  // a hub: no device record
    auto s = attach(p);
    listener->Start(onNewDevice);
    // The handler has ended although the transport is still open, and at least four requests show
    // that identification was really tried.
    ASSERT_TRUE(waitFor([&] {
        return listener->openCount() == 1 && runningHandlers() == 0 &&
               s.sensor->requestCount() >= 4;
    }));
    std::size_t requests = s.sensor->requestCount();
    std::this_thread::sleep_for(1200ms);
    // An unchanged request count after 1.2 s shows that nobody talks to the sensor any more, and
    // the single open shows that it was not closed and opened again.
    EXPECT_EQ(s.sensor->requestCount(), requests);
    EXPECT_EQ(backend->totalOpens(), 1);
    EXPECT_EQ(deviceMap().size(), 0u);
    EXPECT_TRUE(outLines().empty());
}

TEST_F(Handler, FailingTriggerAndReadOnlyLogAndTheOthersGoOn) {
    auto good = attach(profile(1));
    auto bad = attach(profile(2));
    listener->Start(onNewDevice);
    ASSERT_TRUE(waitFor([&] { return countOut("Tw4 / 2 (") >= 1 && countOut("Tw4 / 1 (") >= 1; }));
    // The bad one stops answering Trigger and then ReadCurrentData, then answers garbage.
    bad.commands->inject({vornsim::CmdFaultKind::NoAnswer, 12, -1, 0, 0});
    // A refused Trigger must be handled like an unanswered one. Each fault is used up by one
    // Trigger, so the wait below expects two failures.
    bad.commands->inject({vornsim::CmdFaultKind::Status, 12, -1, 5, 0});
    ASSERT_TRUE(waitFor([&] { return countLog("[2] trigger failed") >= 2; }));
    // A truncated answer may hit a Trigger or a read, whichever comes next, so both messages are
    // counted. Two failed Triggers are already in the sum, and 3 means that at least one truncated
    // answer was logged.
    for (int i = 0; i < 3; ++i) bad.sensor->queueFault(vornsim::FaultKind::Truncated, 1);
    ASSERT_TRUE(waitFor([&] {
        return countLog("reading current data failed") + countLog("[2] trigger failed") >= 3;
    }));
    int goodBefore = countOut("Tw4 / 1 (");
    // The sensor with serial 1 must go on printing while the other one fails.
    ASSERT_TRUE(waitFor([&] { return countOut("Tw4 / 1 (") >= goodBefore + 1; }));
    // The bad one recovers once the faults are used up.
    int badBefore = countOut("Tw4 / 2 (");
    ASSERT_TRUE(waitFor([&] { return countOut("Tw4 / 2 (") > badBefore; }, 8000ms));
    // Unplugged in the middle of a read: removed, the other stays.
    backend->remove(bad.path);
    ASSERT_TRUE(waitFor([] { return runningHandlers() == 1; }));
    EXPECT_EQ(deviceMap().size(), 1u);
}

TEST_F(Handler, FailedFirstTriggerMeansNoReadUntilATickTriggers) {
    auto p = profile(6);
    auto s = attach(p);
    // The first Trigger gets no answer.
    s.commands->inject({vornsim::CmdFaultKind::NoAnswer, 12, -1, 0, 0});
    listener->Start(onNewDevice);
    // The fault was queued before the listener started, so it is the handler's very first Trigger
    // that fails.
    ASSERT_TRUE(waitFor([&] { return countLog("[6] trigger failed") == 1; }));
    ASSERT_TRUE(waitFor([&] { return countOut("Tw4 / 6 (") >= 1; }));
    // No ReadCurrentData was sent before the second (successful) Trigger.
    auto reqs = s.sensor->requests();
    int triggers = 0;
    // Stops at the first read. By then the failed Trigger and the one from the next tick must both
    // have gone out; a read sent on the strength of the failed one would find the count at 1.
    for (const auto& r : reqs) {
        if (r.cmd == 12) ++triggers;
        if (r.cmd == 9) {
            EXPECT_EQ(triggers, 2);
            break;
        }
    }
}

TEST_F(Handler, ConversionCloseToThePeriodStillGetsRead) {
    auto p = profile(3);
    // 990 + 40 = 1030 ms no longer fits into 1 s, so the period is 5 s. Waiting at most 4 s also
    // shows that the first read follows the conversion and does not wait for a whole period.
    p.conversion_time_ms = 990;
    p.pause_time_ms = 0;
    attach(p);
    listener->Start(onNewDevice);
    // The period grows to 5 s so the read after the conversion fits in.
    ASSERT_TRUE(waitFor([&] { return countOut("Tw4 / 3 (") >= 1; }, 4000ms));
}

TEST_F(Handler, NonFiniteValueSkipsOnlyTheRtData) {
    // The RecordingPublishing receives the values as they are; the real hub
    // drops an unencodable message. Here: console and data service get NaN.
    pub->subscriber = true;
    auto p = profile(4);
    p.channels[0].value = std::numeric_limits<float>::quiet_NaN();
    attach(p);
    listener->Start(onNewDevice);
    ASSERT_TRUE(waitFor([&] { return countOut("- Temperature: NaN") >= 1; }));
    std::lock_guard<std::mutex> g(pub->mu);
    ASSERT_FALSE(pub->sent.empty());
    // NaN is not equal to itself, so EXPECT_EQ could not check this value.
    EXPECT_TRUE(std::isnan(pub->sent[0][0]));
}

TEST_F(Handler, ConversionNearlyFillingTheSecondIsReadWithSlowAnswers) {
    // Answers 5 ms after each request: at a 1 s period the next Trigger would
    // come before the read, and the sensor would never report a value.
    auto p = profile(979);
    // 979 + 40 = 1019 ms, and 1030 ms for the second sensor, so both run at 5 s. The second
    // reading comes after about 6 s, within the 9 s allowed below.
    p.conversion_time_ms = 979;
    p.pause_time_ms = 0;
    auto a = attachSlow(p, 5ms);
    p = profile(990);
    p.conversion_time_ms = 990;
    p.pause_time_ms = 0;
    auto b = attachSlow(p, 5ms);
    listener->Start(onNewDevice);
    ASSERT_TRUE(waitFor(
        [&] { return countOut("Tw4 / 979 (") >= 2 && countOut("Tw4 / 990 (") >= 2; }, 9000ms));
    for (const Slow* s : {&a, &b}) {
        // Every Trigger is read before the next one.
        int triggers = 0, reads = 0;
        for (auto& [cmd, at] : s->requests()) {
            if (cmd == 12) {
                // As many reads as Triggers so far means that the last conversion was fetched
                // before a new one starts.
                EXPECT_EQ(triggers, reads);
                ++triggers;
            }
            if (cmd == 9) ++reads;
        }
        EXPECT_GE(reads, 2);
    }
}

TEST_F(Handler, FirstReadTimerRunsFromBeforeTheFirstTrigger) {
    // 100 ms conversion and answers after 150 ms: the read is due 120 ms
    // after the Trigger went out, so it follows the Trigger's answer at once
    // (120 ms later than that when the timer started after the answer).
    auto p = profile(8);
    p.conversion_time_ms = 100;
    auto s = attachSlow(p, 150ms);
    listener->Start(onNewDevice);
    ASSERT_TRUE(waitFor([&] { return s.count(9) >= 1; }, 6000ms));
    Steady::time_point trigger{}, read{};
    for (auto& [cmd, at] : s.requests()) {
        // A default time point means "not seen yet", so only the first request of each kind is
        // kept.
        if (cmd == 12 && trigger == Steady::time_point{}) trigger = at;
        if (cmd == 9 && read == Steady::time_point{}) read = at;
    }
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(read - trigger);
    // The read cannot go out before the Trigger's answer at 150 ms. A timer started after that
    // answer would give 150 + 120 = 270 ms, and the upper bound of 240 ms lies below that.
    EXPECT_GE(gap, 150ms);
    EXPECT_LT(gap, 240ms);
}

TEST_F(Handler, LogLinesNameTheFunctionsThatWroteThem) {
    auto s = attach(profile(10));
    s.commands->inject({vornsim::CmdFaultKind::NoAnswer, 12, -1, 0, 0});
    listener->Start(onNewDevice);
    ASSERT_TRUE(waitFor([&] { return countLog("[10] trigger failed") == 1; }));
    backend->remove(s.path);
    ASSERT_TRUE(waitFor([&] { return countLog("msg=\"[10] disconnected\"") == 1; }));
    // Each line's caller text ends in its function's name.
    auto callerOf = [&](const std::string& msg) {
        for (const auto& l : logLines()) {
            const auto at = l.find("msg=\"" + msg + "\" file=\"");
            // 13 is the length of the text around the message, 5 characters before it and 8 after
            // it, so the result starts right behind the opening quote of the file field.
            if (at != std::string::npos) return l.substr(at + msg.size() + 13);
        }
        return std::string("<no line>");
    };
    EXPECT_NE(callerOf("[10] rx timeout").find(":Transfer:\""), std::string::npos)
        << callerOf("[10] rx timeout");
    EXPECT_NE(callerOf("[10] disconnected").find(":deviceHa:\""), std::string::npos)
        << callerOf("[10] disconnected");
    // A line logged from inside a lambda would carry operator() as its function name unless the
    // name were passed in.
    EXPECT_EQ(countLog("operator"), 0);
}

TEST_F(Handler, IdentificationThatLostAnAnswerIsMadeAgain) {
    auto s = attach(profile(11));
    s.commands->inject({vornsim::CmdFaultKind::NoAnswer, 4, -1, 0, 0});  // the first Description
    listener->Start(onNewDevice);
    ASSERT_TRUE(waitFor([&] { return countOut("Tw4 / 11 (") >= 1; }, 6000ms));
    // The lines of this phase are marked with the path, since the serial is not known until
    // identification has succeeded.
    EXPECT_EQ(countLog("level=debug msg=\"[" + s.path +
                       "] identification: Description: rx timeout, trying again\""),
              1);
    EXPECT_EQ(countLog("level=error"), 0);
    EXPECT_EQ(deviceMap().size(), 1u);
}

TEST_F(Handler, IdentificationThatKeepsLosingAnswersEndsInOneErrorLine) {
    auto s = attach(profile(12));
    // One lost answer for each of the four attempts: three end in "trying again" and the fourth in
    // the error line.
    for (int i = 0; i < 4; ++i) s.commands->inject({vornsim::CmdFaultKind::NoAnswer, 1, -1, 0, 0});
    listener->Start(onNewDevice);
    ASSERT_TRUE(waitFor([&] { return countLog("identification failed") == 1; }, 8000ms));
    EXPECT_EQ(countLog("level=error msg=\"[" + s.path +
                       "] identification failed after 4 attempts: Discover: rx timeout\""),
              1);
    EXPECT_EQ(countLog("level=error"), 1);
    EXPECT_EQ(countLog("trying again"), 3);
    ASSERT_TRUE(waitFor([] { return runningHandlers() == 0; }));
    // Not tried again while it stays plugged in.
    EXPECT_EQ(listener->openCount(), 1u);
    EXPECT_EQ(deviceMap().size(), 0u);
    EXPECT_TRUE(outLines().empty());
}

TEST_F(Handler, SensorUnpluggedBetweenIdentificationsIsLeftAtOnce) {
    auto s = attach(profile(13));
    for (int i = 0; i < 4; ++i) s.commands->inject({vornsim::CmdFaultKind::NoAnswer, 1, -1, 0, 0});
    listener->Start(onNewDevice);
    ASSERT_TRUE(waitFor([&] { return countLog("trying again") == 1; }));
    backend->remove(s.path);
    // Three more faults are queued, but the handler must not work through them. It has to end
    // within 600 ms and without the final error line.
    ASSERT_TRUE(waitFor([] { return runningHandlers() == 0; }, 600ms));
    EXPECT_EQ(countLog("identification failed"), 0);
}

TEST_F(Handler, SensorTextsReachTheConsoleEscaped) {
    auto p = profile(14);
    p.sensor_name = "\x1b[2J\x1b]0;pwned\x07";
    // The newline in the name would start what looks like the line of another channel, and the
    // unit begins with the control character U+009B in UTF-8. The literal is split because the 3
    // and the 1 are hex digits and would be read as part of the escape.
    p.channels = {{"T", "T\n- A1001: 99.99 degC",
                   "\xc2\x9b"
                   "31m",
                   0x0A, 1.0f, 0.0f}};
    attach(p);
    listener->Start(onNewDevice);
    ASSERT_TRUE(waitFor([&] { return countOut(" / 14 (") >= 1; }));
    const auto out = outLines();
    auto it = std::find_if(out.begin(), out.end(), [](const std::string& l) {
        return l.find(" / 14 (") != std::string::npos;
    });
    ASSERT_NE(it, out.end());
    const auto close = it->find("): \n");
    ASSERT_NE(close, std::string::npos);
    // The doubled backslashes stand for single ones in the output: each control character is
    // printed as visible text such as \x1b, so a terminal does not act on it.
    EXPECT_EQ(it->substr(0, it->find(" / 14 (")), "\\x1b[2J\\x1b]0;pwned\\x07");
    EXPECT_EQ(it->substr(close), "): \n- T\\x0a- A1001: 99.99 degC: 1.00 \\x9b31m\n");
}

}  // namespace
