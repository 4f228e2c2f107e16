// The viewer's core: the device map and its JSON, the device handler that
// identifies and reads one sensor, and the program's main sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "viewer/json.h"
#include "viewer/publish.h"
#include "viewer/zezuver/usb/usb.h"
#include "viewer/zezuver/vorndevice/vorndevice.h"

namespace vornviewer {

using vorndevice::VornDevice;

/// The device map's entry for one identified sensor: one reference to its
/// record, never changed after it is made.
class device {
  public:
    explicit device(std::shared_ptr<const VornDevice> d) : d_(std::move(d)) {}
    const VornDevice& dev() const { return *d_; }
    const std::shared_ptr<const VornDevice>& devPtr() const { return d_; }

    /// The device JSON:
    /// {"Serial":5,"Name":"..","SwVers":"v1.12 (abc)",
    ///  "Channels":{"1":{"Nb":1,"Name":"..","Unit":"..","Fmt":"%0.2f"},...},
    ///  "Address":"/dev/hidraw3"}
    /// (channel keys from 1, in text order); none when it cannot be encoded.
    std::optional<std::string> MarshalJSON() const;
    void writeJson(json::Writer& w) const;

  private:
    std::shared_ptr<const VornDevice> d_;
};

/// The one table of identified sensors, keyed by serial number.
class DeviceMap {
  public:
    /// Stores `d` when its serial number is free and then, still holding the
    /// mutex, publishes "devices". True when stored.
    bool AddDevice(const std::shared_ptr<const device>& d);
    /// Removes the entry of `d`'s serial number when it is `d` itself (a second
    /// sensor with the same serial never removes the first's entry), then
    /// publishes "devices". True when removed.
    bool RemoveDevice(const std::shared_ptr<const device>& d);

    /// Runs fn(const DeviceMap&) with the mutex held and returns its result.
    template <typename F>
    auto withLock(F&& fn) const {
        std::lock_guard<std::mutex> g(mu_);
        return fn(*this);
    }

    // Only with the mutex held (inside withLock or PublishDevices):
    /// {"<serial>":<device JSON>,...} in text order of the keys; "{}" when
    /// empty; none when an entry cannot be encoded.
    std::optional<std::string> MarshalJSONLocked() const;
    const std::map<std::uint32_t, std::shared_ptr<const device>>& entriesLocked() const {
        return entries_;
    }

    /// Encodes under the mutex (the "/devices" route).
    std::optional<std::string> MarshalJSON() const {
        return withLock([](const DeviceMap& m) { return m.MarshalJSONLocked(); });
    }
    std::size_t size() const {
        return withLock([](const DeviceMap& m) { return m.entries_.size(); });
    }

  private:
    mutable std::mutex mu_;
    std::map<std::uint32_t, std::shared_ptr<const device>> entries_;
};

/// The program's one device map (lives as long as the process).
DeviceMap& deviceMap();

/// The read period for S = conversion + pause time: 1 s up to 1 s, 5 s up to
/// 4 s, 10 s up to 9 s, then the next whole minute strictly above S.
std::chrono::nanoseconds roundTime(std::chrono::nanoseconds s);

/// The read comes this long after the conversion time from the Trigger.
inline constexpr std::chrono::milliseconds kReadDelay{20};
/// Room for the two exchanges of a reading (Trigger, ReadCurrentData) within
/// the period: an exchange over USB full-speed HID takes 2 to 5 ms (one 1 ms
/// interrupt frame out, the sensor's handling, one or two frames in); 10 ms
/// each also covers a slow sensor and a busy host.
inline constexpr std::chrono::milliseconds kExchangesMargin{20};
/// The period of a sensor's reading cycle: roundTime(conversion + pause), but
/// never shorter than what one reading needs (conversion + kReadDelay +
/// kExchangesMargin): otherwise the next Trigger would come before the read
/// and the sensor, alive, would never report a value.
std::chrono::nanoseconds readPeriod(std::chrono::nanoseconds conversion,
                                    std::chrono::nanoseconds pause);

/// Settings the device handlers read (set once at start-up).
struct HandlerSettings {
    bool mqtt = false;
};
void setHandlerSettings(const HandlerSettings& s);

/// The listener's new-device callback: starts deviceHandler on a thread of its own.
void onNewDevice(std::shared_ptr<usb::ZezuverUsb> t);
/// The life of one sensor: identify, register, read in its cycle until the
/// bus disconnects, unregister. Returns at once when identification fails.
void deviceHandler(std::shared_ptr<zezuver::Bus> t);
/// Number of device handlers still running (tests wait for 0).
int runningHandlers();

/// The whole program (main() calls it); returns the exit status. `build_time`
/// is the "Built at" text of --version.
int run(int argc, char** argv, const char* build_time);

}  // namespace vornviewer
