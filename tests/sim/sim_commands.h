// The simulated sensor's command set: the device side of every command the
// configurator and the viewer send, served from a SensorProfile.
//
//   auto sensor = std::make_shared<vornsim::SimSensor>();
//   auto commands = std::make_shared<vornsim::SimCommands>(vornsim::default_sensor_profile());
//   sensor->setCommandHandler(commands);
//
// Commands served:
//   Discover (1)           proto version, serial, device class (any data byte)
//   Status (3)             Eventbuffer: now tick, remaining count, entries
//                          (events with a stamp after the start stamp; all for 0)
//   Description (4)        paged: u16 bytes remaining from the offset, then at
//                          most page_size bytes
//   Capabilities (5)       Hash; DeviceClass and DeviceClassExtension paged
//   Reset (7)              serial must match (else Cmd_Error); counted
//   ReadCurrentData (9)    counter|flags<<4 and one f32 per channel; without
//                          data it also starts a conversion (over I2C, where
//                          the answer is read after the master's wait, it
//                          answers with that conversion's values)
//   Trigger (12)           starts a conversion of conversion_time_ms
//   UserConfig (17), CalibrationConfig (18): the read and write transfers;
//                          a finished write is checked (every byte sent, the
//                          CRC-16 trailer good) and stored
// A sensor in its bootloader (device class 1) answers Discover, Description,
// Bootloader (13) and LastRsp (31) (the bootloader, sim_bootloader.h);
// everything else gets Cmd_Error (13).
//
// Reset (code 10 restarts into the bootloader) and the bootloader's Leave
// are reported to an optional lifecycle hook, so a test helper can play the
// restart (sim_restart.h).
//
// Command-level faults (the frame-level ones are SimSensor's) are queued
// here and taken by the first matching answer.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "tests/sim/sim_bootloader.h"
#include "tests/sim/sim_core.h"
#include "tests/sim/sim_profile.h"

namespace vornsim {

enum class CmdFaultKind {
    Status,          ///< answer with the bus status `value` and no data
    TransferStatus,  ///< UserConfig/CalibrationConfig: the answer's status byte becomes `value`
    DataLength,  ///< the normal answer's data lengthened (value > 0, zero bytes) or cut (value < 0)
    ZeroProgressPage,      ///< a paged answer with its count but no page bytes
    EmptyReadData,         ///< a Read_Data answer: status Ok and no record bytes
    EventsWithoutEntries,  ///< an Eventbuffer answer reporting `value` (0 means 1) remaining, no
                           ///< entries
    NoAnswer,              ///< no answer at all
    BlStatus,              ///< Bootloader (13): carried out, answered with the status word `value`
    NotReady,  ///< Bootloader (13): the answer and the next `value` - 1 polls are Not_Ready
};

struct CmdFault {
    CmdFaultKind kind = CmdFaultKind::Status;
    int cmd = -1;     ///< ZezuVerCmd the fault waits for; -1 any command
    int subcmd = -1;  ///< first request data byte it waits for (transfer or Capabilities
                      ///< sub-command, bootloader command); -1 any
    int value = 0;    ///< see CmdFaultKind
    int skip = 0;     ///< matching answers to let pass first (1: the second match gets it)
};

class SimCommands final : public CommandHandler {
  public:
    explicit SimCommands(SensorProfile profile = default_sensor_profile());

    std::optional<Answer> handle(const Request& request) override;

    /// A copy of the profile in force; set_profile replaces it (stored
    /// records and password included) and ends open transfers.
    SensorProfile profile() const;
    void set_profile(SensorProfile profile);

    void inject(CmdFault fault);
    void clear_faults();
    std::size_t pending_faults() const;

    // What the sensor holds now (after writes).
    vornlib::Bytes user_config() const;
    vornlib::Bytes calibration_config() const;
    vornlib::Bytes password_hash() const;
    /// Number of accepted Reset requests and the code of the last one.
    int reset_count() const;
    int last_reset_code() const;
    /// Conversions started (Trigger or ReadCurrentData without data).
    int conversions_started() const;
    /// What the bootloader got (a copy).
    BootloaderRecord bootloader() const;

    enum class Lifecycle { Reset, Leave };
    /// Called for every accepted Reset (with its code) and every Leave (code
    /// 0), under the sensor's lock, before the answer goes out: it must not
    /// call back into the backend, only note the event.
    void set_lifecycle_hook(std::function<void(Lifecycle, int code)> hook);

  private:
    struct Transfer {
        bool reading = false;
        bool writing = false;
        std::uint16_t ident = 0;
        vornlib::Bytes buffer;
        std::vector<bool> received;
        unsigned not_ready_left = 0;
    };

    std::optional<Answer> serve(const Request& r, const CmdFault* fault);
    Answer discover();
    Answer paged(const Request& r, std::size_t prefix, const vornlib::Bytes& answer,
                 const CmdFault* fault);
    Answer capabilities(const Request& r, const CmdFault* fault);
    Answer status(const Request& r, const CmdFault* fault);
    Answer reset(const Request& r);
    Answer read_current_data(const Request& r);
    Answer trigger();
    Answer config(const Request& r, bool user, const CmdFault* fault);
    void start_conversion();
    void update_conversion();
    void finish_conversion();
    std::uint32_t ticks() const;
    const CmdFault* match_fault(const Request& r);

    mutable std::recursive_mutex mutex_;
    SensorProfile p_;
    std::deque<CmdFault> faults_;
    CmdFault taken_;
    std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();
    // Measuring state
    std::optional<std::chrono::steady_clock::time_point> conversion_started_;
    int conversions_finished_ = 0;
    int conversions_started_ = 0;
    int counter_ = 0;
    std::vector<float> values_;
    // The paged answers, built once per profile.
    std::optional<vornlib::Bytes> description_;
    std::optional<vornlib::Bytes> device_class_;
    std::optional<vornlib::Bytes> device_class_ext_;
    // Transfers
    Transfer user_;
    Transfer calib_;
    int resets_ = 0;
    int last_reset_code_ = -1;
    SimBootloader bootloader_;
    std::function<void(Lifecycle, int)> lifecycle_;
};

}  // namespace vornsim
