// The viewer's HID transport and listener against simulated sensors behind
// the HID seam: polling, opening, exchanges with their time-outs, removal.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "tests/viewer/viewer_fixture.h"
#include "viewer/zezuver/usb/usb.h"

using namespace vornviewer;
using namespace vornviewer::usb;
using viewertest::waitFor;

namespace {

// The backend in force, with the reads that wait (a time-out other than 0)
// counted for each device path.
class TimedReads : public vornhid::Backend {
  public:
    explicit TimedReads(std::shared_ptr<vornhid::Backend> inner) : inner_(std::move(inner)) {}
    std::vector<vornhid::DeviceInfo> enumerate(std::uint16_t vendor,
                                               std::uint16_t product) override {
        return inner_->enumerate(vendor, product);
    }
    // A failed open is handed on as null and leaves no counter behind. A device that does open is
    // wrapped with the counter of its path. When the same path is opened again, it goes on
    // counting in the same place.
    std::unique_ptr<vornhid::Device> open_path(const std::string& path) override {
        auto d = inner_->open_path(path);
        if (!d) return d;
        std::lock_guard<std::mutex> g(mu_);
        // operator[] puts a null pointer in the map on the first open of a path; it is filled once
        // and shared from then on.
        auto& n = counts_[path];
        if (!n) n = std::make_shared<std::atomic<int>>(0);
        return std::make_unique<Counted>(std::move(d), n);
    }
    // Devices opened by vendor and product are returned unwrapped, so their reads are not counted;
    // only open_path() leads to a Counted.
    std::unique_ptr<vornhid::Device> open(std::uint16_t vendor, std::uint16_t product,
                                          const std::optional<std::string>& serial) override {
        return inner_->open(vendor, product, serial);
    }
    std::string error() override { return inner_->error(); }
    // A path that was never opened gives 0, the same as one opened without any waiting read.
    int timed(const std::string& path) {
        std::lock_guard<std::mutex> g(mu_);
        const auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second->load();
    }

  private:
    // Each device holds its own share of the counter, so it counts without taking mu_. The counter
    // is atomic because a test may load it while another thread reads from the device.
    struct Counted : vornhid::Device {
        Counted(std::unique_ptr<vornhid::Device> d, std::shared_ptr<std::atomic<int>> n)
            : inner(std::move(d)), timed(std::move(n)) {}
        int write(const std::uint8_t* data, std::size_t length) override {
            return inner->write(data, length);
        }
        int read_timeout(std::uint8_t* data, std::size_t length, int timeout_ms) override {
            // Counted before the inner read begins, so a read that is still waiting is already
            // included. Any time-out other than 0 counts, a negative one too.
            if (timeout_ms != 0) ++*timed;
            return inner->read_timeout(data, length, timeout_ms);
        }
        std::optional<std::string> manufacturer_string() override {
            return inner->manufacturer_string();
        }
        std::optional<std::string> product_string() override { return inner->product_string(); }
        std::optional<std::string> serial_number_string() override {
            return inner->serial_number_string();
        }
        std::string error() override { return inner->error(); }
        std::unique_ptr<vornhid::Device> inner;
        std::shared_ptr<std::atomic<int>> timed;
    };
    std::shared_ptr<vornhid::Backend> inner_;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<std::atomic<int>>> counts_;
};

// Each test gets its own listener and calls start() itself, once its sensors, refusals or a
// replaced backend are in place. The handler keeps every offered transport in order of arrival, so
// tests can still look at one after its sensor is gone.
class Usb : public viewertest::ViewerTest {
  protected:
    void SetUp() override {
        ViewerTest::SetUp();
        listener = Listener::CreateListener(vornhid::kVendorId, vornhid::kProductId);
    }
    // The listener is stopped first, so no poll runs while the base fixture is taken down.
    void TearDown() override {
        listener->Stop();
        ViewerTest::TearDown();
    }
    // Waits until the listener counts no open transport, then for the worker of each transport
    // ever offered. The results of the waits are not checked here.
    void settle() override {
        waitFor([&] { return listener->openCount() == 0; });
        std::lock_guard<std::mutex> g(mu);
        for (auto& t : offered) waitFor([&] { return t->workerDone(); });
    }
    // The handler runs while the test thread is waiting on offers(), so both sides take mu around
    // the vector.
    void start() {
        listener->Start([this](std::shared_ptr<ZezuverUsb> t) {
            std::lock_guard<std::mutex> g(mu);
            offered.push_back(t);
        });
    }
    std::size_t offers() {
        std::lock_guard<std::mutex> g(mu);
        return offered.size();
    }
    // Returns a copy of the pointer, so the lock is not held while the transport is used. at()
    // throws for an index not offered yet, so wait on offers() first.
    std::shared_ptr<ZezuverUsb> offer(std::size_t i) {
        std::lock_guard<std::mutex> g(mu);
        return offered.at(i);
    }
    // The answer must carry the same sequence number, or Transfer() fails with "seq number error".
    // The callers here use 0 to 3.
    static zezuver::VornTxPkg discover(std::uint8_t seq) {
        zezuver::VornTxPkg p;
        p.Cmd = zezuver::CmdDiscover;
        p.Seq = seq;
        return p;
    }

    std::shared_ptr<Listener> listener;
    std::mutex mu;
    std::vector<std::shared_ptr<ZezuverUsb>> offered;
};

TEST_F(Usb, OffersEachSensorOncePerTransportAndClosesOnUnplug) {
    auto s = attach();
    start();
    ASSERT_TRUE(waitFor([&] { return offers() == 1; }));
    auto t = offer(0);
    EXPECT_EQ(t->Path(), s.path);
    EXPECT_TRUE(t->IsOpen());
    auto z = zezuver::Zezuver::CreateZezuver(t);

    auto r = t->Transfer(discover(1));
    ASSERT_TRUE(r) << r.err.value_or("");
    EXPECT_EQ(r.value->Seq, 1);
    EXPECT_EQ(r.value->Data.size(), 6u);
    // The sensor got the viewer's report form: report number 0, address 1, no CRC.
    auto reqs = s.sensor->requests();
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().transport, vornsim::Transport::HidViewer);
    EXPECT_EQ(reqs.back().addr, 1);
    EXPECT_FALSE(reqs.back().crc_present);
    EXPECT_GE(countLog("<<< [123456] cmd: 1 (Discover), seq: 1"), 1);
    EXPECT_GE(countLog(">>> [123456] status: 0 (Ok), seq: 1, len: 6"), 1);

    // Polls go on; the open path is not offered again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(offers(), 1u);
    // The open count shows more than the offer count: the path was not opened a second time and
    // then dropped either.
    EXPECT_EQ(backend->totalOpens(), 1);

    backend->remove(s.path);
    // Waits for the worker as well as for IsOpen(), since the checks below look at what has
    // happened by the time the worker ends.
    ASSERT_TRUE(waitFor([&] { return !t->IsOpen() && t->workerDone(); }));
    EXPECT_TRUE(z->Disconnected().pending());
    EXPECT_GE(countLog("close loop"), 1);
    EXPECT_EQ(countLog("level=debug msg=closed"), 1);
    EXPECT_EQ(listener->openCount(), 0u);
    EXPECT_EQ(t->Path(), s.path);  // still readable
    // On a closed transport Transfer() returns an error instead of waiting for an answer.
    auto closed = t->Transfer(discover(2));
    EXPECT_EQ(closed.err, "hid device closed");
    // A transport is used for one connection only: Open() after the close does nothing but log,
    // which is why the sensor needs a new transport below.
    t->Open();
    EXPECT_EQ(countLog("ZezuverUsb can't be opened if already closed"), 1);

    // Plugged in again: a new transport and a new offer.
    auto again = attach(vornsim::default_sensor_profile(), "Tw4", s.path);
    ASSERT_TRUE(waitFor([&] { return offers() == 2; }));
    // The old transport is still held by t, so a new object cannot reuse its address and comparing
    // the pointers is enough.
    EXPECT_NE(offer(1), t);
    EXPECT_TRUE(offer(1)->IsOpen());
}

// The same unplug is run twice, first with nobody using the transport, then with a thread making
// exchanges, and the counted reads tell the two apart.
TEST_F(Usb, UnplugIsNoticedWithinAPollIdleOrInUse) {
    auto reads = std::make_shared<TimedReads>(backend);
    // Set before start(), so that the opens made by the poller go through the wrapper. The test
    // still attaches and removes sensors on the inner backend.
    vornhid::setCurrentBackend(reads);  // the fixture puts its own back
    start();
    for (bool inUse : {false, true}) {
        SCOPED_TRACE(inUse ? "exchanges every 100 ms" : "idle");
        // Offers of the earlier pass stay in the list, so this pass finds its own at index n: 0
        // when idle, 1 when in use.
        const std::size_t n = offers();
        auto s = attach(vornsim::default_sensor_profile(), "Tw4", inUse ? "sim/busy" : "sim/idle");
        ASSERT_TRUE(waitFor([&] { return offers() == n + 1; }));
        auto t = offer(n);
        auto z = zezuver::Zezuver::CreateZezuver(t);
        // In the idle pass this starts as false, so the thread ends at once and the join below
        // serves both passes.
        std::atomic<bool> run{inUse};
        std::thread user([&] {
            // The sequence runs 0, 1, 2, 3, 0 and so on. Results are ignored, because exchanges
            // are bound to fail once the sensor is removed.
            for (std::uint8_t seq = 0; run; seq = (seq + 1) % 4) {
                t->Transfer(discover(seq));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        if (!inUse) {
            // Between exchanges the device is looked at: a report nobody
            // waits for is taken off it.
            ASSERT_TRUE(backend->injectInputReport(s.path, {0x01}));
            EXPECT_TRUE(waitFor([&] { return countLog("rx: could not parse data: [1]") == 1; },
                                std::chrono::milliseconds(1500)));
        }
        // Gives the user thread time for several exchanges, and shows that an idle transport stays
        // open while nothing is asked of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ASSERT_TRUE(t->IsOpen());
        const auto t0 = std::chrono::steady_clock::now();
        backend->remove(s.path);
        // This wait is longer than the 1500 ms allowed below, so a removal noticed after 2 s is
        // reported with its true time and not cut off at the limit.
        EXPECT_TRUE(waitFor([&] { return !t->IsOpen() && t->workerDone(); },
                            std::chrono::milliseconds(3000)));
        const auto took = std::chrono::steady_clock::now() - t0;
        // Cleared only after the time is taken, so the exchanges go on throughout the removal.
        run = false;
        user.join();
        EXPECT_LT(took, std::chrono::milliseconds(1500));
        EXPECT_TRUE(z->Disconnected().pending());
        // Only exchanges wait for the device: an idle worker makes no timed
        // read, it only looks.
        if (inUse)
            EXPECT_GT(reads->timed(s.path), 0);
        else
            EXPECT_EQ(reads->timed(s.path), 0);
    }
    EXPECT_EQ(countLog("close loop"), 2);
}

// Near misses of "Tw4": a longer text, an empty one, one more digit and another case. None may
// even be opened, let alone offered.
TEST_F(Usb, OpensOnlyTheExactProductString) {
    attach(vornsim::default_sensor_profile(), "Tw4 bootloader");
    attach(vornsim::default_sensor_profile(), "");
    attach(vornsim::default_sensor_profile(), "Tw45");
    attach(vornsim::default_sensor_profile(), "tw4");
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // At least two polls have looked at the devices, so the zero opens below are not just a poller
    // that never ran.
    EXPECT_GE(backend->enumerateCount(), 2);
    EXPECT_EQ(backend->totalOpens(), 0);
    EXPECT_EQ(offers(), 0u);
}

TEST_F(Usb, RefusedOpenIsRetriedOnEveryPoll) {
    auto s = attach();
    backend->setOpenRefused(s.path, true);
    start();
    // The second error line is the proof of a retry; one alone could come from the first poll.
    ASSERT_TRUE(waitFor([&] { return countLog("error opening device") >= 2; }));
    EXPECT_EQ(offers(), 0u);
    backend->setOpenRefused(s.path, false);
    ASSERT_TRUE(waitFor([&] { return offers() == 1; }));
}

// One transport goes through all the failures in turn, each fault queued just before the exchange
// it is meant for. None of them may close the transport or spoil the exchange after it.
TEST_F(Usb, ExchangeFailures) {
    auto s = attach();
    start();
    ASSERT_TRUE(waitFor([&] { return offers() == 1; }));
    auto t = offer(0);

    // No answer: "rx timeout" after the answer time.
    s.sensor->queueFault(vornsim::FaultKind::NoAnswer);
    auto r = t->Transfer(discover(1));
    EXPECT_EQ(r.err, "rx timeout");
    EXPECT_GE(countLog("[123456] rx timeout"), 1);

    // An unparsable report fails the waiting exchange with "rx error".
    s.sensor->queueFault(vornsim::FaultKind::Truncated, 1);
    r = t->Transfer(discover(2));
    EXPECT_EQ(r.err, "rx error");
    EXPECT_GE(countLog("rx: could not parse data: ["), 1);

    // An answer with another sequence number.
    s.sensor->queueFault(vornsim::FaultKind::WrongSeq);
    r = t->Transfer(discover(3));
    EXPECT_EQ(r.err, "seq number error");
    // The logged text begins with the request as it was sent, with sequence number 3.
    EXPECT_GE(countLog("seq number error: 'cmd: 1 (Discover), seq: 3"), 1);

    // The transport still works afterwards.
    r = t->Transfer(discover(0));
    EXPECT_TRUE(r) << r.err.value_or("");
}

TEST_F(Usb, CloseRequestClosesTheTransport) {
    attach();
    start();
    ASSERT_TRUE(waitFor([&] { return offers() == 1; }));
    auto t = offer(0);
    auto z = zezuver::Zezuver::CreateZezuver(t);
    // The request is made on the Zezuver object, but it has to end the transport's worker
    // underneath.
    z->Disconnect();
    ASSERT_TRUE(waitFor([&] { return t->workerDone(); }));
    EXPECT_FALSE(z->IsConnected());
    EXPECT_TRUE(z->Disconnected().pending());
    // The sensor is still attached: the next poll opens it anew.
    ASSERT_TRUE(waitFor([&] { return offers() == 2; }));
}

TEST_F(Usb, StopWaitsForThePollerAndLeavesTransportsOpen) {
    attach();
    start();
    ASSERT_TRUE(waitFor([&] { return offers() == 1; }));
    // TearDown() stops the listener once more, so Stop() has to bear a second call.
    listener->Stop();
    EXPECT_GE(countLog("msg=\"stop listener\""), 1);
    EXPECT_GE(countLog("msg=\"listener stopped\""), 1);
    EXPECT_TRUE(offer(0)->IsOpen());
    // Read after Stop() has returned, so an equal count 600 ms later means that no poll was left
    // running.
    int polls = backend->enumerateCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(backend->enumerateCount(), polls);
    // The transport still notices its sensor going.
    backend->removeAll();
    EXPECT_TRUE(waitFor([&] { return offer(0)->workerDone(); }, std::chrono::milliseconds(1500)));
}

}  // namespace
