/*
 * Runs simulated sensors in memory behind the HID interface. The backend keeps a list of attached
 * devices, and each open creates a handle with its own report queue, registered with its device. A
 * write calls the sensor on the writer's thread and queues the answers with the time from which
 * they may be read; a read waits for that time. Unplugging marks the device gone and wakes its
 * readers, while open handles keep its record alive. Where locks nest, the order is backend,
 * device, queue, and new code must keep to it.
 */
#include "tests/sim/sim_backend.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

namespace vornsim {

namespace {

using Clock = std::chrono::steady_clock;

// The input reports waiting on one open handle, each readable from its time on.
struct ReportQueue {
    struct Pending {
        Bytes report;
        Clock::time_point ready;
    };
    std::mutex mutex;
    std::condition_variable cv;
    // Kept in the order of pushing, not of readiness: a report that is ready sooner still waits
    // behind an earlier one that is ready later.
    std::deque<Pending> reports;
    std::string error;

    // The default time lies before any clock reading, so such a report is readable as soon as it
    // is at the front.
    void push(Bytes r, Clock::time_point ready = Clock::time_point::min()) {
        {
            std::lock_guard lock(mutex);
            reports.push_back({std::move(r), ready});
        }
        cv.notify_all();
    }
};

}  // namespace

// Shared by the backend's list and the open handles. After removal the handles still hold it,
// which is how they learn that the device is gone.
struct SimBackend::Attached {
    vornhid::DeviceInfo info;
    std::shared_ptr<SimSensor> sensor;
    // Atomic because writes and waiting reads check it without holding the device's mutex.
    std::atomic<bool> gone{false};
    std::atomic<int> open_handles{0};
    std::mutex mutex;                                // guards queues
    std::vector<std::weak_ptr<ReportQueue>> queues;  // one per open handle
    // Start of the device's first USB frame (frame pacing counts from here).
    std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();

    void unplug() {
        // Set before the notifications, since a woken reader checks it again and would otherwise
        // go back to sleep.
        gone = true;
        std::lock_guard lock(mutex);
        for (auto& w : queues) {
            if (auto q = w.lock()) {
                // Pass through the queue's lock: a reader that has just found
                // `gone` false is then already waiting, and this wakes it
                // (without the lock it could miss the notification and sleep
                // its whole time-out, or for ever without one).
                { std::lock_guard qlock(q->mutex); }
                q->cv.notify_all();
            }
        }
    }
};

namespace {

class SimDevice final : public vornhid::Device {
  public:
    // The wait limit and frame length are copied here, so later changes in the backend reach only
    // handles opened afterwards.
    SimDevice(std::shared_ptr<SimBackend::Attached> a, std::chrono::milliseconds max_wait,
              std::chrono::microseconds frame)
        : a_(std::move(a)),
          max_wait_(max_wait),
          frame_(frame),
          q_(std::make_shared<ReportQueue>()) {
        ++a_->open_handles;
        std::lock_guard lock(a_->mutex);
        a_->queues.push_back(q_);
    }
    ~SimDevice() override {
        --a_->open_handles;
        std::lock_guard lock(a_->mutex);
        // Takes out this handle's queue and any entry whose queue no longer exists.
        std::erase_if(a_->queues, [this](const std::weak_ptr<ReportQueue>& w) {
            auto q = w.lock();
            return !q || q == q_;
        });
    }

    int write(const std::uint8_t* data, std::size_t length) override {
        if (a_->gone) return fail("device disconnected");
        if (!data || length == 0) return fail("nothing to write");
        // Taken once before the sensor runs, so the delays of all its answers count from the same
        // moment.
        const auto now = Clock::now();
        // No lock is held while the sensor runs. A command handler may therefore call restart,
        // whose unplug locks this very queue.
        for (auto& r :
             a_->sensor->hidOutputReportTimed(std::span<const std::uint8_t>(data, length))) {
            if (r.delay.count() <= 0 && frame_.count() <= 0)
                q_->push(std::move(r.report));
            else
                q_->push(std::move(r.report), ready_time(now + r.delay));
        }
        return static_cast<int>(length);
    }

    // Returns the number of bytes copied, 0 when no report became readable in time, or -1 once the
    // device is gone.
    int read_timeout(std::uint8_t* data, std::size_t length, int timeout_ms) override {
        std::unique_lock lock(q_->mutex);
        // A wait has no end only when neither the caller nor the backend sets a limit. The
        // deadline computed below is then meaningless, and the loop does not use it.
        const bool forever = timeout_ms < 0 && max_wait_.count() < 0;
        // With a limit of 50 ms, time-outs of -1, 200 and 20 give waits of 50, 50 and 20 ms.
        // Without a limit, 200 stays 200.
        auto wait = std::chrono::milliseconds(timeout_ms < 0 ? max_wait_.count() : timeout_ms);
        if (max_wait_.count() >= 0) wait = std::min(wait, max_wait_);
        const auto deadline = Clock::now() + wait;
        // A report is there once its time has come (a busy sensor, the USB frame).
        for (;;) {
            if (a_->gone) break;
            if (!q_->reports.empty()) {
                const auto ready = q_->reports.front().ready;
                if (ready <= Clock::now()) break;
                // The front report comes too late for this read, so only an unplug can end the
                // wait early. The report stays queued for a later read.
                if (!forever && ready > deadline) {
                    q_->cv.wait_until(lock, deadline, [this] { return a_->gone.load(); });
                    break;
                }
                // New reports go behind the front one and cannot shorten this wait, so the
                // condition looks only at an unplug.
                q_->cv.wait_until(lock, ready, [this] { return a_->gone.load(); });
                continue;
            }
            auto some = [this] { return !q_->reports.empty() || a_->gone; };
            if (forever) {
                q_->cv.wait(lock, some);
            } else if (!q_->cv.wait_until(lock, deadline, some)) {
                break;
            }
        }
        // Checked before the queue: answers still unread when the device goes away are not
        // delivered.
        if (a_->gone) {
            // Set directly because the queue's mutex is already held here; fail() would lock it a
            // second time.
            q_->error = "device disconnected";
            return -1;
        }
        if (q_->reports.empty() || q_->reports.front().ready > Clock::now()) return 0;
        Bytes report = std::move(q_->reports.front().report);
        q_->reports.pop_front();
        // A report longer than the buffer is cut to length, and its rest is dropped with it.
        std::size_t n = std::min(length, report.size());
        if (n) std::memcpy(data, report.data(), n);
        return static_cast<int>(n);
    }

    std::optional<std::string> manufacturer_string() override {
        return a_->info.manufacturer_string;
    }
    std::optional<std::string> product_string() override { return a_->info.product_string; }
    std::optional<std::string> serial_number_string() override { return a_->info.serial_number; }
    std::string error() override {
        std::lock_guard lock(q_->mutex);
        return q_->error;
    }

  private:
    // With pacing, an answer leaves at the first frame start after it is ready.
    Clock::time_point ready_time(Clock::time_point t) const {
        if (frame_.count() <= 0) return t;
        const auto since = std::chrono::duration_cast<std::chrono::microseconds>(t - a_->epoch);
        // Rounds up to a frame start strictly after t: with 1000 µs frames, 2300 µs after the
        // epoch becomes 3000, and exactly 2000 becomes 3000 too.
        return a_->epoch + (since / frame_ + 1) * frame_;
    }

    // Locks the queue's mutex, so the caller must not hold it.
    int fail(const char* text) {
        std::lock_guard lock(q_->mutex);
        q_->error = text;
        return -1;
    }

    std::shared_ptr<SimBackend::Attached> a_;
    std::chrono::milliseconds max_wait_;
    std::chrono::microseconds frame_;
    std::shared_ptr<ReportQueue> q_;
};

}  // namespace

SimBackend::SimBackend() = default;

SimBackend::~SimBackend() = default;

vornhid::DeviceInfo SimBackend::sensorInfo(const std::string& path, const std::string& serial,
                                           const std::string& product) {
    vornhid::DeviceInfo info;
    info.path = path;
    info.vendor_id = vornhid::kVendorId;
    info.product_id = vornhid::kProductId;
    info.serial_number = serial;
    info.release_number = 0x0100;
    info.manufacturer_string = "Kiv";
    info.product_string = product;
    info.usage_page = 0xFF00;
    info.usage = 1;
    info.interface_number = 0;
    return info;
}

std::string SimBackend::attach(std::shared_ptr<SimSensor> sensor, vornhid::DeviceInfo info) {
    std::lock_guard lock(mutex_);
    if (info.path.empty()) info.path = "sim/hidraw" + std::to_string(next_path_++);
    // The old device is unplugged before it leaves the list, so its readers wake up. The new one
    // goes to the end of the enumeration order.
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if ((*it)->info.path == info.path) {
            (*it)->unplug();
            devices_.erase(it);
            break;
        }
    }
    auto a = std::make_shared<Attached>();
    a->info = std::move(info);
    a->sensor = std::move(sensor);
    devices_.push_back(a);
    return a->info.path;
}

std::string SimBackend::attach(std::shared_ptr<SimSensor> sensor, const std::string& serial) {
    return attach(std::move(sensor), sensorInfo("", serial));
}

bool SimBackend::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if ((*it)->info.path == path) {
            (*it)->unplug();
            devices_.erase(it);
            return true;
        }
    }
    return false;
}

bool SimBackend::restart(const std::string& path, std::shared_ptr<SimSensor> sensor) {
    std::lock_guard lock(mutex_);
    for (auto& a : devices_) {
        if (a->info.path != path) continue;
        // A new record rather than a reset of the old one: clearing `gone` would bring the old
        // handles back to life. Assigning it in place keeps the device's position in the
        // enumeration.
        auto back = std::make_shared<Attached>();
        back->info = a->info;
        back->sensor = sensor ? std::move(sensor) : a->sensor;
        a->unplug();
        a = std::move(back);
        return true;
    }
    return false;
}

void SimBackend::removeAll() {
    std::lock_guard lock(mutex_);
    for (auto& a : devices_) a->unplug();
    devices_.clear();
}

bool SimBackend::injectInputReport(const std::string& path, Bytes report) {
    std::lock_guard lock(mutex_);
    for (const auto& a : devices_) {
        if (a->info.path != path) continue;
        std::lock_guard qlock(a->mutex);
        // Each handle gets its own copy. It goes behind reports already queued, so it precedes
        // only answers that come later.
        for (auto& w : a->queues)
            if (auto q = w.lock()) q->push(report);
        return true;
    }
    return false;
}

void SimBackend::setOpenRefused(const std::string& path, bool refused) {
    std::lock_guard lock(mutex_);
    // Stored by path and not with the device, so it can be set before attaching and outlasts
    // remove and restart.
    refused_[path] = refused;
}

void SimBackend::setMaxReadWait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    max_wait_ = wait;
}

void SimBackend::setFramePacing(std::chrono::microseconds frame) {
    std::lock_guard lock(mutex_);
    frame_ = frame;
}

void SimBackend::setEnumerateHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    enumerate_hook_ = std::move(hook);
}

// Counts only handles on the device now at the path; those left from before a restart or
// replacement are not included.
int SimBackend::openHandles(const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& a : devices_)
        if (a->info.path == path) return a->open_handles;
    return 0;
}

int SimBackend::totalOpens() const {
    std::lock_guard lock(mutex_);
    return total_opens_;
}

int SimBackend::enumerateCount() const {
    std::lock_guard lock(mutex_);
    return enumerate_count_;
}

std::vector<vornhid::DeviceInfo> SimBackend::enumerate(std::uint16_t vendor_id,
                                                       std::uint16_t product_id) {
    // The hook is copied under the lock and called without it, so it may itself call the backend,
    // for example to attach a device.
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = enumerate_hook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    ++enumerate_count_;
    std::vector<vornhid::DeviceInfo> out;
    for (const auto& a : devices_) {
        // A vendor or product number of 0 matches any device.
        if ((vendor_id == 0 || a->info.vendor_id == vendor_id) &&
            (product_id == 0 || a->info.product_id == product_id))
            out.push_back(a->info);
    }
    return out;
}

// The caller must hold mutex_, which guards the refusals, the counter and the error text used
// here. Refused opens are not counted.
std::unique_ptr<vornhid::Device> SimBackend::openAttached(const std::shared_ptr<Attached>& a) {
    auto r = refused_.find(a->info.path);
    if (r != refused_.end() && r->second) {
        error_ = "Permission denied";
        return nullptr;
    }
    ++total_opens_;
    error_.clear();
    return std::make_unique<SimDevice>(a, max_wait_, frame_);
}

std::unique_ptr<vornhid::Device> SimBackend::open_path(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& a : devices_)
        if (a->info.path == path) return openAttached(a);
    error_ = "No such device";
    return nullptr;
}

std::unique_ptr<vornhid::Device> SimBackend::open(std::uint16_t vendor_id, std::uint16_t product_id,
                                                  const std::optional<std::string>& serial) {
    std::lock_guard lock(mutex_);
    // The first match in attach order decides, even if opening it is refused. Unlike in enumerate,
    // 0 is no wildcard here.
    for (const auto& a : devices_) {
        if (a->info.vendor_id == vendor_id && a->info.product_id == product_id &&
            (!serial || a->info.serial_number == *serial))
            return openAttached(a);
    }
    error_ = "No such device";
    return nullptr;
}

std::string SimBackend::error() {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace vornsim
