/*
 * Swaps a simulated sensor between its application and its bootloader on a backend. Lifecycle
 * hooks on the attached commands only queue an event and wake the helper's thread; run() then
 * removes the old device, waits out the delay and attaches the other one. Paths, profile, counters
 * and the event queue are shared under mutex_, which is released around calls into the backend and
 * the sensors. The accepted firmware version travels back through the stored application profile,
 * so the next restart starts from it.
 */
#include "tests/sim/sim_restart.h"

#include <utility>

#include "tests/sim/sim_bootloader.h"

namespace vornsim {

namespace {
// The product string a restarted sensor's bootloader gives (any case counts).
constexpr const char* kBootloaderProduct = "Tw4 Bootloader";
// From the answered Reset (or Leave) to the device's removal.
constexpr std::chrono::milliseconds kRemovalDelay{20};
}  // namespace

SimRestarter::SimRestarter(std::shared_ptr<SimBackend> backend, SensorProfile application)
    : backend_(std::move(backend)) {
    // Attached before the thread starts: a Reset that arrives at once waits in the queue, and
    // run() handles it only after app_path_ is stored.
    attach_application(std::move(application));
    thread_ = std::thread([this] { run(); });
}

SimRestarter::~SimRestarter() {
    {
        // Set under the mutex so that a wait in run() cannot check stop_ and then miss the
        // notification.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // After the join run() no longer replaces app_ and bl_, so they are read below without the
    // lock.
    thread_.join();
    // The hooks point at this helper: nothing may call them any more.
    if (app_) app_->set_lifecycle_hook({});
    if (bl_) bl_->set_lifecycle_hook({});
}

void SimRestarter::set_bootloader_delay(ms d) {
    std::lock_guard lock(mutex_);
    bootloader_delay_ = d;
}
void SimRestarter::set_application_delay(ms d) {
    std::lock_guard lock(mutex_);
    application_delay_ = d;
}

// The getters return copies taken under the lock, so a caller's value stays valid while the thread
// goes on to the next restart.
std::string SimRestarter::application_path() const {
    std::lock_guard lock(mutex_);
    return app_path_;
}
std::string SimRestarter::bootloader_path() const {
    std::lock_guard lock(mutex_);
    return bl_path_;
}
std::shared_ptr<SimCommands> SimRestarter::application() const {
    std::lock_guard lock(mutex_);
    return app_;
}
std::shared_ptr<SimCommands> SimRestarter::bootloader() const {
    std::lock_guard lock(mutex_);
    return bl_;
}
int SimRestarter::bootloader_starts() const {
    std::lock_guard lock(mutex_);
    return bl_starts_;
}
int SimRestarter::application_starts() const {
    std::lock_guard lock(mutex_);
    return app_starts_;
}

// The condition is tested before the time, so even a zero timeout checks it once. It is called
// without mutex_ held and may therefore use the getters.
bool SimRestarter::wait_for(const std::function<bool()>& done, ms timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(ms(5));
    }
    return true;
}

void SimRestarter::attach_application(SensorProfile p) {
    auto commands = std::make_shared<SimCommands>(p);
    auto sensor = std::make_shared<SimSensor>();
    sensor->setCommandHandler(commands);
    commands->set_lifecycle_hook([this](SimCommands::Lifecycle what, int code) {
        // Any other reset code leaves the device attached.
        if (what != SimCommands::Lifecycle::Reset || code != 10) return;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(Event::Reset);
        }
        cv_.notify_all();
    });
    const std::string path =
        backend_->attach(sensor, SimBackend::sensorInfo("", usb_serial_string(p), "Tw4"));
    // Path and commands change under one lock, so a path seen here already has its matching
    // commands. The profile is moved last, after its serial has been used.
    std::lock_guard lock(mutex_);
    app_profile_ = std::move(p);
    app_ = std::move(commands);
    app_path_ = path;
}

void SimRestarter::attach_bootloader() {
    SensorProfile p;
    {
        std::lock_guard lock(mutex_);
        const SensorProfile& app = app_profile_;
        p = bootloader_profile(app.serial);
        p.print_nb = app.print_nb;
        p.hw = app.hw;
        // The bootloader reports the application it replaces: the default profile gives number
        // 263, version 0.11 and the text "Tw4 sensor".
        p.application = SimVersionEntry{true, app.sw_nb, app.fw_minor, app.fw_major, app.sw_desc};
    }
    auto commands = std::make_shared<SimCommands>(p);
    auto sensor = std::make_shared<SimSensor>();
    sensor->setCommandHandler(commands);
    commands->set_lifecycle_hook([this](SimCommands::Lifecycle what, int) {
        if (what != SimCommands::Lifecycle::Leave) return;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(Event::Leave);
        }
        cv_.notify_all();
    });
    const std::string path = backend_->attach(
        sensor, SimBackend::sensorInfo("", usb_serial_string(p), kBootloaderProduct));
    std::lock_guard lock(mutex_);
    bl_ = std::move(commands);
    bl_path_ = path;
    ++bl_starts_;
}

// Handles one event at a time, in order of arrival. The lock is held except while waiting and
// where it is released explicitly.
void SimRestarter::run() {
    std::unique_lock lock(mutex_);
    // Sleeps of the restart; a stop ends them early.
    auto pause = [&](ms d) { return !cv_.wait_for(lock, d, [this] { return stop_; }); };
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !events_.empty(); });
        if (stop_) return;
        const Event e = events_.front();
        events_.pop_front();
        if (!pause(kRemovalDelay)) return;
        if (e == Event::Reset) {
            // A repeated Reset finds the path already taken and is dropped, so one device is not
            // removed twice.
            if (app_path_.empty()) continue;
            // Clearing the path before the removal keeps application_path() from naming a device
            // that has already gone.
            const std::string path = std::exchange(app_path_, {});
            lock.unlock();
            backend_->remove(path);
            lock.lock();
            // The delay is copied here; a later set_bootloader_delay counts from the next restart.
            if (!pause(bootloader_delay_)) return;
            lock.unlock();
            attach_bootloader();
            lock.lock();
        } else {
            if (bl_path_.empty()) continue;
            const std::string path = std::exchange(bl_path_, {});
            SensorProfile app = app_profile_;
            const auto bl = bl_;
            // The sensor's locks are taken before this helper's (the hooks run
            // under them), so the bootloader is asked without holding ours.
            lock.unlock();
            const BootloaderRecord rec = bl->bootloader();
            // Without both an accepted description and an Apply the old version stays. With 1.2
            // accepted and applied over 0.11, the application returns as 1.2; its software number
            // does not change.
            if (rec.applied && rec.accepted) {
                app.fw_major = rec.accepted->major;
                app.fw_minor = rec.accepted->minor;
            }
            backend_->remove(path);
            lock.lock();
            if (!pause(application_delay_)) return;
            lock.unlock();
            attach_application(std::move(app));
            lock.lock();
            // Counted here and not in attach_application, because the constructor's first attach
            // is no restart. The new path is visible slightly before the count rises.
            ++app_starts_;
        }
    }
}

}  // namespace vornsim
