// The sensor bootloader's own protocol, spoken inside the bus command
// Bootloader (13): its commands and statuses, the status word's decoding, its
// exceptions, and StmBlProtocol, the command protocol with the bootloader's
// one-step command and its two block transfers (description and image).
//
// Every bootloader command is the data of one Bootloader request (command
// byte first, multi-byte arguments little-endian); every answer carries the
// bootloader's status as an unsigned 16-bit number in its data. A command the
// bootloader is still working on is answered with the bus status Not_Ready
// and polled with LastRsp (31) every 0.2 s.
//
// Failures: an answer that fails at bus level (an error status, a frame
// problem, no answer at all, a poll that stays Not_Ready for 60 s) raises
// StmBlErrorProto; a status the step does not accept raises
// StmBlErrorBlStatus. Adapter errors (IOError) and packing errors
// (LayoutError) pass unchanged.
//
// The adapter must be open while an operation runs (the caller's `opened`
// scope); nothing here opens or closes it. Used from one thread at a time.
#pragma once

#include <QtGlobal>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "vornlib/vornlib/vornlib.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

class QIODevice;

namespace vornlib {

/// Bootloader command, data byte 0 of a Bootloader request.
struct BlCmd {
    enum Value : int { Begin = 1, Data = 2, End = 3, Apply = 4, Leave = 10 };
    static std::optional<Value> from_int(int nb);
    static std::string_view name(int nb);
};

/// Block type, the first argument of Begin.
struct BlType {
    enum Value : int { Desc = 1, Image = 2 };
    static std::optional<Value> from_int(int nb);
    static std::string_view name(int nb);
};

/// Entry types inside a description block. The configurator sends the block
/// as the archive holds it and never looks inside.
struct BlDescType {
    enum Value : int { None_ = 0, Application = 1, Command = 2 };
    static std::optional<Value> from_int(int nb);
    static std::string_view name(int nb);
};

/// Commands of a description entry of type Command.
struct BlDescTypeCmd {
    enum Value : int { Numbers = 1, Stm_Bootloader = 2, Erase_Application = 3 };
    static std::optional<Value> from_int(int nb);
    static std::string_view name(int nb);
};

/// The bootloader's status word. Error_ (-1) never travels on the wire: it
/// marks answer data that is no valid status; its name is "_Error".
struct BlStatus {
    enum Value : int {
        Error_ = -1,
        Ok = 1,
        Ok_Received = 5,
        Ok_Wait = 6,
        Image_Received = 10,
        Error = 50,
        Error_Internal = 51,
        Error_Cmd = 52,
        Error_Selected_Desc = 70,
        Error_Selected_Desc_Type = 71,
        Error_In_Desc = 90,
        Error_In_Desc_Cmd = 91,
        Error_No_Space = 110,
        Error_Sequence = 111,
        Error_Size = 112,
        Error_Length = 113,
        Error_Signature = 130,
        Error_Validation = 131,
        Error_Plausibility = 132,
        Error_Post_Validation = 133,
        Error_SerialNumber = 150,
        Error_SwNumber = 151,
        Error_PrintNumber = 152,
        Error_HwConfig = 153,
        Error_No_Application = 154,
        Error_Uid = 155,
        Error_Version = 156,
    };
    static std::optional<Value> from_int(int nb);
    /// The member's name as log lines and exception texts print it ("Ok",
    /// "_Error"); empty for a number without a member.
    static std::string_view name(int nb);
    /// Exactly two bytes, low byte first, naming a member: that member;
    /// anything else: Error_. Never throws.
    static Value from_bytes(std::span<const std::uint8_t> data);
};

/// Base of the bootloader errors; callers catch this one.
class StmBlError : public VornLibError {
  public:
    using VornLibError::VornLibError;
};

/// An answer failed at bus level; what() is its error_str().
class StmBlErrorProto : public StmBlError {
  public:
    explicit StmBlErrorProto(VornProtocolRsp rsp);
    VornProtocolRsp rsp;
};

/// The bootloader answered with a status the step does not accept; what()
/// is the status's name.
class StmBlErrorBlStatus : public StmBlError {
  public:
    explicit StmBlErrorBlStatus(BlStatus::Value st);
    BlStatus::Value status;
};

// The inherited read_pr/write overloads stay as they are.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
class StmBlProtocol : public VornProtocol {
  public:
    /// Position reached (bytes of the block sent so far) and the block's size.
    using Progress = std::function<void(qint64, qint64)>;

    /// Most LastRsp polls of one command: 60 s of 0.2 s sleeps.
    static constexpr int kMaxPolls = 300;
    static constexpr double kPollInterval = 0.2;
    /// The image transfer's pause after Ok_Wait.
    static constexpr double kWaitPause = 0.5;
    /// Chunk bytes per Data request: the data field less command and offset.
    static constexpr int kChunkSize = MaxDataSize - 5;

    using VornProtocol::VornProtocol;

    /// Sends the description block read from `bio` (from its current
    /// position to its end): Begin, Data chunks, End. `size` is announced in
    /// Begin and passed to `progress` unchanged.
    void write_desc(QIODevice& bio, qint64 size, const Progress& progress = {});
    /// The same for the firmware image; Data may also be answered Ok_Wait
    /// (pause, go on) and Image_Received (the image is complete: End next).
    void write_image(QIODevice& bio, qint64 size, const Progress& progress = {});
    /// One command without arguments (Apply, Leave), polled while Not_Ready;
    /// returns when the status is Ok or listed in `ok`.
    void simple_cmd(BlCmd::Value cmd, std::span<const BlStatus::Value> ok = {});
    void simple_cmd(BlCmd::Value cmd, std::initializer_list<BlStatus::Value> ok) {
        simple_cmd(cmd, std::span<const BlStatus::Value>(ok.begin(), ok.size()));
    }

  private:
    void write_block(bool image, QIODevice& bio, qint64 size, const Progress& progress);
    /// Sends the bootloader command and reads its answer (no polling).
    VornProtocolRsp exchange(const Bytes& data);
    /// Polls while `rsp` is Not_Ready, at most kMaxPolls times.
    VornProtocolRsp poll(VornProtocolRsp rsp);
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

}  // namespace vornlib
