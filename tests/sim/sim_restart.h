// Plays a sensor's restarts during a firmware update for in-process tests:
// the application sensor on a SimBackend, which on a Reset with code 10
// leaves USB and comes back after a settable delay as its bootloader (a new
// path, product "Tw4 Bootloader", the same serial); when the bootloader is
// told to Leave it leaves USB in turn and the application comes back at a
// new path, at the version of the description the bootloader accepted and
// applied (else at its old version).
//
//   vornsim::SimRestarter r(backend, vornsim::default_sensor_profile());
//   ... r.application_path() is attached; a Reset 10 sent to it ...
//   r.wait_for([&] { return !r.bootloader_path().empty(); }, 2s);
//
// The restarts run on a thread of the helper's own, never inside the sensor's
// answer, so the answer to Reset and Leave still reaches the host first. Every
// member is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_core.h"
#include "tests/sim/sim_profile.h"

namespace vornsim {

class SimRestarter {
  public:
    using ms = std::chrono::milliseconds;

    /// Attaches the application sensor of `application` at once.
    SimRestarter(std::shared_ptr<SimBackend> backend, SensorProfile application);
    /// Stops the helper's thread; the devices stay as they are.
    ~SimRestarter();
    SimRestarter(const SimRestarter&) = delete;
    SimRestarter& operator=(const SimRestarter&) = delete;

    /// From the removal to the bootloader's appearance (default 300 ms).
    void set_bootloader_delay(ms d);
    /// From the bootloader's removal to the application's appearance (default 300 ms).
    void set_application_delay(ms d);

    /// Paths attached now; empty when that device is not attached.
    std::string application_path() const;
    std::string bootloader_path() const;
    /// The latest application and bootloader (kept after their removal).
    std::shared_ptr<SimCommands> application() const;
    std::shared_ptr<SimCommands> bootloader() const;
    /// Restarts into the bootloader and back, counted once each is complete.
    int bootloader_starts() const;
    int application_starts() const;

    /// Waits (polling every 5 ms) until `done` holds or `timeout` has passed.
    static bool wait_for(const std::function<bool()>& done, ms timeout);

  private:
    enum class Event { Reset, Leave };
    void attach_application(SensorProfile p);
    void attach_bootloader();
    void run();

    std::shared_ptr<SimBackend> backend_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    bool stop_ = false;
    ms bootloader_delay_{300};
    ms application_delay_{300};
    SensorProfile app_profile_;
    std::string app_path_;
    std::string bl_path_;
    std::shared_ptr<SimCommands> app_;
    std::shared_ptr<SimCommands> bl_;
    int bl_starts_ = 0;
    int app_starts_ = 0;
    std::thread thread_;
};

}  // namespace vornsim
