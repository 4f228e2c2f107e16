// Hot-plug reports of the sensors' USB HID interfaces, and the text of the
// physical USB port a HID device sits in.
//
// HidEnumerator polls the HID seam on a worker thread of its own (the first
// poll at once, then 250 ms from the end of one poll to the start of the
// next) and reports, through the queued signal devicesChanged, which devices
// were plugged in and which were removed since the previous poll.
#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/hid/hidbackend.h"

namespace vornlib {

/// One attached HID device: the HID library's enumeration record plus the
/// enumerator's `hash` (identity of one connection) and `port`.
struct HidDeviceInfo : vornhid::DeviceInfo {
    /// Hash of the unordered pair (path, serial_number); stable for the run.
    std::uint64_t hash = 0;
    /// The USB port text (format_port of path); empty when it cannot be told.
    std::string port;
};

/// The record as one line of text for a terminal:
/// "{path: 'sim/hidraw0', vendor_id: 0x0483, ..., port: '1-1.2'}". Texts are
/// quoted; control characters, C1 controls, quotes, backslashes and bytes that
/// are not UTF-8 are written as escapes (\n, \x1b, \u009b, \'), so what a
/// device reports never drives the terminal.
std::string describe(const HidDeviceInfo& d);
/// "[" + describe() of each record, separated by ", " + "]".
std::string describe(const QList<HidDeviceInfo>& list);

/// hash of the unordered pair {a, b}: the same for (a, b) and (b, a).
std::uint64_t unordered_pair_hash(std::string_view a, std::string_view b);

/// USB port text of a HID device path (e.g. "1-1.2"); the empty text when
/// the port cannot be told. Linux: from sysfs under `sysfs_root` (the hidraw
/// form looks the node up under bus/usb/devices; the libusb forms
/// "bus-port:config.iface" and "bus:dev:iface" in hex are parsed or looked up
/// by devnum). Other systems: empty.
std::string format_port(std::string_view p, const std::filesystem::path& sysfs_root = "/sys");
/// The Linux variant, on any system (tests).
std::string _format_port_linux(std::string_view p,
                               const std::filesystem::path& sysfs_root = "/sys");

/// The worker of HidEnumerator (a nested class in spirit; moc allows no
/// nested QObject classes, so it stands beside it as HidEnumerator::enumDevices).
class enumDevices : public QObject {
    Q_OBJECT
  public:
    enumDevices(QThread* thread, std::shared_ptr<vornhid::Backend> backend,
                std::filesystem::path sysfs_root);

  public slots:
    /// Starts polling: the first poll at once, on the worker thread.
    void run();
    /// Clears the running flag (callable from any thread); the thread ends
    /// at the next poll.
    void stop();
    /// In `ms` milliseconds, forgets the device with d's hash, so a device
    /// still attached is reported as added again.
    void retry(const vornlib::HidDeviceInfo& d, int ms);

  signals:
    void devicesChanged(const QList<vornlib::HidDeviceInfo>& added,
                        const QList<vornlib::HidDeviceInfo>& removed);

  private:
    void _run();

    std::atomic<bool> _running{false};
    std::atomic<bool> _stop_requested{false};
    std::map<std::uint64_t, HidDeviceInfo> _devices;  // worker thread only
    QThread* _t;
    std::shared_ptr<vornhid::Backend> backend_;
    std::filesystem::path sysfs_root_;
};

class HidEnumerator : public QObject {
    Q_OBJECT
  public:
    using enumDevices = vornlib::enumDevices;

    /// Starts the worker thread; polling begins at once. A handler connected
    /// right after construction receives the first report. `backend` and
    /// `sysfs_root` are for tests.
    explicit HidEnumerator(std::shared_ptr<vornhid::Backend> backend = vornhid::currentBackend(),
                           std::filesystem::path sysfs_root = "/sys");
    /// Stops (see stop()).
    ~HidEnumerator() override;

    /// Stops polling for good: blocks until the worker's next poll has ended
    /// its thread (at most about 250 ms), then drops the worker. A second
    /// call does nothing.
    void stop();
    /// Forgets `d` (by its hash) `seconds` from now on the worker thread, so
    /// the next poll reports it as added again if it is still attached.
    void retry(const HidDeviceInfo& d, double seconds = 1);

  signals:
    void devicesChanged(const QList<vornlib::HidDeviceInfo>& added,
                        const QList<vornlib::HidDeviceInfo>& removed);

  private:
    QThread* _t;                      // child of the enumerator, lives as long as it
    std::unique_ptr<enumDevices> _e;  // nullptr once stopped
};

}  // namespace vornlib

Q_DECLARE_METATYPE(vornlib::HidDeviceInfo)
