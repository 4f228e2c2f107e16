// The simulated sensor's core: the device side of the frame layer.
//
// A SimSensor parses request frames (address, header, sequence number, length,
// data, CRC), hands each parsed Request to a pluggable CommandHandler (the
// sensor's command set), and frames the handler's Answer the way a real sensor
// does, for USB HID or for I2C. Per-answer faults can be injected. The same
// core serves the in-process HID backend (sim_backend.h), the simulated FT4222
// bridge (sim_ft4222.h) and the LD_PRELOAD hidapi stand-in.
//
// Wire forms
//   HID output report, configurator form:  01 addr header [L data] crc
//   HID output report, viewer form:        00 addr header [L data]      (no CRC)
//   HID input report (always 64 bytes, zero-padded):
//       with data:     addr header L data crc
//       without data:  addr header 00 crc      (the length byte is always there over HID)
//   I2C request (after the address byte):  header [L data] crc
//   I2C answer:   with data: header L data crc;  without data: header crc
// The CRC byte is VornCrc over the bus address followed by every frame byte
// before it. The answer's header is: status (bits 0-4) | 0x20 when a length
// byte and data follow | the request's sequence number << 6.
//
// Built-in sensor behaviour (before the handler is asked):
//   - a request with a CRC byte that does not check is answered Ccr_Error (15);
//   - a request whose data bit is set but whose length byte or data are cut
//     short is answered Pkg_Error (14);
//   - a request for another bus address is ignored (no answer), like a real
//     bus: only the sensor's own address is served;
//   - without a handler every well-formed request is answered Cmd_Error (13).
// Set `setCheckRequests(false)` to hand every parsed request to the handler.
//
// Thread safety: every public member may be called from any thread. Requests
// are served one at a time under one recursive lock, so a handler may call
// back into its sensor (queue a fault, read the log) from inside handle().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vornlib/vornlib/vornlib.h"

namespace vornsim {

using Bytes = vornlib::Bytes;

/// Size of every HID input report of the sensor.
inline constexpr std::size_t kHidReportSize = 64;

/// Where a request came from, and so how its answer is framed.
enum class Transport {
    HidConfigurator,  ///< output report 01 addr frame-with-CRC
    HidViewer,        ///< output report 00 addr frame-without-CRC
    I2C,              ///< I2C write of the frame (address travels as the I2C address)
};

/// One parsed request.
struct Request {
    Transport transport = Transport::HidConfigurator;
    std::uint8_t addr = 0;    ///< bus address
    std::uint8_t header = 0;  ///< header byte as sent
    std::uint8_t cmd = 0;     ///< header & 0x1F (ZezuVerCmd)
    std::uint8_t seq = 0;     ///< header >> 6
    bool data_bit = false;    ///< header & 0x20
    std::optional<std::uint8_t> length =
        std::nullopt;          ///< the length byte, when the data bit is set and it came
    Bytes data;                ///< the data bytes that came (at most `length`)
    bool length_ok = true;     ///< false when the data bit is set and fewer than L data bytes came
    bool crc_present = false;  ///< a CRC byte came after the frame
    bool crc_ok = false;       ///< ... and it checked (false when none came)
    Bytes raw;                 ///< the frame as received: header .. CRC (no report id, no address)
};

/// Kinds of injected faults. Each applies to one answer.
enum class FaultKind {
    None,       ///< the answer goes out unchanged (a placeholder in the queue)
    BadCrc,     ///< the sensor's CRC byte is wrong (inverted)
    WrongSeq,   ///< sequence number is request's + 1 (mod 4)
    WrongAddr,  ///< HID: report byte 0 is another address; I2C: CRC computed over another address
    DataBitWithoutData,  ///< data bit set, length 0, no data
    NoLengthByte,        ///< HID without data: addr header crc (no length byte)
    Short,      ///< HID: the report is cut to `keep` bytes (default 2, under the 3-byte minimum)
    Empty,      ///< HID: a report of zero bytes
    Truncated,  ///< HID: report shorter than its length byte says: addr header L and `keep` data
                ///< bytes, unpadded
    NoAnswer,  ///< no answer at all (HID: no input report; I2C: the sensor does not acknowledge the
               ///< read)
};

struct Fault {
    FaultKind kind = FaultKind::None;
    std::size_t keep =
        0;  ///< for Short (bytes of report kept; 0 means 2) and Truncated (data bytes kept)
};

/// What the sensor answers to one request.
struct Answer {
    std::uint8_t status =
        0;       ///< bits 0-4 of the header (ZezuVerStatus, MoreDataAvailable included)
    Bytes data;  ///< data bytes; non-empty sets the data bit and the length byte
    std::optional<std::uint8_t> seq = std::nullopt;  ///< sequence number; default: the request's
    std::optional<Fault> fault =
        std::nullopt;  ///< a fault for this answer (wins over the fault queue)
    /// How long after the request the answer leaves the sensor (a busy
    /// sensor, say flashing). Over HID the input report arrives that much
    /// later; over I2C, where the master reads after its own wait, it is
    /// ignored.
    std::chrono::microseconds delay{0};
};

/// One input report and how long after the output report it leaves the sensor.
struct TimedReport {
    Bytes report;
    std::chrono::microseconds delay{0};
};

/// The sensor's command set. handle() returns the answer to a request, or
/// nullopt for no answer at all. Called under the sensor's lock.
class CommandHandler {
  public:
    virtual ~CommandHandler() = default;
    virtual std::optional<Answer> handle(const Request& request) = 0;
};

/// A handler made of a callable (tests, small tools).
class FunctionHandler final : public CommandHandler {
  public:
    explicit FunctionHandler(std::function<std::optional<Answer>(const Request&)> fn)
        : fn_(std::move(fn)) {}
    std::optional<Answer> handle(const Request& request) override { return fn_(request); }

  private:
    std::function<std::optional<Answer>(const Request&)> fn_;
};

/// Parses a HID output report (either form); nullopt when it is too short to
/// hold report id, address and header, or its report id is neither 0 nor 1.
std::optional<Request> parseHidReport(std::span<const std::uint8_t> report);
/// Parses an I2C write (frame with CRC) sent to `addr`; nullopt when empty.
std::optional<Request> parseI2cFrame(std::uint8_t addr, std::span<const std::uint8_t> frame);

/// The bytes of an answer on the wire, faults applied. HID: the input report
/// (64 bytes, zero-padded, unless the fault shortens it); I2C: header .. CRC.
/// nullopt for FaultKind::NoAnswer.
std::optional<Bytes> frameAnswer(Transport transport, std::uint8_t addr, std::uint8_t request_seq,
                                 const Answer& answer, const Fault& fault = {});

class SimSensor {
  public:
    explicit SimSensor(std::uint8_t bus_address = 1);

    std::uint8_t busAddress() const;
    void setBusAddress(std::uint8_t addr);

    /// Installs the command layer (nullptr: every request answered Cmd_Error).
    void setCommandHandler(std::shared_ptr<CommandHandler> handler);
    std::shared_ptr<CommandHandler> commandHandler() const;
    /// Built-in checks on (default) or off, see the file comment.
    void setCheckRequests(bool on);

    /// Fault queue: each answer framed takes the first queued fault.
    void queueFault(Fault fault);
    void queueFault(FaultKind kind, std::size_t keep = 0) { queueFault(Fault{kind, keep}); }
    void clearFaults();
    std::size_t pendingFaults() const;

    // --- HID entry point -------------------------------------------------
    /// One output report in (report id first), zero or more input reports
    /// out (normally one of kHidReportSize bytes; faults may shorten it or
    /// leave none).
    std::vector<Bytes> hidOutputReport(std::span<const std::uint8_t> report);
    /// The same, with each report's delay (Answer::delay).
    std::vector<TimedReport> hidOutputReportTimed(std::span<const std::uint8_t> report);

    // --- I2C entry points ------------------------------------------------
    /// An I2C write transaction to `addr`: false (NACK) when `addr` is not
    /// this sensor's. A complete frame is served at once; its answer waits
    /// for the following reads (a new write drops an unread answer).
    bool i2cWrite(std::uint8_t addr, std::span<const std::uint8_t> frame);
    /// Reads `n` bytes of the pending answer from `addr`. `start`: the read
    /// begins with a (repeated) start condition, so reading restarts at the
    /// answer's first byte; `stop`: the transaction ends here and the answer
    /// is used up. Bytes beyond the answer read as 0xFF (the bus idles high).
    /// nullopt (NACK) when `addr` is not this sensor's or no answer is pending
    /// (none requested, or the NoAnswer fault) on a start.
    std::optional<Bytes> i2cRead(std::uint8_t addr, std::size_t n, bool start, bool stop);
    /// Off by default. On: the sensor sleeps between requests and is woken by
    /// a read that starts and stops in one transaction (the protocol's
    /// one-byte wake-up read). Such a read is acknowledged also when no
    /// answer is pending, reads as the pending answer's first bytes (0xFF
    /// without one), and leaves a pending answer for the read that follows.
    void setWakeupReads(bool on);

    // --- Request log -----------------------------------------------------
    std::vector<Request> requests() const;
    /// Request logging on (default) or off (long runs such as benchmarks).
    void setRequestLogging(bool on);
    std::size_t requestCount() const;
    void clearRequests();

  private:
    /// Serves one parsed request: checks, handler, fault; the answer framed.
    std::optional<Bytes> serve(const Request& request, std::chrono::microseconds* delay = nullptr);

    mutable std::recursive_mutex mutex_;
    std::uint8_t addr_;
    bool check_ = true;
    bool log_requests_ = true;
    std::shared_ptr<CommandHandler> handler_;
    std::deque<Fault> faults_;
    std::vector<Request> log_;
    // I2C state: the answer waiting to be read and the read position.
    std::optional<Bytes> i2c_answer_ = std::nullopt;
    std::size_t i2c_pos_ = 0;
    bool wakeup_reads_ = false;
};

}  // namespace vornsim
