// Bus adapter over a sensor's own USB HID interface: each request frame
// leaves as one output report (report 1, bus address, frame), each response
// frame is cut out of one input report of at most 64 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid/hidbackend.h"
#include "vornlib/vornlib/vornbusadapter/vornbusadapter.h"

namespace vornlib {

/// USB vendor id of the sensors' HID interface.
inline constexpr int STM_VID = 0x0483;
/// USB product id of the sensors' HID interface.
inline constexpr int KIV_VORN_PID = 0xA364;
/// Report number in front of every output report.
inline constexpr int HID_EPOUT = 1;

/// Parsed command-line options the adapter takes its settings from; a
/// member that is absent leaves the constructor's parameter in force.
struct HidAdapterArgs {
    std::optional<int> vid;
    std::optional<int> pid;
    std::optional<std::string> path;
};

class ZezuVerAdapterHid final : public AbstractZezuVerAdapter {
  public:
    /// Settings by name, for `ZezuVerAdapterHid({.path = p, .do_not_open = true})`.
    struct Params {
        int vid = STM_VID;
        int pid = KIV_VORN_PID;
        std::optional<std::string> path = std::nullopt;
        const HidAdapterArgs* args = nullptr;
        bool do_not_open = false;
        double retry_for = 0;
        std::shared_ptr<vornhid::Backend> backend =
            nullptr;  ///< nullptr: vornhid::currentBackend()
    };

    /// `path` is the platform's device path exactly as enumeration gives it;
    /// when present the adapter opens by path and the ids play no part.
    /// Unless `do_not_open`, opens at once with `retry_for` (an IOError then
    /// leaves the constructor).
    ZezuVerAdapterHid(int vid = STM_VID, int pid = KIV_VORN_PID,
                      std::optional<std::string> path = std::nullopt,
                      const HidAdapterArgs* args = nullptr, bool do_not_open = false,
                      double retry_for = 0,
                      std::shared_ptr<vornhid::Backend> backend = vornhid::currentBackend());
    explicit ZezuVerAdapterHid(Params params);
    /// Closes a handle that is still open.
    ~ZezuVerAdapterHid() override;

    /// Opens the adapter for the scope when it is closed; the normal end of
    /// the scope closes it only if this scope opened it.
    [[nodiscard]] OpenedScope opened() override;
    /// Opens, one attempt (see open(double)).
    void open() override { open(0); }
    /// Does nothing when open. Otherwise tries to open, for `retry_for`
    /// seconds every 0.25 s and then once more; the last IOError passes on.
    void open(double retry_for);
    /// Closes the handle (if any) and marks the adapter closed.
    void close() override;
    /// Hands the output report (HID_EPOUT, slave, data) to the HID library in
    /// one call. Returns -1 on failure, otherwise the frame bytes written: the
    /// library's count less the report and address bytes, at most data.size().
    /// A failed write, like a failed read, closes the adapter (the handle is
    /// dead: the device went, or restarted), so the next opened scope opens
    /// the device again; until then, read and write raise an IOError with the
    /// library's text of that failure.
    int write(int slave, std::span<const std::uint8_t> data) override;
    /// One response frame cut out of one input report (1000 ms time-out).
    /// Empty after a time-out or a report under 3 bytes (an error line is
    /// logged); the truncated frame when the report is shorter than its length
    /// byte says. The CRC byte is recomputed over the report's bytes, so the
    /// decoder's CRC test compares the report's first byte with the bus
    /// address. An IOError when the library reports a failed read (the
    /// adapter is then closed).
    Bytes read(int slave) override;
    Bytes transfer(int slave, std::span<const std::uint8_t> data) override;
    bool is_splitted_wr_supported() const override { return false; }
    bool is_open() const override { return _isopen; }

    /// One input report, as it came (the wake-up's plain bus read over HID).
    Bytes raw_read(int slave, std::size_t size);
    /// One output report (HID_EPOUT, slave, data); the library's count.
    int raw_write(int slave, std::span<const std::uint8_t> data);
    /// _vid and _pid from `args` (each member present), path and state untouched.
    void parse_args(const HidAdapterArgs& args);

    /// Every device interface with vendor STM_VID and product KIV_VORN_PID,
    /// in the HID library's order.
    static std::vector<vornhid::DeviceInfo> get_adapter_list(
        const std::shared_ptr<vornhid::Backend>& backend = vornhid::currentBackend());

    // Read-only views for tests and diagnostics.
    int vid() const { return _vid; }
    int pid() const { return _pid; }
    const std::optional<std::string>& path() const { return _path; }

  private:
    void _open();
    vornhid::Device& device();
    /// Drops the handle after a failed transfer; `why` is the library's text.
    void lose(std::string why);
    [[noreturn]] void fail_read(vornhid::Device& dev);

    std::shared_ptr<vornhid::Backend> backend_;
    int _vid;
    int _pid;
    std::optional<std::string> _path;
    bool _isopen = false;
    std::unique_ptr<vornhid::Device> _dev;
    std::string _lost;  ///< why the handle was dropped by a failed transfer
};

}  // namespace vornlib
