// Bus adapter through an FT4222H USB-to-I2C bridge: the bridge is the I2C
// master, the sensor an I2C slave whose I2C address is its bus address. The
// bridge library is reached through our layer platform/ft4222; where it is
// not installed is_supported() is false and no bridge is listed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ft4222/ft4222.h"
#include "vornlib/vornlib/vornbusadapter/vornbusadapter.h"

namespace vornlib {

/// The bridge library's error types and I2C condition flags, by their names.
using FT2XXDeviceError = vornft4222::FT2XXDeviceError;
using FT4222DeviceError = vornft4222::FT4222DeviceError;
using Flag = vornft4222::Flag;
/// One device-information record ("type", "description", "location", ...).
using FT4222DeviceInfo = vornft4222::DeviceInfo;

/// Parsed command-line options; the defaults are those of the option parser
/// (so an adapter made from them opens by description).
struct FT4222AdapterArgs {
    std::optional<std::string> desc = std::string("FT4222 A");
    std::optional<std::uint32_t> loc;
    std::optional<std::string> serial;
    int speed = 40;
};

class ZezuVerAdapterFT4222 final : public AbstractZezuVerAdapter {
  public:
    /// Settings by name, for `ZezuVerAdapterFT4222({.location = loc, .do_not_open = true})`.
    struct Params {
        int speed = 40;
        std::optional<std::string> description = std::nullopt;
        std::optional<std::uint32_t> location = std::nullopt;
        std::optional<std::string> serial = std::nullopt;
        const FT4222AdapterArgs* args = nullptr;
        bool do_not_open = false;
        std::shared_ptr<vornft4222::Library> library =
            nullptr;  ///< nullptr: vornft4222::currentLibrary()
    };

    /// With `args`, desc/loc/serial/speed come from it and the parameters are
    /// ignored. Unless `do_not_open`, opens at once (errors leave the constructor).
    ZezuVerAdapterFT4222(int speed = 40, std::optional<std::string> description = std::nullopt,
                         std::optional<std::uint32_t> location = std::nullopt,
                         std::optional<std::string> serial = std::nullopt,
                         const FT4222AdapterArgs* args = nullptr, bool do_not_open = false,
                         std::shared_ptr<vornft4222::Library> library = nullptr);
    explicit ZezuVerAdapterFT4222(Params params);
    /// Releases a bridge that is still open (errors dropped).
    ~ZezuVerAdapterFT4222() override;

    /// Entry opens (nothing when open); the normal end always closes.
    [[nodiscard]] OpenedScope opened() override;
    /// Opens by description, else location, else serial (only the first one
    /// given is tried), then makes the bridge I2C master at `speed`.
    void open() override;
    void close() override;
    /// One I2C write of the whole frame to `slave`; the library's count of
    /// bytes written (the frame length when it went out whole). A driver
    /// error (FT2XXDeviceError) of a transfer (write, read, raw_read,
    /// raw_write) closes the adapter before it passes on, so the next opened
    /// scope opens the bridge again instead of keeping a handle that may be
    /// dead; an I2C error (FT4222DeviceError) leaves it open.
    int write(int slave, std::span<const std::uint8_t> data) override;
    /// One I2C read of one response frame: header (REPEATED_START, 1 byte),
    /// then with the data bit the length (NONE, 1) and L + 1 bytes (STOP),
    /// otherwise the CRC byte (STOP, 1). Checks nothing of the frame; a step
    /// that brings fewer bytes than it asked for is an FT4222DeviceError.
    Bytes read(int slave) override;
    Bytes transfer(int slave, std::span<const std::uint8_t> data) override;
    bool is_splitted_wr_supported() const override { return true; }
    bool is_open() const override { return dev != nullptr; }

    /// A complete I2C read of `size` bytes (the wake-up).
    Bytes raw_read(int slave, std::size_t size);
    /// A complete I2C write; the library's count unchanged.
    int raw_write(int slave, std::span<const std::uint8_t> data);
    /// Copies desc, loc, serial and speed from `args`; opens nothing.
    void parse_args(const FT4222AdapterArgs& args);

    /// The library's records of type 10 (FT4222H, mode 0), in its order; an
    /// empty list when the library is not installed.
    static std::vector<FT4222DeviceInfo> get_adapter_info_list(
        const std::shared_ptr<vornft4222::Library>& library = nullptr);
    /// True when the bridge library (or a test's stand-in) is there.
    static bool is_supported();

    std::optional<std::string> desc;
    std::optional<std::uint32_t> loc;
    std::optional<std::string> serial;
    int speed;

  private:
    vornft4222::Handle& handle();
    /// Runs `body` on the open bridge; a driver error from it releases the
    /// bridge (see release()) and passes on unchanged.
    template <typename F>
    auto transaction(F&& body);
    /// Closes the bridge, dropping it also when the library's close fails.
    void release() noexcept;
    Bytes read_frame(vornft4222::Handle& h, int slave);

    std::shared_ptr<vornft4222::Library> library_;
    std::unique_ptr<vornft4222::Handle> dev;
};

}  // namespace vornlib
