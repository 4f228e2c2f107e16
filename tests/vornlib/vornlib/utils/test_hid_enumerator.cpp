// The HID enumerator's hot-plug reports through the simulated HID backend.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/sim/sim_backend.h"
#include "vornlib/vornlib/utils/hid_enumerator.h"

using vornlib::HidDeviceInfo;
using vornlib::HidEnumerator;
using Report = std::pair<QList<HidDeviceInfo>, QList<HidDeviceInfo>>;

namespace {

// Found relative to this source file, so the tests do not depend on the working directory. The
// ports expected below, such as 1-1.2 for hidraw3, come from this tree and not from the machine.
const std::filesystem::path kSys =
    std::filesystem::path(__FILE__).parent_path() / "fixtures" / "sys";

// Qt allows one application object per process, so it is made on the first call and shared by the
// tests. It keeps references to argc and argv, which is why they are static as well.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "test_hid_enumerator";
    static char* argv[] = {name, nullptr};
    static QCoreApplication a(argc, argv);
    return a;
}

// Runs the event loop until `pred` holds; false when it did not within 10 s
// (a bound against hanging, not a measured time).
bool spin(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // Handles the events of the calling thread, without which reports queued for it would
        // never arrive. It returns early when nothing is pending, and the short sleep below then
        // keeps the loop from using a full core.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads report number i from the spy: the first signal argument holds the added devices, the
// second the removed ones.
Report reportAt(const QSignalSpy& spy, int i) {
    return {spy.at(i).at(0).value<QList<HidDeviceInfo>>(),
            spy.at(i).at(1).value<QList<HidDeviceInfo>>()};
}

class Enumerator : public ::testing::Test {
  protected:
    void SetUp() override {
        // The application object must exist before an enumerator is built and before any event is
        // processed. Backend and sensor are new for each test, so poll counts, hooks and attached
        // devices do not carry over.
        app();
        backend = std::make_shared<vornsim::SimBackend>();
        sensor = std::make_shared<vornsim::SimSensor>();
    }
    // Waits until the worker has finished `n` more polls than now.
    bool pollsPass(int n) {
        // With a count of 4 and n = 3 the target is 8: three whole polls after the one that may
        // have started before the test's last change.
        const int target = backend->enumerateCount() + n + 1;  // +1: the poll under way
        return spin([&] { return backend->enumerateCount() >= target; });
    }
    // Plugs in the fixture's one sensor under the given path and serial number. The returned path
    // is what remove() takes later.
    std::string attach(const std::string& path, const std::string& serial) {
        return backend->attach(sensor, vornsim::SimBackend::sensorInfo(path, serial));
    }

    // Shared with the enumerator and used from its worker thread. It outlives the locals of a test
    // body, so a hook that refers to such locals must be cleared before the test ends.
    std::shared_ptr<vornsim::SimBackend> backend;
    std::shared_ptr<vornsim::SimSensor> sensor;
};

}  // namespace

TEST_F(Enumerator, NothingAttachedNoReportUntilASensorIsPluggedIn) {
    HidEnumerator e(backend, kSys);
    QSignalSpy spy(&e, &HidEnumerator::devicesChanged);
    ASSERT_TRUE(pollsPass(3));
    // spin() returns as soon as the count is reached, so a report from the last poll may still be
    // queued. Handling it first keeps the zero below from being read too early.
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 0);

    attach("/dev/hidraw3", "123456");
    // Runs the event loop until a signal arrives during this call, and gives false after 10 s.
    // Earlier signals do not count.
    ASSERT_TRUE(spy.wait(10000));
    auto [added, removed] = reportAt(spy, 0);
    ASSERT_EQ(added.size(), 1);
    EXPECT_TRUE(removed.isEmpty());
    EXPECT_EQ(added[0].path, "/dev/hidraw3");
    EXPECT_EQ(added[0].serial_number, "123456");
    EXPECT_EQ(added[0].product_string, "Tw4");
    EXPECT_EQ(added[0].vendor_id, 0x0483);
    EXPECT_EQ(added[0].port, "1-1.2");
    // The hash is made of path and serial number, the pair by which the tests below tell a changed
    // device from an unchanged one.
    EXPECT_EQ(added[0].hash, vornlib::unordered_pair_hash("/dev/hidraw3", "123456"));
    e.stop();
}

TEST_F(Enumerator, SensorsAttachedAtStartComeInTheFirstReportInTheOwnersThread) {
    attach("/dev/hidraw3", "1");
    attach("/dev/hidraw13", "2");
    auto other = vornsim::SimBackend::sensorInfo("/dev/hidraw20", "3");
    other.product_id = 0x1234;  // another product: never reported
    backend->attach(sensor, other);

    HidEnumerator e(backend, kSys);
    std::vector<QThread*> threads;
    // With e as the context object Qt runs the lambda in the thread e lives in. The recorded
    // thread is therefore the one a receiver of this signal really runs in, not the worker.
    QObject::connect(&e, &HidEnumerator::devicesChanged, &e, [&](const auto&, const auto&) {
        threads.push_back(QThread::currentThread());
    });
    QSignalSpy spy(&e, &HidEnumerator::devicesChanged);
    ASSERT_TRUE(spy.wait(10000));
    // Lets more polls pass after the first report, so the count of 1 shows both that the two
    // sensors came together and that they are not reported again.
    ASSERT_TRUE(pollsPass(2));
    QCoreApplication::processEvents();
    ASSERT_EQ(spy.count(), 1);
    auto [added, removed] = reportAt(spy, 0);
    EXPECT_EQ(added.size(), 2);
    EXPECT_TRUE(removed.isEmpty());
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0], app().thread());
    e.stop();
}

TEST_F(Enumerator, UnpluggedSensorIsReportedWithItsRecordAsFirstSeen) {
    const std::string path = attach("/dev/hidraw13", "77");
    HidEnumerator e(backend, kSys);
    QSignalSpy spy(&e, &HidEnumerator::devicesChanged);
    ASSERT_TRUE(spy.wait(10000));
    // Kept from the arrival, because an unplugged device can no longer be enumerated. The record
    // in the removal report must match this one, port included.
    const HidDeviceInfo first = reportAt(spy, 0).first.at(0);
    backend->remove(path);
    ASSERT_TRUE(spy.wait(10000));
    auto [added, removed] = reportAt(spy, 1);
    EXPECT_TRUE(added.isEmpty());
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0].hash, first.hash);
    EXPECT_EQ(removed[0].port, "1-1.3");
    EXPECT_EQ(removed[0].path, path);
    e.stop();
}

TEST_F(Enumerator, ReplugBetweenTwoPollsOnTheSamePathIsNoChange) {
    const std::string path = attach("/dev/hidraw3", "5");
    HidEnumerator e(backend, kSys);
    QSignalSpy spy(&e, &HidEnumerator::devicesChanged);
    ASSERT_TRUE(spy.wait(10000));
    // Unplug and plug in again right before the next enumeration runs.
    std::atomic<bool> once{true};
    backend->setEnumerateHook([&] {
        // exchange() returns the old value, so only the first poll after the hook is set does the
        // swap and later ones leave the device alone.
        if (once.exchange(false)) {
            backend->remove(path);
            attach(path, "5");
        }
    });
    ASSERT_TRUE(pollsPass(3));
    QCoreApplication::processEvents();
    // Shows that the swap really took place; otherwise the unchanged count would prove nothing.
    // Path and serial number are the same before and after, so the poll sees the same hash and has
    // nothing to report.
    EXPECT_FALSE(once);
    EXPECT_EQ(spy.count(), 1);
    backend->setEnumerateHook({});
    e.stop();
}

TEST_F(Enumerator, SensorMovedToAnotherPortIsOneReportOfRemovedAndAdded) {
    const std::string path = attach("/dev/hidraw3", "5");
    HidEnumerator e(backend, kSys);
    QSignalSpy spy(&e, &HidEnumerator::devicesChanged);
    ASSERT_TRUE(spy.wait(10000));
    std::atomic<bool> once{true};
    // Both steps happen inside one poll, so the worker never sees a state without the sensor. The
    // serial number stays but the path changes, which gives a new hash: one entry removed and one
    // added, in a single report.
    backend->setEnumerateHook([&] {
        if (once.exchange(false)) {
            backend->remove(path);
            attach("/dev/hidraw13", "5");
        }
    });
    ASSERT_TRUE(spy.wait(10000));
    auto [added, removed] = reportAt(spy, 1);
    ASSERT_EQ(added.size(), 1);
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0].port, "1-1.2");
    EXPECT_EQ(added[0].port, "1-1.3");
    EXPECT_NE(added[0].hash, removed[0].hash);
    backend->setEnumerateHook({});
    e.stop();
}

TEST_F(Enumerator, RetryForgetsADeviceSoItIsAddedAgain) {
    attach("/dev/hidraw3", "9");
    HidEnumerator e(backend, kSys);
    QSignalSpy spy(&e, &HidEnumerator::devicesChanged);
    ASSERT_TRUE(spy.wait(10000));
    const HidDeviceInfo d = reportAt(spy, 0).first.at(0);
    // The delay is in seconds: 0.0009 s is 0.9 ms, which is cut to 0.
    e.retry(d, 0.0009);  // truncated to 0 ms: forgotten at the worker's next turn
    ASSERT_TRUE(spy.wait(10000));
    auto [added, removed] = reportAt(spy, 1);
    ASSERT_EQ(added.size(), 1);
    // Forgetting a device is not a removal. The device is still attached, so the next poll finds
    // it unknown and reports it only as added, with the same hash as before.
    EXPECT_TRUE(removed.isEmpty());
    EXPECT_EQ(added[0].hash, d.hash);
    e.stop();
}

TEST_F(Enumerator, RetryOfARemovedDeviceDoesNothing) {
    const std::string path = attach("/dev/hidraw3", "9");
    HidEnumerator e(backend, kSys);
    QSignalSpy spy(&e, &HidEnumerator::devicesChanged);
    ASSERT_TRUE(spy.wait(10000));
    const HidDeviceInfo d = reportAt(spy, 0).first.at(0);
    backend->remove(path);
    ASSERT_TRUE(spy.wait(10000));
    e.retry(d, 0);
    ASSERT_TRUE(pollsPass(3));
    QCoreApplication::processEvents();
    // Only the arrival and the removal were reported: a device that is gone is not brought back by
    // retry(), nor removed twice.
    EXPECT_EQ(spy.count(), 2);
    e.stop();
}

TEST_F(Enumerator, ForgottenThenUnpluggedBeforeTheNextPollIsReportedNeitherWay) {
    const std::string path = attach("/dev/hidraw3", "9");
    HidEnumerator e(backend, kSys);
    QSignalSpy spy(&e, &HidEnumerator::devicesChanged);
    ASSERT_TRUE(spy.wait(10000));
    const HidDeviceInfo d = reportAt(spy, 0).first.at(0);
    // Hold one poll on the worker thread while retry is queued behind it, so
    // the forgetting runs right after that poll; the next poll then starts by
    // unplugging the device.
    enum Phase { Idle, Hold, Held, Unplug, Done };
    std::atomic<int> phase{Idle};
    backend->setEnumerateHook([&] {
        int p = phase.load();
        if (p == Hold) {
            phase = Held;
            while (phase == Held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (p == Unplug) {
            backend->remove(path);
            phase = Done;
        }
    });
    phase = Hold;
    // The worker must already be inside the hook before retry() is called; otherwise the
    // forgetting could run before the held poll, which would then find the device again and report
    // it a second time.
    ASSERT_TRUE(spin([&] { return phase == Held; }));
    e.retry(d, 0);
    // Does two things at once: it ends the wait of the held poll, since the phase is no longer
    // Held, and it tells the next call of the hook to unplug the device.
    phase = Unplug;
    ASSERT_TRUE(spin([&] { return phase == Done; }));
    ASSERT_TRUE(pollsPass(2));
    QCoreApplication::processEvents();
    // Only the first arrival. The device was already forgotten when it disappeared, so the worker
    // had no record left to report as removed.
    EXPECT_EQ(spy.count(), 1);
    backend->setEnumerateHook({});
    e.stop();
}

TEST_F(Enumerator, StopEndsPollingAndASecondStopReturnsAtOnce) {
    HidEnumerator e(backend, kSys);
    ASSERT_TRUE(pollsPass(1));
    e.stop();
    const int polls = backend->enumerateCount();
    // Longer than the pause between two polls, so a timer that survived stop() would have raised
    // the count by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    QCoreApplication::processEvents();
    EXPECT_EQ(backend->enumerateCount(), polls);
    e.stop();
    e.retry(HidDeviceInfo{}, 0);  // harmless after stop
}

TEST_F(Enumerator, StopRightAfterConstructionDoesNotHang) {
    // stop() may come before the worker has begun its first poll. Several rounds give that timing
    // more than one chance; the test passes simply by getting to its end.
    for (int i = 0; i < 5; ++i) {
        HidEnumerator e(backend, kSys);
        e.stop();
    }
    SUCCEED();
}

TEST_F(Enumerator, PollsNeverOverlapAndEachWaitsForTheEndOfTheLast) {
    // A slow enumeration (longer than the interval): with a delay from the
    // end of one poll to the start of the next, polls follow one another and
    // never pile up.
    std::atomic<int> inside{0}, most{0};
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> starts, ends;
    backend->setEnumerateHook([&] {
        int now = ++inside;
        most = std::max(most.load(), now);
        {
            // The lock covers only the entry in the list and is released before the sleep. Held
            // through the sleep, it would itself keep two polls apart and hide an overlap.
            std::lock_guard lock(m);
            starts.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard lock(m);
            ends.push_back(std::chrono::steady_clock::now());
        }
        --inside;
    });
    HidEnumerator e(backend, kSys);
    ASSERT_TRUE(spin([&] { return backend->enumerateCount() >= 3; }));
    // Must come before the lists are compared: once the thread has ended, each start has its
    // matching end and nothing is added any more.
    e.stop();  // waits for the poll under way, and the thread's end
    EXPECT_EQ(most.load(), 1);
    std::lock_guard lock(m);
    ASSERT_GE(starts.size(), 3u);
    // Every poll starts after the previous one ended; the gaps are recorded
    // for the reader (expected about 250 ms), not asserted.
    std::string gaps;
    for (std::size_t i = 1; i < starts.size(); ++i) {
        // Pairs each start with the end of the poll before it, which is why the loop begins at 1.
        EXPECT_GE(starts[i], ends[i - 1]);
        gaps += std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(starts[i] - ends[i - 1])
                        .count()) +
                " ms ";
    }
    RecordProperty("gaps_end_to_start", gaps);
    const int polls = backend->enumerateCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(backend->enumerateCount(), polls);
    // The hook refers to locals of this test, while the backend lives on in the fixture.
    backend->setEnumerateHook({});
}

namespace {

// The diagnostic text of a record: whatever a device reports, nothing of it
// reaches a terminal as a control sequence.
TEST(HidDeviceInfoText, EveryFieldAndEscapedTexts) {
    struct Row {
        const char* product;
        const char* shown;
    };
    const Row rows[] = {
        {"Tw4", "'Tw4'"},
        {"", "''"},
        {"a'b\\c", "'a\\'b\\\\c'"},
        {"\x1b[2J\r\n\t\x7f", "'\\x1b[2J\\r\\n\\t\\x7f'"},
        {"\xc2\x9b"
         "1m",
         "'\\u009b1m'"},  // C1 control (CSI)
        {"\xc2\xb0"
         "C \xe2\x82\xac \xf0\x9f\x98\x80",
         "'\xc2\xb0"
         "C \xe2\x82\xac \xf0\x9f\x98\x80'"},
        {"\xff\xc3(", "'\\xff\\xc3('"},  // not UTF-8
        {"\xe2\x82", "'\\xe2\\x82'"},    // cut short
    };
    for (const auto& row : rows) {
        HidDeviceInfo d;
        d.path = "p";
        d.product_string = row.product;
        const std::string text = vornlib::describe(d);
        // The comma after the closing quote is part of the search, so a text that goes on after
        // the expected one does not match.
        const std::string field = "product_string: " + std::string(row.shown) + ",";
        EXPECT_NE(text.find(field), std::string::npos) << text;
    }
    HidDeviceInfo d;
    d.path = "/dev/hidraw3";
    d.vendor_id = 0x0483;
    d.product_id = 0xA364;
    d.serial_number = "123456";
    d.release_number = 0x0100;
    d.manufacturer_string = "Kiv";
    d.product_string = "Tw4";
    d.usage_page = 0xFF00;
    d.usage = 1;
    d.interface_number = 0;
    d.port = "1-1.2";
    // IDs, release and usage numbers are hex with four lower-case digits, so usage 1 shows as
    // 0x0001, while the interface number is decimal. Records in a list are joined with a comma and
    // a blank inside brackets.
    EXPECT_EQ(
        vornlib::describe(QList<HidDeviceInfo>{d, d}),
        "[{path: '/dev/hidraw3', vendor_id: 0x0483, product_id: 0xa364, serial_number: "
        "'123456', release_number: 0x0100, manufacturer_string: 'Kiv', product_string: 'Tw4', "
        "usage_page: 0xff00, usage: 0x0001, interface_number: 0, port: '1-1.2'}, {path: "
        "'/dev/hidraw3', vendor_id: 0x0483, product_id: 0xa364, serial_number: '123456', "
        "release_number: 0x0100, manufacturer_string: 'Kiv', product_string: 'Tw4', "
        "usage_page: 0xff00, usage: 0x0001, interface_number: 0, port: '1-1.2'}]");
    EXPECT_EQ(vornlib::describe(QList<HidDeviceInfo>{}), "[]");
}

}  // namespace
