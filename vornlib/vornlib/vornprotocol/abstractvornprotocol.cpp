/*
 * Supplies the name tables of the bus codes, the text forms of a response, and the default
 * operations of the abstract protocol. Each from_int and name passes its own table to the shared
 * lookup helpers. The default operations are built on the virtual write and read, so a derived
 * protocol that implements those two gets transfer, discover and read_pr as well. Text output runs
 * through one chain: the stream operator calls str, which calls data_text, which either hides the
 * data or hands them to bytes_repr.
 */
#include "vornlib/vornlib/vornprotocol/abstractvornprotocol.h"

#include <array>
#include <utility>

#include "vornlib/vornlib/vornprotocol/enum_table.h"

namespace vornlib {
namespace {

using enum_table::fromIn;
using enum_table::nameIn;

using C = ZezuVerCmd;
// The numbers jump from 13 to 17 and from 18 to 31; a number in a gap has no member and no name.
constexpr std::array<std::pair<C::Value, std::string_view>, 16> kCmd{{
    {C::Discover, "Discover"},
    {C::Assign_Address, "Assign_Address"},
    {C::Status, "Status"},
    {C::Description, "Description"},
    {C::Capabilities, "Capabilities"},
    {C::Version, "Version"},
    {C::Reset, "Reset"},
    {C::Settings, "Settings"},
    {C::ReadCurrentData, "ReadCurrentData"},
    {C::ReadNewData, "ReadNewData"},
    {C::ReadLastData, "ReadLastData"},
    {C::Trigger, "Trigger"},
    {C::Bootloader, "Bootloader"},
    {C::UserConfig, "UserConfig"},
    {C::CalibrationConfig, "CalibrationConfig"},
    {C::LastRsp, "LastRsp"},
}};

using S = ZezuVerStatus;
// Holds single members only. Combined values such as 3 (Ok_Por with Ok_WE) or 17 (Ok_Por with
// MoreDataAvailable) are legal statuses but have no row, so their name is empty.
constexpr std::array<std::pair<S::Value, std::string_view>, 8> kStatus{{
    {S::Ok, "Ok"},
    {S::Ok_Por, "Ok_Por"},
    {S::Ok_WE, "Ok_WE"},
    {S::Not_Ready, "Not_Ready"},
    {S::Cmd_Error, "Cmd_Error"},
    {S::Pkg_Error, "Pkg_Error"},
    {S::Ccr_Error, "Ccr_Error"},
    {S::MoreDataAvailable, "MoreDataAvailable"},
}};

// Builds the table for any struct whose Value enum has these six members. The pairs carry
// T::Value, so the user and calibration tables remain different types and their from_int results
// cannot be mixed up.
template <typename T>
constexpr std::array<std::pair<typename T::Value, std::string_view>, 6> subcmdMembers() {
    return {{
        {T::Write_Start, "Write_Start"},
        {T::Write_Data, "Write_Data"},
        {T::Write_End, "Write_End"},
        {T::Read_Start, "Read_Start"},
        {T::Read_Data, "Read_Data"},
        {T::Read_End, "Read_End"},
    }};
}

// Same scheme for the configuration status codes. A member added to either struct needs a row
// here, and therefore must exist in both structs.
template <typename T>
constexpr std::array<std::pair<typename T::Value, std::string_view>, 11> configStatusMembers() {
    return {{
        {T::Ok, "Ok"},
        {T::Ok_Later, "Ok_Later"},
        {T::Not_Ready, "Not_Ready"},
        {T::Ident_Error, "Ident_Error"},
        {T::Password_Error, "Password_Error"},
        {T::Size_Error, "Size_Error"},
        {T::Crc_Error, "Crc_Error"},
        {T::Data_Error, "Data_Error"},
        {T::Validation_Error, "Validation_Error"},
        {T::Activation_Error, "Activation_Error"},
        {T::Program_Error, "Program_Error"},
    }};
}

// Evaluated at compile time, so no start-up order applies to these four tables.
constexpr auto kUserSub = subcmdMembers<VornCmdUserConfigSubcmd>();
constexpr auto kCalSub = subcmdMembers<VornCmdCalibrationConfigSubcmd>();
constexpr auto kUserSt = configStatusMembers<VornCmdUserConfigStatus>();
constexpr auto kCalSt = configStatusMembers<VornCmdCalibrationConfigStatus>();
constexpr std::array<std::pair<VornCmdStatusSubcmd::Value, std::string_view>, 2> kStatusSub{{
    {VornCmdStatusSubcmd::LastEvent, "LastEvent"},
    {VornCmdStatusSubcmd::Eventbuffer, "Eventbuffer"},
}};
constexpr std::array<std::pair<VornCmdStatusEvent::Value, std::string_view>, 2> kEvent{{
    {VornCmdStatusEvent::SensorStatus, "SensorStatus"},
    {VornCmdStatusEvent::SystemStatus, "SystemStatus"},
}};

// Python-style repr of a text: single quotes, backslash and quote escaped.
std::string quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // The backslash itself must be escaped too, otherwise an original backslash could not be
        // told from an added one. The text it's becomes 'it\'s'.
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

}  // namespace

std::optional<ZezuVerCmd::Value> ZezuVerCmd::from_int(int nb) {
    return fromIn(kCmd, nb);
}
std::string_view ZezuVerCmd::name(int nb) {
    return nameIn(kCmd, nb);
}
std::string_view ZezuVerStatus::name(int nb) {
    return nameIn(kStatus, nb);
}
std::optional<VornCmdUserConfigSubcmd::Value> VornCmdUserConfigSubcmd::from_int(int nb) {
    return fromIn(kUserSub, nb);
}
std::string_view VornCmdUserConfigSubcmd::name(int nb) {
    return nameIn(kUserSub, nb);
}
std::optional<VornCmdCalibrationConfigSubcmd::Value> VornCmdCalibrationConfigSubcmd::from_int(
    int nb) {
    return fromIn(kCalSub, nb);
}
std::string_view VornCmdCalibrationConfigSubcmd::name(int nb) {
    return nameIn(kCalSub, nb);
}
std::optional<VornCmdUserConfigStatus::Value> VornCmdUserConfigStatus::from_int(int nb) {
    return fromIn(kUserSt, nb);
}
std::string_view VornCmdUserConfigStatus::name(int nb) {
    return nameIn(kUserSt, nb);
}
std::optional<VornCmdCalibrationConfigStatus::Value> VornCmdCalibrationConfigStatus::from_int(
    int nb) {
    return fromIn(kCalSt, nb);
}
std::string_view VornCmdCalibrationConfigStatus::name(int nb) {
    return nameIn(kCalSt, nb);
}
std::optional<VornCmdStatusSubcmd::Value> VornCmdStatusSubcmd::from_int(int nb) {
    return fromIn(kStatusSub, nb);
}
std::string_view VornCmdStatusSubcmd::name(int nb) {
    return nameIn(kStatusSub, nb);
}
std::optional<VornCmdStatusEvent::Value> VornCmdStatusEvent::from_int(int nb) {
    return fromIn(kEvent, nb);
}
std::string_view VornCmdStatusEvent::name(int nb) {
    return nameIn(kEvent, nb);
}

std::string bytes_repr(std::span<const std::uint8_t> data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "b'";
    for (std::uint8_t b : data) {
        // Backslash and quote lie inside the printable range, so their cases have to come before
        // the range test in default. The bytes 0x41, 0x0A, 0xFF give b'A\n\xff'.
        switch (b) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            default:
                // 0x7F (DEL) is excluded because it is a control character, and bytes from 0x80 up
                // are not ASCII; both go out as hex.
                if (b >= 0x20 && b < 0x7F) {
                    out.push_back(static_cast<char>(b));
                } else {
                    out += "\\x";
                    // High half first, always two digits: 0x0A >> 4 is 0 and 0xAF & 0x0F is 15,
                    // giving f. Since b is unsigned, both indexes stay within 0 to 15.
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0x0F]);
                }
        }
    }
    out.push_back('\'');
    return out;
}

std::string VornProtocolRsp::data_text() const {
    // Only the byte count leaves this function when the mask is set. The flag must be set before
    // the response is printed, as it defaults to false.
    if (mask_record_data) return fmt::format("<{} record bytes>", data.size());
    return bytes_repr(data);
}

std::string VornProtocolRsp::str() const {
    std::string err;
    if (!error) {
        err = "None";
    } else {
        err = "{";
        bool first = true;
        // The map iterates in insertion order, so problems appear in the order the protocol
        // recorded them.
        for (const auto& [key, text] : *error) {
            if (!first) err += ", ";
            first = false;
            err += quoted(key) + ": " + quoted(text);
        }
        err += "}";
    }
    return fmt::format("Status: {}, Error: {}, Data: {}", status, err, data_text());
}

std::string VornProtocolRsp::error_str() const {
    std::string out;
    // Puts the separator before each part except the first, judged by whether out is still empty.
    // Status 13 with a crc entry "bad" gives "Cmd_Error; crc: bad".
    auto add = [&out](std::string_view part) {
        if (!out.empty()) out += "; ";
        out += part;
    };
    // is_error holds for 13 to 15 only, so a status with bit 16 set, such as 29, adds no name
    // here.
    if (ZezuVerStatus::is_error(status)) add(ZezuVerStatus::name(status));
    if (error)
        for (const auto& [key, text] : *error) add(key + ": " + text);
    return out;
}

std::ostream& operator<<(std::ostream& os, const VornProtocolRsp& rsp) {
    return os << rsp.str();
}

VornReadResult AbstractVornProtocol::transfer(int cmd, const Bytes& data) {
    // The bool result is dropped on purpose of the contract: the read follows in either case, and
    // a caller learns the outcome from the read's status and error map.
    write(cmd, data);
    return read();
}

VornReadResult AbstractVornProtocol::discover() {
    write(ZezuVerCmd::Discover);
    return read();
}

VornProtocolRsp AbstractVornProtocol::read_pr() {
    // The tuple is unpacked into local values, so the data and the error map can be moved into the
    // response without copying. The mask flag is left false; a caller reading record bytes has to
    // set it.
    auto [status, data, error] = read();
    return VornProtocolRsp(status, std::move(data), std::move(error));
}

std::string AbstractVornProtocol::status_str(int nb) {
    // Masking removes the MoreDataAvailable bit before the lookup, so 18 gives "Ok_WE". The result
    // is never "MoreDataAvailable", and 19 gives empty text because 3 has no row.
    return std::string(ZezuVerStatus::name(nb & 15));
}

std::string AbstractVornProtocol::cmd_str(int nb) {
    // No mask is applied here: a number above 31 is looked up as it stands and finds no name.
    return std::string(ZezuVerCmd::name(nb));
}

}  // namespace vornlib
