// The seam between the viewer's core (start-up, device handlers, device map)
// and its publishing side (HTTP server and web page, WebSocket hub, MQTT,
// data-service stream over gRPC).
//
// The core calls every publishing step through one `Publishing` object. The
// base class does nothing, so the core runs (and is tested) without any
// publisher. The publishing side derives from it and registers a factory at
// static-initialisation time in one of its own .cpp files:
//
//   namespace {
//   const bool registered = vornviewer::registerPublishing(
//       [](const vornviewer::ProgramInfo& info, const vornviewer::Options& opts) {
//           return std::make_shared<MyPublishing>(info, opts);
//       });
//   }
//
// The `vornviewer` program links vornviewer_core whole, so such an object file
// is always in the program. main() makes the Publishing object right after the
// command line is parsed (before logging is set up) and installs it with
// setPublishing(); tests install their own the same way.
//
// Call order in the main sequence (one thread):
//   ConnectMqtt (only with --mqtt) -> SetupDataService -> CreateWsHub ->
//   StartHttpServer -> [listener runs, device handlers call the rest] ->
//   DisconnectMqtt (only with --mqtt).
//
// Threads: the device-handler calls come from many handler threads at once.
// PublishDevices is called with the device map's mutex held (lock order: the
// device map's mutex before the subscriber set's); it must not take the device
// map's mutex itself. To read the map elsewhere (the "/devices" route, the
// greeting of a new subscriber) use deviceMap().withLock(...).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vornviewer {

namespace vorndevice {
class VornDevice;
}
class DeviceMap;

using TimePoint = std::chrono::system_clock::time_point;

/// Program identity for the version output and the "version" message.
struct ProgramInfo {
    std::string name;                  ///< last element of argv[0]
    std::string coreVersion = "v0.5";  ///< core version
    std::string webVersion = "v2.1";   ///< web page version
    std::string buildTime;             ///< RFC 3339, UTC
};

/// The command line, parsed.
struct Options {
    int verbose = 0;
    bool version = false;
    bool mqtt = false;
    std::string broker = "tcp://localhost:1883";
    std::string dravin;
    bool dev = false;
    bool noBrowser = false;
};

/// One device's data-service stream (EventsStream). Used only by its own
/// device handler's thread.
class DeviceStream {
  public:
    virtual ~DeviceStream() = default;
    /// After every reading: the reading's time stamp and the values of
    /// channels 1, 2, ... in order.
    virtual void SendData(TimePoint, const std::vector<float>& /*values*/) {}
    /// When the sensor has gone.
    virtual void Close() {}
};

/// Outcome of StartHttpServer.
struct HttpStart {
    /// False: no free port from 8787 to 55400 (the program then ends).
    bool serving = true;
    /// "localhost:8787", the address the browser is opened on; empty when no
    /// server exists (then no browser is opened).
    std::string address;
};

class Publishing {
  public:
    virtual ~Publishing() = default;

    // ---- main sequence ----
    /// With --mqtt: connect to `broker` and wait for the attempt to complete,
    /// or until `interrupted` (asked now and then while waiting) says true.
    /// An error text ends the program (the text on standard error, status 2;
    /// status 0 when it was interrupted).
    virtual std::optional<std::string> ConnectMqtt(const std::string& /*broker*/,
                                                   const std::function<bool()>& /*interrupted*/) {
        return std::nullopt;
    }
    /// Always called: makes the data-service connection record and, when
    /// `address` is not empty, dials it; the outcome is ignored.
    virtual void SetupDataService(const std::string& /*address*/) {}
    /// Makes the WebSocket hub (origin check off with --dev) and sets its greeting.
    virtual void CreateWsHub(bool /*dev*/) {}
    /// Registers the HTTP routes, starts the server's thread, waits for its
    /// report ("wait" is logged by the caller before).
    virtual HttpStart StartHttpServer() { return {}; }
    /// With --mqtt, at shutdown: disconnect allowing 250 ms for work in progress.
    virtual void DisconnectMqtt() {}

    // ---- device handlers (any handler thread) ----
    /// After registration; never fails (returns a stream that may do nothing).
    virtual std::unique_ptr<DeviceStream> CreateEventsStream(
        std::shared_ptr<const vorndevice::VornDevice>) {
        return std::make_unique<DeviceStream>();
    }
    /// With --mqtt, once per identified sensor: the device message; waits for
    /// completion. The message is sent again after every reconnection to the
    /// broker until ForgetMqttDevice with the same record.
    virtual void PublishMqttDevice(const vorndevice::VornDevice&) {}
    /// With --mqtt, when the sensor has gone.
    virtual void ForgetMqttDevice(const vorndevice::VornDevice&) {}
    /// With --mqtt, per channel and reading: the value message for channel
    /// index `index` (0-based) with the value text as the console shows it;
    /// waits for completion.
    virtual void PublishMqttValue(const vorndevice::VornDevice&, std::uint8_t /*index*/,
                                  const std::string& /*valueText*/, TimePoint) {}
    /// True when at least one browser is connected.
    virtual bool HasSubscriber() { return false; }
    /// "rt-data" to all subscribers: the serial number and one (value, ts)
    /// per value, keyed "1", "2", ...; called only when HasSubscriber() was
    /// true. A value that is not finite makes the message unencodable: send nothing.
    virtual void PublishRtData(std::uint32_t /*serial*/, const std::vector<float>& /*values*/,
                               TimePoint) {}
    /// "devices" to all subscribers after a sensor was added or removed; called
    /// with the device map's mutex held (read it through `locked`).
    virtual void PublishDevices(const DeviceMap& /*locked*/) {}
};

using PublishingFactory =
    std::function<std::shared_ptr<Publishing>(const ProgramInfo&, const Options&)>;

/// Registers the publishing side's factory (the last registration wins).
/// Returns true, for use in a static initialiser.
bool registerPublishing(PublishingFactory factory);
/// Makes the Publishing object from the registered factory, or the base
/// (do-nothing) one when none is registered.
std::shared_ptr<Publishing> makePublishing(const ProgramInfo& info, const Options& opts);

/// The Publishing object in force (a do-nothing one until one is installed).
/// Callers keep the pointer for as long as they use it.
std::shared_ptr<Publishing> publishing();
/// Installs `p` (nullptr restores the do-nothing one); returns the previous.
std::shared_ptr<Publishing> setPublishing(std::shared_ptr<Publishing> p);

}  // namespace vornviewer
