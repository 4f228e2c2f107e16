/*
 * Moves a description block or a firmware image into the sensor's bootloader and sends its
 * one-step commands. A transfer runs Begin, then Data chunks until a short chunk or
 * Image_Received, then End; a step that fails logs its reason and throws, so nothing after it is
 * sent. Each step goes through exchange(), one request and its answer, and the bus status is
 * checked before the bootloader's own status word is acted on. poll() is added for simple_cmd()
 * and End. The tables at the top serve from_int() and name() of the enumerations.
 */
#include "vornlib/vornlib/vornprotocol/stmblprotocol.h"

#include <fmt/format.h>

#include <QIODevice>
#include <algorithm>
#include <array>
#include <utility>

#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/vornprotocol/enum_table.h"

namespace vornlib {

namespace {

// The package set-up runs before getLogger() is called; the static reference makes both happen
// once, at the first use of the log.
vornlog::Logger& logger() {
    static vornlog::Logger& l = []() -> vornlog::Logger& {
        ensure_package_loaded();
        return vornlog::getLogger("vornlib.vornlib.vornprotocol.stmblprotocol");
    }();
    return l;
}

using enum_table::fromIn;
using enum_table::nameIn;

constexpr std::array<std::pair<BlCmd::Value, std::string_view>, 5> kCmd{{
    {BlCmd::Begin, "Begin"},
    {BlCmd::Data, "Data"},
    {BlCmd::End, "End"},
    {BlCmd::Apply, "Apply"},
    {BlCmd::Leave, "Leave"},
}};

constexpr std::array<std::pair<BlType::Value, std::string_view>, 2> kType{{
    {BlType::Desc, "Desc"},
    {BlType::Image, "Image"},
}};

constexpr std::array<std::pair<BlDescType::Value, std::string_view>, 3> kDescType{{
    {BlDescType::None_, "None_"},
    {BlDescType::Application, "Application"},
    {BlDescType::Command, "Command"},
}};

constexpr std::array<std::pair<BlDescTypeCmd::Value, std::string_view>, 3> kDescTypeCmd{{
    {BlDescTypeCmd::Numbers, "Numbers"},
    {BlDescTypeCmd::Stm_Bootloader, "Stm_Bootloader"},
    {BlDescTypeCmd::Erase_Application, "Erase_Application"},
}};

using S = BlStatus;
// The array length must match the entries: too few would leave value-initialised pairs, so that
// from_int(0) returned a member without a name, and too many do not compile.
constexpr std::array<std::pair<S::Value, std::string_view>, 27> kStatus{{
    {S::Error_, "_Error"},
    {S::Ok, "Ok"},
    {S::Ok_Received, "Ok_Received"},
    {S::Ok_Wait, "Ok_Wait"},
    {S::Image_Received, "Image_Received"},
    {S::Error, "Error"},
    {S::Error_Internal, "Error_Internal"},
    {S::Error_Cmd, "Error_Cmd"},
    {S::Error_Selected_Desc, "Error_Selected_Desc"},
    {S::Error_Selected_Desc_Type, "Error_Selected_Desc_Type"},
    {S::Error_In_Desc, "Error_In_Desc"},
    {S::Error_In_Desc_Cmd, "Error_In_Desc_Cmd"},
    {S::Error_No_Space, "Error_No_Space"},
    {S::Error_Sequence, "Error_Sequence"},
    {S::Error_Size, "Error_Size"},
    {S::Error_Length, "Error_Length"},
    {S::Error_Signature, "Error_Signature"},
    {S::Error_Validation, "Error_Validation"},
    {S::Error_Plausibility, "Error_Plausibility"},
    {S::Error_Post_Validation, "Error_Post_Validation"},
    {S::Error_SerialNumber, "Error_SerialNumber"},
    {S::Error_SwNumber, "Error_SwNumber"},
    {S::Error_PrintNumber, "Error_PrintNumber"},
    {S::Error_HwConfig, "Error_HwConfig"},
    {S::Error_No_Application, "Error_No_Application"},
    {S::Error_Uid, "Error_Uid"},
    {S::Error_Version, "Error_Version"},
}};

// The range check comes before the first push_back, so b is unchanged when it throws. The size
// 1000 is 0x3E8 and goes out as E8 03 00 00.
void put_u32(Bytes& b, qint64 v, const char* field) {
    if (v < 0 || v > 0xFFFFFFFFLL)
        throw LayoutError(fmt::format("{} does not fit an unsigned 32-bit field: {}", field, v));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::optional<BlCmd::Value> BlCmd::from_int(int nb) {
    return fromIn(kCmd, nb);
}
std::string_view BlCmd::name(int nb) {
    return nameIn(kCmd, nb);
}
std::optional<BlType::Value> BlType::from_int(int nb) {
    return fromIn(kType, nb);
}
std::string_view BlType::name(int nb) {
    return nameIn(kType, nb);
}
std::optional<BlDescType::Value> BlDescType::from_int(int nb) {
    return fromIn(kDescType, nb);
}
std::string_view BlDescType::name(int nb) {
    return nameIn(kDescType, nb);
}
std::optional<BlDescTypeCmd::Value> BlDescTypeCmd::from_int(int nb) {
    return fromIn(kDescTypeCmd, nb);
}
std::string_view BlDescTypeCmd::name(int nb) {
    return nameIn(kDescTypeCmd, nb);
}
std::optional<BlStatus::Value> BlStatus::from_int(int nb) {
    return fromIn(kStatus, nb);
}
std::string_view BlStatus::name(int nb) {
    return nameIn(kStatus, nb);
}

BlStatus::Value BlStatus::from_bytes(std::span<const std::uint8_t> data) {
    if (data.size() != 2) return Error_;
    // Low byte first: the bytes 46 00 (hex) give 70, Error_Selected_Desc.
    const int nb = data[0] | (data[1] << 8);
    // -1 is no wire value: a word can never decode to Error_ by accident.
    const auto v = from_int(nb);
    return v ? *v : Error_;
}

// The base class is initialised first, so error_str() is read while r still holds the answer;
// after that r is moved into rsp.
StmBlErrorProto::StmBlErrorProto(VornProtocolRsp r)
    : StmBlError(r.error_str()), rsp(std::move(r)) {}

StmBlErrorBlStatus::StmBlErrorBlStatus(BlStatus::Value st)
    : StmBlError(std::string(BlStatus::name(st))), status(st) {}

VornProtocolRsp StmBlProtocol::exchange(const Bytes& data) {
    write(ZezuVerCmd::Bootloader, data);
    return read_pr();
}

VornProtocolRsp StmBlProtocol::poll(VornProtocolRsp rsp) {
    // A bootloader that stays busy is a failure the caller sees, not a hang.
    for (int polls = 0; rsp.not_ready(); ++polls) {
        // Checked before the sleep, so the loop gives up on the 301st Not_Ready answer: the first
        // one and 300 polled ones. That last answer is returned with a "poll" entry added to
        // whatever error map it has.
        if (polls == kMaxPolls) {
            if (!rsp.error) rsp.error.emplace();
            (*rsp.error)["poll"] = "not ready after 60 s";
            break;
        }
        sleep(kPollInterval);
        write(ZezuVerCmd::LastRsp);
        rsp = read_pr();
    }
    return rsp;
}

void StmBlProtocol::simple_cmd(BlCmd::Value cmd, std::span<const BlStatus::Value> ok) {
    VornProtocolRsp rsp = poll(exchange(Bytes{static_cast<std::uint8_t>(cmd)}));
    const BlStatus::Value st = BlStatus::from_bytes(rsp.data);
    if (!rsp.is_ok()) {
        logger().error("cmd {}: bus error: {}", BlCmd::name(cmd), rsp.error_str());
        throw StmBlErrorProto(std::move(rsp));
    }
    // An extra accepted status returns here; Ok itself needs no place in the list, because the
    // test below lets it pass.
    if (std::find(ok.begin(), ok.end(), st) != ok.end()) return;
    if (st != BlStatus::Ok) {
        logger().error("cmd {}: stm returned: {}", BlCmd::name(cmd), BlStatus::name(st));
        throw StmBlErrorBlStatus(st);
    }
}

void StmBlProtocol::write_desc(QIODevice& bio, qint64 size, const Progress& progress) {
    write_block(false, bio, size, progress);
}

void StmBlProtocol::write_image(QIODevice& bio, qint64 size, const Progress& progress) {
    write_block(true, bio, size, progress);
}

void StmBlProtocol::write_block(bool image, QIODevice& bio, qint64 size, const Progress& progress) {
    auto& log = logger();
    const std::string_view what = image ? "write image" : "write desc";
    // Both error lambdas end in a throw, so the code after a call to them handles accepted answers
    // only. The text is logged before rsp is moved away.
    auto bus_error = [&](BlCmd::Value step, VornProtocolRsp rsp) {
        log.error("{}: cmd {}: bus error: {}", what, BlCmd::name(step), rsp.error_str());
        throw StmBlErrorProto(std::move(rsp));
    };
    auto status_error = [&](BlCmd::Value step, BlStatus::Value st) {
        log.error("{}: cmd {}: stm returned: {}", what, BlCmd::name(step), BlStatus::name(st));
        throw StmBlErrorBlStatus(st);
    };
    // Called after the chunk was read, so bio.pos() already counts it; an empty progress function
    // is skipped.
    auto report = [&] {
        if (progress) progress(bio.pos(), size);
    };

    if (image)
        log.debug("image size: {}", size);
    else
        log.debug("desc size: {}", size);
    // The request is six bytes: command, block type and size. A size beyond 32 bits throws in
    // put_u32 before anything goes out.
    Bytes begin{static_cast<std::uint8_t>(BlCmd::Begin),
                static_cast<std::uint8_t>(image ? BlType::Image : BlType::Desc)};
    put_u32(begin, size, "size");
    VornProtocolRsp rsp = exchange(begin);
    if (!rsp.is_ok()) bus_error(BlCmd::Begin, std::move(rsp));
    if (const auto st = BlStatus::from_bytes(rsp.data); st != BlStatus::Ok)
        status_error(BlCmd::Begin, st);

    Bytes data;
    data.reserve(MaxDataSize);
    for (;;) {
        // Taken before read() moves the position, so the offset names the chunk's first byte. It
        // is the device's own position: a bio that starts at 0 gives 0, kChunkSize, 2 *
        // kChunkSize.
        const qint64 offset = bio.pos();
        const QByteArray chunk = bio.read(kChunkSize);
        data.assign(1, static_cast<std::uint8_t>(BlCmd::Data));
        put_u32(data, offset, "offset");
        data.insert(data.end(), chunk.begin(), chunk.end());
        rsp = exchange(data);
        if (!rsp.is_ok()) bus_error(BlCmd::Data, std::move(rsp));
        const BlStatus::Value st = BlStatus::from_bytes(rsp.data);
        if (st == BlStatus::Ok_Received) {
            report();
        } else if (image && st == BlStatus::Ok_Wait) {
            // The bootloader took the chunk but needs time to flash its buffer.
            log.debug("write image: wait a short time");
            sleep(kWaitPause);
        } else if (image && st == BlStatus::Image_Received) {
            report();
            log.debug("write image: cmd {}: image complete, hash ok", BlCmd::name(BlCmd::Data));
            break;
        } else if (image && st == BlStatus::Error_Validation) {
            log.error("write image: cmd {}: image complete, hash verification failed",
                      BlCmd::name(BlCmd::Data));
            throw StmBlErrorBlStatus(st);
        } else {
            status_error(BlCmd::Data, st);
        }
        // A chunk below the full size marks the end of the block. A block whose size is an exact
        // multiple of kChunkSize thus ends with one more Data request without block bytes, unless
        // Image_Received has left the loop before.
        if (chunk.size() < kChunkSize) break;
    }

    // End is the one transfer step that is polled: a Not_Ready answer is waited out here with
    // LastRsp requests.
    rsp = poll(exchange(Bytes{static_cast<std::uint8_t>(BlCmd::End)}));
    if (!rsp.is_ok()) bus_error(BlCmd::End, std::move(rsp));
    if (const auto st = BlStatus::from_bytes(rsp.data); st != BlStatus::Ok)
        status_error(BlCmd::End, st);
}

}  // namespace vornlib
