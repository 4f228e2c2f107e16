// The simulated sensor's bootloader: the device side of bus command 13
// (Begin, Data, End, Apply, Leave with 16-bit statuses) and of LastRsp (31),
// which a sensor in its bootloader (device class 1) answers. SimCommands owns
// one and hands it those two commands; see sim_commands.h.
//
// Description block. The real description format belongs to the sensor's
// firmware; the simulated bootloader reads a layout of its own, SimDsc
// (42 bytes, little-endian):
//   0-1 version major, 2-3 version minor, 4-5 software number,
//   6-9 image length, 10-41 SHA-256 of the image.
//
// What it checks, and answers for cause:
//   Begin    6 data bytes, else Error_Length; type Desc (at most 1024 bytes,
//            else Error_Size) or Image (an accepted description first, else
//            Error_Sequence; at most bl_flash_size, else Error_No_Space; the
//            description's image length, else Error_Size); other types
//            Error_Selected_Desc_Type. Ok.
//   Data     offset equal to the bytes received so far, else Error_Sequence;
//            not beyond the announced size, else Error_Length. Desc:
//            Ok_Received. Image: Ok_Received, Ok_Wait when the write buffer is
//            full, and for the chunk that completes the image Image_Received
//            when its SHA-256 is the description's, else Error_Validation.
//   End      every announced byte received, else Error_Length. Desc: a SimDsc
//            (else Error_In_Desc) whose software number is the application's
//            the bootloader serves ("application" entry, else "otp-1"; else
//            Error_SwNumber). Image: verified, else Error_Validation.
//   Apply    after the image's End, else Error_Sequence.
//   Leave    Ok; the sensor then starts its application (sim_restart.h
//            plays the restart for in-process tests).
//   other    Error_Cmd; LastRsp answers the last command's answer again, or
//            Not_Ready while the bootloader is still busy with it.
// A request without data gets the bus status Pkg_Error.
//
// Faults (CmdFault with cmd 13 and subcmd the bootloader command): BlStatus
// carries the command out and answers the status `value` instead; NotReady
// answers the command and the next `value` - 1 polls Not_Ready, then the
// verdict.
//
// Not thread-safe on its own: SimCommands calls it under its lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tests/sim/sim_core.h"
#include "tests/sim/sim_profile.h"

namespace vornsim {

/// The simulated bootloader's description block.
struct SimDsc {
    static constexpr std::size_t kSize = 42;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t sw_nb = 0;
    std::uint32_t image_length = 0;
    std::array<std::uint8_t, 32> sha256{};

    Bytes pack() const;
    /// nullopt unless `data` is exactly kSize bytes.
    static std::optional<SimDsc> parse(std::span<const std::uint8_t> data);
    /// The description that makes the bootloader take `image`.
    static SimDsc for_image(std::span<const std::uint8_t> image, std::uint16_t major,
                            std::uint16_t minor, std::uint16_t sw_nb);
};

/// SHA-256 of `data` (OpenSSL).
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

/// What the bootloader got and did, for tests.
struct BootloaderRecord {
    Bytes description;               ///< bytes of the last description transfer
    Bytes image;                     ///< bytes of the last image transfer
    std::optional<SimDsc> accepted;  ///< the description its End took
    bool image_verified = false;     ///< the image's hash matched
    bool applied = false;            ///< Apply was answered Ok
    bool left = false;               ///< Leave was answered
    std::vector<int> commands;       ///< bootloader command byte of every request, in order
    int polls = 0;                   ///< LastRsp requests
    int overruns = 0;                ///< Data requests that came while the buffer flushed
};

struct CmdFault;

class SimBootloader {
  public:
    using Clock = std::chrono::steady_clock;

    /// A Bootloader (13) request.
    Answer command(const Request& r, const SensorProfile& p, const CmdFault* fault,
                   Clock::time_point now = Clock::now());
    /// A LastRsp (31) request.
    Answer last_response(Clock::time_point now = Clock::now());

    const BootloaderRecord& record() const { return rec_; }
    /// Forgets everything (a new profile).
    void reset() { *this = SimBootloader{}; }

  private:
    enum class Xfer { None, Desc, Image };
    int begin(const Request& r, const SensorProfile& p, std::chrono::microseconds& delay);
    int data(const Request& r, const SensorProfile& p, Clock::time_point now,
             std::chrono::microseconds& delay, bool& overrun);
    int end(const Request& r, const SensorProfile& p, Clock::time_point now);

    BootloaderRecord rec_;
    Xfer xfer_ = Xfer::None;
    std::uint32_t announced_ = 0;
    bool image_done_ = false;
    std::uint32_t buffered_ = 0;
    Clock::time_point flush_until_{};
    Clock::time_point busy_until_{};
    int busy_polls_ = 0;
    std::optional<Answer> last_;
};

}  // namespace vornsim
