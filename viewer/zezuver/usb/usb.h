// The viewer's USB HID transport (`ZezuverUsb`, one per opened HID device)
// and the `Listener` that polls for sensors every 500 ms and opens each new
// one. All HID access goes through vornhid::currentBackend().
//
// An exchange writes its request and reads the answer in the caller's thread
// (no hand-over to another thread, so no wake-ups but the device's own).
// Between exchanges the listener's poll, every 500 ms, looks at each open
// device (a read that does not wait), so a sensor that has gone is noticed
// also while nobody talks to it; an exchange under way reads the device
// itself and is not disturbed. The looks cost no wake-up of their own: the
// transport's worker thread sleeps until a look or an exchange finds the
// device gone (or Close is called) and then runs the closing step, exactly
// once. Once the listener has stopped, each worker looks at its device
// itself, as often.
//
// Lock order: a transport's `lock` before the listener's table mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid/hidbackend.h"
#include "viewer/zezuver/zezuver.h"

namespace vornviewer::usb {

using zezuver::Result;
using zezuver::VornRxPkg;
using zezuver::VornTxPkg;

class Listener;

/// "{path vid pid release serial manufacturer product usagepage usage interface}".
std::string deviceInfoText(const vornhid::DeviceInfo& info);

class ZezuverUsb final : public zezuver::Bus, public std::enable_shared_from_this<ZezuverUsb> {
  public:
    /// Takes an open device; the listener starts the worker with runIoWorker.
    ZezuverUsb(std::unique_ptr<vornhid::Device> hid, vornhid::DeviceInfo info,
               std::weak_ptr<Listener> li);
    ~ZezuverUsb() override;

    void Close() override;
    bool IsOpen() override;
    void OnClose(std::function<void()> callback) override;
    void Open() override;
    std::string Path() const override { return info_.path; }
    Result<VornRxPkg> Transfer(VornTxPkg pkg) override;

    const vornhid::DeviceInfo& info() const { return info_; }
    /// Starts the I/O worker (once).
    void runIoWorker();
    /// A look at the device between exchanges (the listener's poll): a read
    /// that does not wait, so an unplugged sensor is noticed and a late
    /// answer is taken off the device (and dropped: nobody waits for it).
    /// Nothing while an exchange runs.
    void look();
    /// From now on the worker looks at the device every kPollInterval itself
    /// (the listener has stopped polling).
    void lookOnOwn();
    /// True once the worker has ended (its closing step has run).
    bool workerDone() const { return workerDone_.load(); }

    /// Time-out of a read while an answer is awaited.
    static constexpr int kReadTimeoutMs = 100;
    static constexpr int kAnswerTimeoutMs = 200;
    static constexpr std::size_t kReportSize = 64;

  private:
    void ioWorker();
    void close();

    // `lock` serialises Transfer, IsOpen and the closing step.
    std::mutex lock_;
    std::unique_ptr<vornhid::Device> hid_;  // none once closed
    const vornhid::DeviceInfo info_;
    const std::string serial_;  // USB serial-number string, for log lines
    std::weak_ptr<Listener> li_;
    std::function<void()> onClose_;

    // Every call into the HID device holds hidMu_: an exchange writes and
    // reads in its caller's thread, the listener looks at the device between
    // exchanges; the HID layer is never entered from two threads at once.
    std::mutex hidMu_;

    // What the worker waits for: the close request, or a read failure seen
    // by an exchange (the worker then runs the closing step).
    std::mutex chanMu_;
    std::condition_variable chanCv_;
    bool closeReq_ = false;
    bool chansClosed_ = false;
    bool lookOnOwn_ = false;
    std::optional<std::string> readFailure_;

    // The worker thread is detached and keeps the transport alive until it ends.
    std::atomic<bool> workerStarted_{false};
    std::atomic<bool> workerDone_{false};
};

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    using NewDeviceCallback = std::function<void(std::shared_ptr<ZezuverUsb>)>;

    static std::shared_ptr<Listener> CreateListener(std::uint16_t vid, std::uint16_t pid);
    ~Listener();

    /// Starts the polling thread (first pass at once) and returns.
    void Start(NewDeviceCallback onNew);
    /// Asks the polling thread to end and waits for it; closes no transport
    /// (their workers go on looking at their devices).
    void Stop();
    void OnRemove(std::function<void(std::shared_ptr<ZezuverUsb>)> cb);

    /// Called by a closing transport (which holds its own lock).
    void remove(const std::shared_ptr<ZezuverUsb>& t);
    /// Number of open transports (for tests).
    std::size_t openCount();

    /// Between two polls (each also looks at the open devices).
    static constexpr std::chrono::milliseconds kPollInterval{500};
    /// The product string the viewer opens, exactly.
    static constexpr const char* kProductString = "Tw4";

  private:
    Listener(std::uint16_t vid, std::uint16_t pid) : vid_(vid), pid_(pid) {}
    void poll(NewDeviceCallback onNew);
    /// A copy of the table's transports, taken under its mutex.
    std::vector<std::shared_ptr<ZezuverUsb>> openTransports();
    /// The open transports' workers look at their devices themselves.
    void handLooksOver();

    std::mutex stopMu_;
    std::condition_variable stopCv_;
    bool stopReq_ = false;
    std::thread thread_;

    std::mutex devicesMu_;
    std::map<std::string, std::shared_ptr<ZezuverUsb>> devices_;  // the open transports
    std::uint16_t vid_;
    std::uint16_t pid_;
    std::function<void(std::shared_ptr<ZezuverUsb>)> onRm_;
};

}  // namespace vornviewer::usb
