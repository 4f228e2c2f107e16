// The viewer's bus client: request and answer frames for USB HID, the answer
// parse rule, the transport interface `Bus`, and `Zezuver`, the client over
// one transport with its 2-bit sequence counter and paged reads.
//
// The viewer's variant of the bus protocol: every request goes to bus address
// 1 and carries no CRC byte; the answer's CRC byte is kept but never checked;
// single exchanges number their frames 1, 2, 3, 0, 1, ... while every page of
// a paged read carries sequence number 0; an answer is ok when its status code
// is 0, 1 or 2, whatever its more-data bit says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "viewer/zezuver/records.h"
#include "viewer/zezuver/result.h"

namespace vornviewer::zezuver {

using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::system_clock::time_point;

/// Command numbers.
enum ZezuVerCmd : std::uint8_t {
    CmdDiscover = 1,
    CmdAssignAddress = 2,
    CmdStatus = 3,
    CmdDescription = 4,
    CmdCapabilities = 5,
    CmdVersion = 6,
    CmdReset = 7,
    CmdSettings = 8,
    CmdReadCurrentData = 9,
    CmdReadNewData = 10,
    CmdReadLastData = 11,
    CmdTrigger = 12,
    CmdBootloader = 13,
    CmdUserConfig = 17,
};

/// Command name ("Discover", ...); empty for numbers without a name.
std::string zezuVerCmdString(std::uint8_t cmd);
/// Status text of (status AND 0x0F), plus " More data" when bit 4 is set.
std::string zezuVerStatusString(std::uint8_t status);

/// One request.
struct VornTxPkg {
    std::uint8_t Addr = 1;
    std::uint8_t Cmd = 0;
    Bytes Data;
    std::uint8_t Seq = 0;
    std::uint8_t crc = 0;  ///< never set, never sent
    TimePoint Ts{};        ///< set by the transport when written

    /// Address, header byte, and (when data follows) length byte and data. No CRC.
    Bytes Pack() const;
    /// "cmd: 9 (ReadCurrentData), seq: 1, len: 1, data: [1], crc: 0" (address
    /// first when it is not 1).
    std::string String() const;
};

/// One answer.
struct VornRxPkg {
    std::uint8_t Addr = 0;
    std::uint8_t Status = 0;  ///< bits 0-4 of the header: code in 0-3, more data in 4
    Bytes Data;
    std::uint8_t Seq = 0;
    std::uint8_t crc = 0;  ///< as received, never verified
    TimePoint Ts{};        ///< set by the transport when received

    /// Status code 0, 1 or 2 (more-data bit ignored).
    bool IsOk() const;
    bool MoreDataAvailable() const { return (Status & 0x10) != 0; }
    std::string String() const;
};

/// Parses the bytes of one input report; none when they hold no answer.
std::optional<VornRxPkg> RxPkgFromData(const std::uint8_t* data, std::size_t n);
inline std::optional<VornRxPkg> RxPkgFromData(const Bytes& b) {
    return RxPkgFromData(b.data(), b.size());
}

/// "[1 2 3]": bytes as decimal numbers in square brackets.
std::string bytesText(const Bytes& b);

/// True for the transport's errors of an answer that did not come as asked
/// ("rx timeout", "rx error", "seq number error"): asking again may work.
/// False for "hid device closed" and for refusals and bad records.
bool isLostAnswer(const Error& e);

/// The transport interface. The only implementation is the USB HID transport.
class Bus {
  public:
    virtual ~Bus() = default;
    /// Asks the transport to close; nothing when it is not open.
    virtual void Close() = 0;
    virtual bool IsOpen() = 0;
    /// Called once when the transport closes; a later registration replaces it.
    virtual void OnClose(std::function<void()> callback) = 0;
    /// Makes sure the transport is open (a closed transport is never reopened).
    virtual void Open() = 0;
    /// The device path; stays readable after the close.
    virtual std::string Path() const = 0;
    /// One exchange: the answer, or an error ("rx timeout", "rx error",
    /// "seq number error", "hid device closed").
    virtual Result<VornRxPkg> Transfer(VornTxPkg pkg) = 0;
};

/// Queue of bool with room for one: receives true once, when the bus closes.
class DisconnectedQueue {
  public:
    /// Puts true in without waiting; false when it is full already.
    bool offer();
    /// Takes the notice when there is one.
    bool tryTake();
    bool pending() const;
    /// Waits until a notice is there or `deadline` passes; does not take it.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
    /// Called (without locks held) whenever a notice arrives; the device
    /// handler uses it to wake its event loop.
    void setNotify(std::function<void()> notify);

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool full_ = false;
    std::function<void()> notify_;
};

/// The bus client over one transport. Used by one task (its device handler).
class Zezuver : public std::enable_shared_from_this<Zezuver> {
  public:
    /// Makes the client, registers its close callback with the transport and
    /// calls the transport's Open.
    static std::shared_ptr<Zezuver> CreateZezuver(std::shared_ptr<Bus> bus);

    std::string Path() const;
    void Disconnect();
    bool IsConnected();
    void SetProtoVersion(std::uint8_t) {}

    /// Receives true once, when the transport closes.
    DisconnectedQueue& Disconnected() { return disconnected_; }

    /// Advances the counter to (seqNb + 1) AND 3 and gives it.
    std::uint8_t getSeqNb();
    /// One single exchange with the next sequence number.
    Result<VornRxPkg> transfer(VornTxPkg pkg);
    /// Paged read: request data prefix, 16-bit little-endian offset, suffix;
    /// every page with sequence number 0. A transport error (or a cut-short
    /// page) gives an error; a refused first page gives empty bytes and no
    /// error; a refused later page fails the whole read.
    Result<Bytes> transferMultiple(std::uint8_t cmd, const Bytes& prefix, std::uint16_t offset,
                                   const Bytes& suffix);

    // Commands (answer records in records.h).
    // (The record types share the commands' names, hence the qualified names.)
    // The identification commands take `lost`: when given and the command
    // fails because an answer was lost (isLostAnswer), it gets the error and
    // the command logs nothing, so the caller can try again and report once.
    /// Discover record, or none (transport error, refused, too short).
    std::optional<::vornviewer::zezuver::Discover> Discover(Error* lost = nullptr);
    /// Description record, or none; a failed paged read is logged.
    std::optional<::vornviewer::zezuver::Description> Description(Error* lost = nullptr);
    /// Capability record (hash, then the class-2 record), or none; only class 2
    /// gives a record.
    std::optional<::vornviewer::zezuver::CapabilitiesClass> CapabilitiesClass(
        std::uint8_t deviceClass, Error* lost = nullptr);
    /// None on success.
    Error Trigger();
    /// The viewer passes false: the request carries the data byte 0x01.
    Result<::vornviewer::zezuver::ReadCurrentData> ReadCurrentData(bool flag);
    /// The record and the answer's more-data flag.
    Result<std::pair<::vornviewer::zezuver::ReadNewData, bool>> ReadNewData(std::uint8_t channels);

    /// Text form for the debug log.
    std::string String() const;

    /// Last sequence number used by a single exchange (for tests).
    std::uint8_t seqNb() const { return seqNb_; }

    /// Most pages a paged read asks for before it gives up (a sensor whose
    /// count never shrinks would otherwise be asked forever).
    static constexpr int kMaxPages = 2048;

  private:
    explicit Zezuver(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
    void onBusClose();

    std::shared_ptr<Bus> bus_;
    std::uint8_t seqNb_ = 0;
    DisconnectedQueue disconnected_;
};

}  // namespace vornviewer::zezuver
