// A simulated FT4222 bridge library behind our layer platform/ft4222: bridges
// with simulated sensors as I2C slaves. Every library call is recorded, so
// tests can check the flags and sizes the I2C adapter uses.
//
//   auto lib = std::make_shared<vornsim::SimFt4222Library>();
//   auto bridge = lib->addFt4222h(0x1234);         // two records, "FT4222 A"/"FT4222 B"
//   bridge->attach(std::make_shared<vornsim::SimSensor>(1));
//   vornft4222::setCurrentLibrary(lib);             // or hand `lib` to the adapter
//   ... lib->calls() ...
//
// Thread-safe; the sensors serve the I2C transactions (SimSensor::i2cWrite /
// i2cRead), so an address without a sensor, or a sensor without an answer,
// fails the call like a NACK on the bus.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ft4222/ft4222.h"
#include "tests/sim/sim_core.h"

namespace vornsim {

/// One recorded library call.
struct Ft4222Call {
    std::string op;   ///< "createDeviceInfoList", "getDeviceInfoDetail", "openByDescription",
                      ///< "openByLocation", "openBySerial", "i2cMaster_Init", "i2cMaster_Write",
                      ///< "i2cMaster_Read", "i2cMaster_ReadEx", "close"
    std::string arg;  ///< description or serial of an open
    std::uint32_t number = 0;  ///< location of an open, index of a detail, kbps of an init
    std::uint16_t addr = 0;    ///< I2C address of a transfer
    int flag = -1;             ///< condition flag of a ReadEx
    std::size_t size = 0;      ///< bytes asked for (reads) or given (writes)
    Bytes data;                ///< bytes written or read
};

/// One physical FT4222H: its I2C bus with the sensors on it.
class SimBridge {
  public:
    void attach(std::shared_ptr<SimSensor> sensor);
    void detachAll();
    std::shared_ptr<SimSensor> sensorAt(std::uint16_t addr) const;
    /// The bridge drops off USB and comes back (a reset, a replug): every
    /// handle opened before fails each call with FT2XXDeviceError 4
    /// (FT_IO_ERROR), also its close; handles opened from now on work.
    void replug();
    /// Counts the replugs; a handle remembers the count it was opened at.
    int generation() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<SimSensor>> sensors_;
    int generation_ = 0;
};

class SimFt4222Library final : public vornft4222::Library,
                               public std::enable_shared_from_this<SimFt4222Library> {
  public:
    /// Adds one device-information record; `bridge` is the bus it opens (a
    /// new one when nullptr). Returns the bridge.
    std::shared_ptr<SimBridge> addRecord(vornft4222::DeviceInfo info,
                                         std::shared_ptr<SimBridge> bridge = nullptr);
    /// An FT4222H in mode 0: two type-10 records "FT4222 A" (location
    /// `location`) and "FT4222 B" (location + 1), both on one bridge.
    std::shared_ptr<SimBridge> addFt4222h(std::uint32_t location,
                                          const std::string& serial = "FT4222A1");

    /// Makes the next call of `op` fail with FT4222DeviceError (status >= 1000)
    /// or FT2XXDeviceError (below 1000), once.
    void failNext(const std::string& op, unsigned status);

    std::vector<Ft4222Call> calls() const;
    void clearCalls();
    /// Handles opened and not yet closed.
    int openHandles() const;

    // vornft4222::Library
    int createDeviceInfoList() override;
    vornft4222::DeviceInfo getDeviceInfoDetail(int index, bool update) override;
    std::unique_ptr<vornft4222::Handle> openByDescription(const std::string& description) override;
    std::unique_ptr<vornft4222::Handle> openByLocation(std::uint32_t location) override;
    std::unique_ptr<vornft4222::Handle> openBySerial(const std::string& serial) override;

    // Used by the handles.
    void record(Ft4222Call call);
    void maybeFail(const std::string& op);
    void handleClosed();

  private:
    struct Record {
        vornft4222::DeviceInfo info;
        std::shared_ptr<SimBridge> bridge;
    };
    std::unique_ptr<vornft4222::Handle> openRecord(std::shared_ptr<SimBridge> bridge,
                                                   Ft4222Call call);

    mutable std::mutex mutex_;
    std::vector<Record> records_;
    std::vector<Ft4222Call> calls_;
    std::map<std::string, unsigned> fail_;
    int open_handles_ = 0;
};

}  // namespace vornsim
