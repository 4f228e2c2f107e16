// Vocabulary of the bus protocol (command and status numbers, sub-commands,
// flags), the record of one response frame, the protocol's exception and the
// abstract protocol every concrete protocol derives from.
//
// Bus codes are nested unscoped enums inside a struct of the code's name, so
// `ZezuVerCmd::Discover` compares equal to the plain integer 1 and frames and
// records can carry plain integers. Integer enumerations offer `from_int`
// (nullopt for a number without a member) and `name`; the two flag
// enumerations (`ZezuVerStatus`, `VornCmdReadCurrentDataFlags`) accept every
// integer, their members combine with | and &.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/ordered_map.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "vornlib/vornlib/vornlib.h"
#include "vornlib/vornlib/vornprotocol/vorncrc.h"

namespace vornlib {

/// Largest number of data bytes one frame carries.
inline constexpr int VornMaxDataSize = 60;

/// Command number in bits 0-4 of a request's header byte.
struct ZezuVerCmd {
    enum Value : int {
        Discover = 1,
        Assign_Address = 2,
        Status = 3,
        Description = 4,
        Capabilities = 5,
        Version = 6,
        Reset = 7,
        Settings = 8,
        ReadCurrentData = 9,
        ReadNewData = 10,
        ReadLastData = 11,
        Trigger = 12,
        Bootloader = 13,
        UserConfig = 17,
        CalibrationConfig = 18,
        LastRsp = 31,
    };
    /// The member of that value; nullopt when no member has it.
    static std::optional<Value> from_int(int nb);
    /// The member's name ("Discover"); empty for a number without a member.
    static std::string_view name(int nb);
};

/// Status in bits 0-4 of a response's header byte: status code in bits 0-3,
/// the MoreDataAvailable flag in bit 4. A flag enumeration: every integer is
/// a valid status value.
struct ZezuVerStatus {
    enum Value : int {
        Ok = 0,
        Ok_Por = 1,
        Ok_WE = 2,
        Not_Ready = 5,
        Cmd_Error = 13,
        Pkg_Error = 14,
        Ccr_Error = 15,
        MoreDataAvailable = 16,
    };
    /// st <= (Ok_WE | Ok_Por): 0 to 3. A status with the more-data bit is not ok.
    static constexpr bool is_ok(int st) { return st <= (Ok_WE | Ok_Por); }
    /// Cmd_Error <= st < MoreDataAvailable: 13, 14 or 15.
    static constexpr bool is_error(int st) { return Cmd_Error <= st && st < MoreDataAvailable; }
    /// Name of the member whose value is exactly nb; empty when none.
    static std::string_view name(int nb);
};

/// Sub-command byte that opens the data of a UserConfig request.
struct VornCmdUserConfigSubcmd {
    enum Value : int {
        Write_Start = 1,
        Write_Data = 2,
        Write_End = 3,
        Read_Start = 4,
        Read_Data = 5,
        Read_End = 6
    };
    static std::optional<Value> from_int(int nb);
    static std::string_view name(int nb);
};

/// Sub-command byte that opens the data of a CalibrationConfig request
/// (same members and values as VornCmdUserConfigSubcmd, a separate type).
struct VornCmdCalibrationConfigSubcmd {
    enum Value : int {
        Write_Start = 1,
        Write_Data = 2,
        Write_End = 3,
        Read_Start = 4,
        Read_Data = 5,
        Read_End = 6
    };
    static std::optional<Value> from_int(int nb);
    static std::string_view name(int nb);
};

/// Status byte that opens the data of a UserConfig answer. Not the bus
/// status: Ok is 1 and Not_Ready 3 here.
struct VornCmdUserConfigStatus {
    enum Value : int {
        Ok = 1,
        Ok_Later = 2,
        Not_Ready = 3,
        Ident_Error = 4,
        Password_Error = 5,
        Size_Error = 6,
        Crc_Error = 7,
        Data_Error = 8,
        Validation_Error = 9,
        Activation_Error = 10,
        Program_Error = 11,
    };
    static std::optional<Value> from_int(int nb);
    static std::string_view name(int nb);
};

/// Status byte that opens the data of a CalibrationConfig answer (same
/// members and values as VornCmdUserConfigStatus, a separate type).
struct VornCmdCalibrationConfigStatus {
    enum Value : int {
        Ok = 1,
        Ok_Later = 2,
        Not_Ready = 3,
        Ident_Error = 4,
        Password_Error = 5,
        Size_Error = 6,
        Crc_Error = 7,
        Data_Error = 8,
        Validation_Error = 9,
        Activation_Error = 10,
        Program_Error = 11,
    };
    static std::optional<Value> from_int(int nb);
    static std::string_view name(int nb);
};

/// Flags of a ReadCurrentData answer. A flag enumeration: 4, 8 and their
/// combinations are valid values without a member.
struct VornCmdReadCurrentDataFlags {
    enum Value : int { Conversion_Active = 1, Warning_Error = 2 };
};

/// Sub-command byte of a Status request.
struct VornCmdStatusSubcmd {
    enum Value : int { LastEvent = 1, Eventbuffer = 2 };
    static std::optional<Value> from_int(int nb);
    static std::string_view name(int nb);
};

/// Key of an entry of the sensor's event buffer.
struct VornCmdStatusEvent {
    enum Value : int { SensorStatus = 1, SystemStatus = 2 };
    static std::optional<Value> from_int(int nb);
    static std::string_view name(int nb);
};

/// Problem name ("data", "crc", "seq") to message text, in the order the
/// entries were added.
using VornErrorMap = nlohmann::ordered_map<std::string, std::string>;

/// The three values of a response-frame read: status (0 to 31), data bytes,
/// error map or nullopt (never an empty map).
using VornReadResult = std::tuple<int, Bytes, std::optional<VornErrorMap>>;

/// One response frame as the protocol decoded it. Validates nothing.
struct VornProtocolRsp {
    int status = ZezuVerStatus::Ok;     ///< bits 0-4 of the header byte
    Bytes data;                         ///< data bytes; empty when the frame has none
    std::optional<VornErrorMap> error;  ///< nullopt when every check passed
    /// The data are configuration record bytes (a Read_Data answer; records
    /// carry a password field): the text form shows "<N record bytes>".
    bool mask_record_data = false;

    VornProtocolRsp() = default;
    VornProtocolRsp(int status, Bytes data = {}, std::optional<VornErrorMap> error = std::nullopt)
        : status(status), data(std::move(data)), error(std::move(error)) {}

    /// "Status: {}, Error: {}, Data: {}" with the error map as
    /// {'key': 'text', ...} or None and the data as b'...'.
    std::string str() const;
    /// ZezuVerStatus::is_ok of the status and no error map.
    bool is_ok() const { return ZezuVerStatus::is_ok(status) && !error.has_value(); }
    /// The status is exactly Not_Ready (5); 21 is not.
    bool not_ready() const { return status == ZezuVerStatus::Not_Ready; }
    /// The status carries the MoreDataAvailable bit (16).
    bool more_data_available() const { return (status & ZezuVerStatus::MoreDataAvailable) != 0; }
    /// Error status name (13 to 15) and "key: text" of each error-map entry,
    /// joined by "; "; empty when there is neither.
    std::string error_str() const;

  private:
    /// The data part of the text form. The one place that decides how the
    /// data bytes appear in printed responses, so a rule that keeps secret
    /// payloads out of log lines goes here.
    std::string data_text() const;
};

std::ostream& operator<<(std::ostream& os, const VornProtocolRsp& rsp);

/// Python-style bytes literal of `data`: b'..' with printable ASCII as
/// itself, \t \n \r, \\ and \' escaped, everything else as \xNN.
std::string bytes_repr(std::span<const std::uint8_t> data);

/// The protocol's exception; what() is exactly the message given.
class VornProtocolError : public VornLibError {
  public:
    explicit VornProtocolError(const std::string& message) : VornLibError(message) {}
};

/// Base of every protocol object. Not copyable; derived protocols implement
/// write and read and may add overloads with further (defaulted) arguments.
class AbstractVornProtocol {
  public:
    static constexpr int MaxDataSize = VornMaxDataSize;
    /// The frame checksum; derived protocols reach it only through this name.
    using crc = VornCrc;

    AbstractVornProtocol() = default;
    AbstractVornProtocol(const AbstractVornProtocol&) = delete;
    AbstractVornProtocol& operator=(const AbstractVornProtocol&) = delete;
    virtual ~AbstractVornProtocol() = default;

    /// Sends one request frame with command number `cmd` and the data bytes
    /// (empty: a request without data). No operation here looks at the result.
    virtual bool write(int cmd, const Bytes& data = {}) = 0;
    /// Reads one response frame: status, data, error map or nullopt.
    virtual VornReadResult read() = 0;
    /// write, then read; a failed write is still followed by the read.
    virtual VornReadResult transfer(int cmd, const Bytes& data = {});
    /// write(Discover) without data, then read.
    virtual VornReadResult discover();
    /// read, wrapped into a VornProtocolRsp.
    virtual VornProtocolRsp read_pr();

    /// Name of the ZezuVerStatus member equal to nb & 15 (29 -> "Cmd_Error",
    /// 16 -> "Ok"); empty when none.
    static std::string status_str(int nb);
    /// Name of the ZezuVerCmd member equal to nb; empty when none.
    static std::string cmd_str(int nb);
};

}  // namespace vornlib

template <>
struct fmt::formatter<vornlib::VornProtocolRsp> : fmt::formatter<std::string> {
    auto format(const vornlib::VornProtocolRsp& rsp, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(rsp.str(), ctx);
    }
};
