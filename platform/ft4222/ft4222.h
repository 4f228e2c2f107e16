// Our layer in front of the FT4222H bridge library (the chip maker's closed
// LibFT4222 on top of its D2XX driver): the calls the I2C adapter needs,
// nothing more. The production implementation loads the vendor library at
// run time, so a machine without it builds, runs and simply lists no
// bridges; tests install a simulated library with setCurrentLibrary().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vornlib/vornlib/vornlib.h"

namespace vornft4222 {

using Bytes = vornlib::Bytes;

/// I2C condition flags of a master read (the bridge library's values).
enum Flag : std::uint8_t {
    NONE = 0x80,            ///< no start, no stop: continue the transaction
    START = 0x02,           ///< start condition
    REPEATED_START = 0x03,  ///< (repeated) start without a stop before it
    STOP = 0x04,            ///< stop condition at the end
    START_AND_STOP = 0x06,  ///< a complete transaction
};

/// A failure of the USB driver layer (list, open, close), with its status.
class FT2XXDeviceError : public vornlib::VornLibError {
  public:
    FT2XXDeviceError(unsigned status, const std::string& message)
        : VornLibError(message), status_(status) {}
    unsigned status() const { return status_; }

  private:
    unsigned status_;
};

/// A failure of a bridge call (I2C initialisation, write, read), with its status.
class FT4222DeviceError : public vornlib::VornLibError {
  public:
    FT4222DeviceError(unsigned status, const std::string& message)
        : VornLibError(message), status_(status) {}
    unsigned status() const { return status_; }

  private:
    unsigned status_;
};

/// Device type code of an FT4222H in chip mode 0.
inline constexpr std::uint32_t kTypeFt4222hMode0 = 10;

/// One entry of the driver's device-information list.
struct DeviceInfo {
    std::uint32_t flags = 0;
    std::uint32_t type = 0;
    std::uint32_t id = 0;
    std::uint32_t location = 0;
    std::string serial;
    std::string description;  ///< e.g. "FT4222 A" (bytes as the driver gives them)
};

/// An open bridge. Destroying a handle that was not closed closes it
/// (errors then are dropped).
class Handle {
  public:
    virtual ~Handle() = default;
    /// Makes the bridge I2C master at `kbps`.
    virtual void i2cMaster_Init(std::uint32_t kbps) = 0;
    /// A complete write transaction (start, address, bytes, stop); the number
    /// of bytes written.
    virtual int i2cMaster_Write(std::uint16_t addr, std::span<const std::uint8_t> data) = 0;
    /// A complete read transaction of `size` bytes.
    virtual Bytes i2cMaster_Read(std::uint16_t addr, std::size_t size) = 0;
    /// Reads `size` bytes with only the start/stop conditions `flag` asks for.
    virtual Bytes i2cMaster_ReadEx(std::uint16_t addr, std::uint8_t flag, std::size_t size) = 0;
    /// Releases the bridge; on failure the handle stays open.
    virtual void close() = 0;
};

class Library {
  public:
    virtual ~Library() = default;
    /// Builds the driver's list of attached devices; its length.
    virtual int createDeviceInfoList() = 0;
    /// Entry `index` of the list; `update` rebuilds the list first.
    virtual DeviceInfo getDeviceInfoDetail(int index, bool update) = 0;
    virtual std::unique_ptr<Handle> openByDescription(const std::string& description) = 0;
    virtual std::unique_ptr<Handle> openByLocation(std::uint32_t location) = 0;
    virtual std::unique_ptr<Handle> openBySerial(const std::string& serial) = 0;
};

/// The vendor library, loaded on first call; nullptr when it is not
/// installed (or lacks an entry point we need).
std::shared_ptr<Library> systemLibrary();
/// Why systemLibrary() is nullptr (the loader's text); empty when loaded.
std::string missingReason();

/// The library in force: the one a test installed, else systemLibrary().
std::shared_ptr<Library> currentLibrary();
/// Installs `lib` as the library in force (nullptr restores the system
/// library); returns the previous override. For tests.
std::shared_ptr<Library> setCurrentLibrary(std::shared_ptr<Library> lib);

}  // namespace vornft4222
