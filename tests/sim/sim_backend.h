// A simulated HID backend: simulated sensors attached as HID devices behind
// the HID seam (platform/hid/hidbackend.h), so the adapters, the enumerator
// and the programs run unchanged against them.
//
//   auto backend = std::make_shared<vornsim::SimBackend>();
//   auto sensor = std::make_shared<vornsim::SimSensor>();
//   std::string path = backend->attach(sensor);           // enumerable and openable now
//   auto previous = vornhid::setCurrentBackend(backend);   // or hand `backend` to a constructor
//   ...
//   backend->remove(path);   // gone from enumeration; open handles fail (-1)
//
// A write of an output report hands it to the device's SimSensor at once; the
// input reports it answers with queue up on that handle and read_timeout
// takes them one by one, waiting (at most min(timeout, maxReadWait)) while
// the queue is empty. A report is readable at once, or after its answer's
// delay (Answer::delay, a busy sensor), and with frame pacing only from the
// start of the next USB frame after that. Devices may be attached and removed from any thread at
// any time, also while an enumerator polls; every member is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hid/hidbackend.h"
#include "tests/sim/sim_core.h"

namespace vornsim {

class SimBackend final : public vornhid::Backend {
  public:
    SimBackend();
    ~SimBackend() override;

    /// An enumeration record for a sensor: vendor 0x0483, product 0xA364,
    /// the given path, serial number and product string ("Tw4" by default),
    /// manufacturer "Kiv", interface 0.
    static vornhid::DeviceInfo sensorInfo(const std::string& path,
                                          const std::string& serial = "123456",
                                          const std::string& product = "Tw4");

    /// Attaches `sensor` as a HID device described by `info`; an empty
    /// info.path gets a fresh one ("sim/hidraw<N>"). Returns the path.
    /// Attaching a path that is already attached replaces that device (its
    /// open handles fail as if it had been removed).
    std::string attach(std::shared_ptr<SimSensor> sensor, vornhid::DeviceInfo info);
    /// Attaches with sensorInfo(fresh path, serial).
    std::string attach(std::shared_ptr<SimSensor> sensor, const std::string& serial = "123456");
    /// Unplugs the device: gone from enumerate(), opens fail, reads and
    /// writes on its open handles return -1 ("device disconnected") and a
    /// waiting read wakes up. False when no such device is attached.
    bool remove(const std::string& path);
    void removeAll();
    /// The device at `path` restarts faster than an enumeration looks: it
    /// leaves and is back at once at the same path with the same record, so
    /// every handle open on it now fails as after remove() and new opens
    /// reach it. `sensor` is the one that comes back (nullptr: the same
    /// simulated sensor, its state kept). May be called from a sensor's
    /// command handler, so the restart falls in the middle of an exchange.
    /// False when no such device is attached.
    bool restart(const std::string& path, std::shared_ptr<SimSensor> sensor = nullptr);

    /// Puts a raw input report in front of the sensor's answers on every
    /// handle open on `path` now (reports the sensor itself could not frame).
    /// False when no such device is attached.
    bool injectInputReport(const std::string& path, Bytes report);
    /// Makes opening `path` fail (true) or work again (false), as a device
    /// that is there but refuses access.
    void setOpenRefused(const std::string& path, bool refused);
    /// Upper bound of a read's wait for an input report (default: none, the
    /// read waits its whole time-out). Tests of missing answers set it low.
    void setMaxReadWait(std::chrono::milliseconds wait);
    /// Frame pacing for handles opened from now on: an answer becomes
    /// readable at the first start of a `frame`-long USB frame after it is
    /// ready, as over a full-speed interrupt endpoint (1 ms). 0 (default):
    /// at once.
    void setFramePacing(std::chrono::microseconds frame);
    /// Called at the start of every enumerate() (outside the backend's lock),
    /// e.g. to slow a poll down or to count polls.
    void setEnumerateHook(std::function<void()> hook);

    /// Number of handles open on `path` right now, and opened in total.
    int openHandles(const std::string& path) const;
    int totalOpens() const;
    int enumerateCount() const;

    // vornhid::Backend
    std::vector<vornhid::DeviceInfo> enumerate(std::uint16_t vendor_id,
                                               std::uint16_t product_id) override;
    std::unique_ptr<vornhid::Device> open_path(const std::string& path) override;
    std::unique_ptr<vornhid::Device> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                          const std::optional<std::string>& serial) override;
    std::string error() override;

    struct Attached;  // one attached device (internal)

  private:
    std::unique_ptr<vornhid::Device> openAttached(const std::shared_ptr<Attached>& a);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Attached>> devices_;  // in attach order, as enumeration lists them
    std::map<std::string, bool> refused_;
    std::chrono::milliseconds max_wait_{-1};
    std::chrono::microseconds frame_{0};
    std::function<void()> enumerate_hook_;
    std::string error_;
    int next_path_ = 0;
    int total_opens_ = 0;
    int enumerate_count_ = 0;
};

}  // namespace vornsim
