#include "tests/sim/sim_backend.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

namespace vornsim {

namespace {

// The input reports waiting on one open handle.
struct ReportQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Bytes> reports;
    std::string error;

    void push(Bytes r) {
        {
            std::lock_guard lock(mutex);
            reports.push_back(std::move(r));
        }
        cv.notify_all();
    }
};

}  // namespace

struct SimBackend::Attached {
    vornhid::DeviceInfo info;
    std::shared_ptr<SimSensor> sensor;
    std::atomic<bool> gone{false};
    std::atomic<int> open_handles{0};
    std::mutex mutex;                                // guards queues
    std::vector<std::weak_ptr<ReportQueue>> queues;  // one per open handle

    void unplug() {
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
    SimDevice(std::shared_ptr<SimBackend::Attached> a, std::chrono::milliseconds max_wait)
        : a_(std::move(a)), max_wait_(max_wait), q_(std::make_shared<ReportQueue>()) {
        ++a_->open_handles;
        std::lock_guard lock(a_->mutex);
        a_->queues.push_back(q_);
    }
    ~SimDevice() override {
        --a_->open_handles;
        std::lock_guard lock(a_->mutex);
        std::erase_if(a_->queues, [this](const std::weak_ptr<ReportQueue>& w) {
            auto q = w.lock();
            return !q || q == q_;
        });
    }

    int write(const std::uint8_t* data, std::size_t length) override {
        if (a_->gone) return fail("device disconnected");
        if (!data || length == 0) return fail("nothing to write");
        for (auto& r : a_->sensor->hidOutputReport(std::span<const std::uint8_t>(data, length)))
            q_->push(std::move(r));
        return static_cast<int>(length);
    }

    int read_timeout(std::uint8_t* data, std::size_t length, int timeout_ms) override {
        std::unique_lock lock(q_->mutex);
        auto ready = [this] { return !q_->reports.empty() || a_->gone; };
        if (!ready()) {
            if (timeout_ms < 0 && max_wait_.count() < 0) {
                q_->cv.wait(lock, ready);
            } else {
                auto wait =
                    std::chrono::milliseconds(timeout_ms < 0 ? max_wait_.count() : timeout_ms);
                if (max_wait_.count() >= 0) wait = std::min(wait, max_wait_);
                q_->cv.wait_for(lock, wait, ready);
            }
        }
        if (a_->gone) {
            q_->error = "device disconnected";
            return -1;
        }
        if (q_->reports.empty()) return 0;
        Bytes report = std::move(q_->reports.front());
        q_->reports.pop_front();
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
    int fail(const char* text) {
        std::lock_guard lock(q_->mutex);
        q_->error = text;
        return -1;
    }

    std::shared_ptr<SimBackend::Attached> a_;
    std::chrono::milliseconds max_wait_;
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
        for (auto& w : a->queues)
            if (auto q = w.lock()) q->push(report);
        return true;
    }
    return false;
}

void SimBackend::setOpenRefused(const std::string& path, bool refused) {
    std::lock_guard lock(mutex_);
    refused_[path] = refused;
}

void SimBackend::setMaxReadWait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    max_wait_ = wait;
}

void SimBackend::setEnumerateHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    enumerate_hook_ = std::move(hook);
}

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
        if ((vendor_id == 0 || a->info.vendor_id == vendor_id) &&
            (product_id == 0 || a->info.product_id == product_id))
            out.push_back(a->info);
    }
    return out;
}

std::unique_ptr<vornhid::Device> SimBackend::openAttached(const std::shared_ptr<Attached>& a) {
    auto r = refused_.find(a->info.path);
    if (r != refused_.end() && r->second) {
        error_ = "Permission denied";
        return nullptr;
    }
    ++total_opens_;
    error_.clear();
    return std::make_unique<SimDevice>(a, max_wait_);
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
