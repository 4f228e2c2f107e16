/*
 * Turns HID reports and I2C writes into Request objects, has the sensor answer them, and builds
 * the answer bytes with any injected fault. Both transports share parseFrame on the way in and
 * meet in SimSensor::serve, which picks the answer and passes it to frameAnswer. HID gets its
 * report back from the same call, while I2C keeps the answer in i2c_answer_ until later reads
 * fetch it. Sensor state is guarded by mutex_, which serve expects its caller to hold.
 */
#include "tests/sim/sim_core.h"

#include "vornlib/vornlib/vornprotocol/vorncrc.h"

namespace vornsim {
namespace {

using vornlib::VornCrc;

constexpr std::uint8_t kDataBit = 0x20;
constexpr std::uint8_t kCmdError = 13;
constexpr std::uint8_t kPkgError = 14;
constexpr std::uint8_t kCcrError = 15;

// Splits `frame` (header [L data] [crc]) into `r`; `with_crc` tells whether a
// CRC byte is expected after the frame.
void parseFrame(Request& r, std::span<const std::uint8_t> frame, bool with_crc) {
    r.header = frame[0];
    r.cmd = r.header & 0x1F;
    r.seq = r.header >> 6;
    r.data_bit = (r.header & kDataBit) != 0;
    std::size_t end = 1;
    if (r.data_bit) {
        if (frame.size() < 2) {
            r.length_ok = false;
        } else {
            r.length = frame[1];
            std::size_t avail = frame.size() - 2;
            // Copies no more than what arrived. With L = 4 and two bytes after it, n is 2, both
            // are kept, length_ok turns false and end is 4.
            std::size_t n = std::min<std::size_t>(*r.length, avail);
            r.data.assign(frame.begin() + 2, frame.begin() + 2 + static_cast<std::ptrdiff_t>(n));
            r.length_ok = n == *r.length;
            end = 2 + n;
        }
    }
    // The CRC's position is known only once the data is complete, so a short frame reports no CRC
    // at all. Bytes beyond the CRC, such as report padding, are ignored and stay out of raw.
    if (with_crc && r.length_ok && end < frame.size()) {
        r.crc_present = true;
        std::uint8_t reg = VornCrc::update(VornCrc::init(), r.addr);
        // Runs over end + 1 bytes, the CRC byte included; a matching CRC leaves the register equal
        // to Magic.
        reg = VornCrc::update(reg, frame.subspan(0, end + 1));
        r.crc_ok = reg == VornCrc::Magic;
        ++end;
    }
    r.raw.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

std::optional<Request> parseHidReport(std::span<const std::uint8_t> report) {
    if (report.size() < 3 || (report[0] != 0 && report[0] != 1)) return std::nullopt;
    Request r;
    r.transport = report[0] == 1 ? Transport::HidConfigurator : Transport::HidViewer;
    r.addr = report[1];
    // The size check above leaves at least one byte here, which parseFrame needs because it reads
    // frame[0] unconditionally.
    parseFrame(r, report.subspan(2), r.transport == Transport::HidConfigurator);
    return r;
}

std::optional<Request> parseI2cFrame(std::uint8_t addr, std::span<const std::uint8_t> frame) {
    if (frame.empty()) return std::nullopt;
    Request r;
    r.transport = Transport::I2C;
    r.addr = addr;
    parseFrame(r, frame, true);
    return r;
}

std::optional<Bytes> frameAnswer(Transport transport, std::uint8_t addr, std::uint8_t request_seq,
                                 const Answer& answer, const Fault& fault) {
    const bool hid = transport != Transport::I2C;
    const FaultKind k = fault.kind;
    if (k == FaultKind::NoAnswer) return std::nullopt;
    // Over I2C, Empty, Short and Truncated have no effect and the answer goes out whole.
    if (hid && k == FaultKind::Empty) return Bytes{};

    std::uint8_t seq = answer.seq.value_or(request_seq) & 3;
    if (k == FaultKind::WrongSeq) seq = (seq + 1) & 3;
    // Status 13 with sequence 2 gives 0x0D | 0x80 = 0x8D, or 0xAD once the data bit is added.
    std::uint8_t header = static_cast<std::uint8_t>((answer.status & 0x1F) | (seq << 6));
    Bytes data = answer.data;
    bool data_bit = !data.empty();
    if (k == FaultKind::DataBitWithoutData) {
        data.clear();
        data_bit = true;
    }
    if (data_bit) header |= kDataBit;

    // The frame as the sensor builds it, CRC over the address it believes in.
    const std::uint8_t crc_addr =
        k == FaultKind::WrongAddr ? static_cast<std::uint8_t>(addr ^ 0x01) : addr;
    Bytes frame{header};
    if (data_bit) {
        frame.push_back(static_cast<std::uint8_t>(data.size()));
        frame.insert(frame.end(), data.begin(), data.end());
    } else if (hid && k != FaultKind::NoLengthByte) {
        frame.push_back(0);  // over HID the length byte is always there
    }
    std::uint8_t crc =
        VornCrc::finalize(VornCrc::update(VornCrc::update(VornCrc::init(), crc_addr), frame));
    if (k == FaultKind::BadCrc) crc = static_cast<std::uint8_t>(~crc);
    frame.push_back(crc);

    if (!hid) return frame;

    // Starting from crc_addr keeps a WrongAddr report consistent: its CRC checks against the
    // address it shows, so only the address differs.
    Bytes report{crc_addr};
    report.insert(report.end(), frame.begin(), frame.end());
    if (k == FaultKind::Short) {
        report.resize(std::min(report.size(), fault.keep ? fault.keep : std::size_t{2}));
        return report;
    }
    if (k == FaultKind::Truncated) {
        // addr header L and `keep` data bytes; a report this short has no padding.
        std::size_t n = 3 + std::min(fault.keep, data.size());
        if (!data_bit) n = std::min<std::size_t>(n, 2);
        report.resize(std::min(report.size(), n));
        return report;
    }
    // Sixty data bytes plus address, header, length and CRC fill the 64 exactly.
    if (report.size() < kHidReportSize) report.resize(kHidReportSize, 0);
    return report;
}

SimSensor::SimSensor(std::uint8_t bus_address) : addr_(bus_address) {}

std::uint8_t SimSensor::busAddress() const {
    std::lock_guard lock(mutex_);
    return addr_;
}

void SimSensor::setBusAddress(std::uint8_t addr) {
    std::lock_guard lock(mutex_);
    addr_ = addr;
}

void SimSensor::setCommandHandler(std::shared_ptr<CommandHandler> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::shared_ptr<CommandHandler> SimSensor::commandHandler() const {
    std::lock_guard lock(mutex_);
    return handler_;
}

void SimSensor::setCheckRequests(bool on) {
    std::lock_guard lock(mutex_);
    check_ = on;
}

void SimSensor::queueFault(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

void SimSensor::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::size_t SimSensor::pendingFaults() const {
    std::lock_guard lock(mutex_);
    return faults_.size();
}

// The caller must hold mutex_. The request is logged before the address check, so a HID request
// for another address still appears in the log.
std::optional<Bytes> SimSensor::serve(const Request& request, std::chrono::microseconds* delay) {
    if (log_requests_) log_.push_back(request);
    if (request.addr != addr_) return std::nullopt;
    std::optional<Answer> answer;
    if (check_ && request.crc_present && !request.crc_ok) {
        answer = Answer{kCcrError, {}, {}, {}};
    } else if (check_ && !request.length_ok) {
        answer = Answer{kPkgError, {}, {}, {}};
    } else if (!handler_) {
        answer = Answer{kCmdError, {}, {}, {}};
    } else {
        // The fault queue is looked at only after this call, so a fault queued from inside
        // handle() can hit this very answer.
        answer = handler_->handle(request);
    }
    // No answer means no queued fault is used up.
    if (!answer) return std::nullopt;
    Fault fault;
    if (!faults_.empty()) {
        fault = faults_.front();
        faults_.pop_front();
    }
    // The queued fault has already been popped, so it is spent even when the answer's own fault
    // replaces it.
    if (answer->fault) fault = *answer->fault;
    if (delay) *delay = answer->delay;
    return frameAnswer(request.transport, addr_, request.seq, *answer, fault);
}

std::vector<Bytes> SimSensor::hidOutputReport(std::span<const std::uint8_t> report) {
    std::vector<Bytes> out;
    for (auto& r : hidOutputReportTimed(report)) out.push_back(std::move(r.report));
    return out;
}

std::vector<TimedReport> SimSensor::hidOutputReportTimed(std::span<const std::uint8_t> report) {
    std::lock_guard lock(mutex_);
    auto request = parseHidReport(report);
    if (!request) return {};
    std::chrono::microseconds delay{0};
    auto answer = serve(*request, &delay);
    if (!answer) return {};
    return {TimedReport{std::move(*answer), delay}};
}

bool SimSensor::i2cWrite(std::uint8_t addr, std::span<const std::uint8_t> frame) {
    std::lock_guard lock(mutex_);
    if (addr != addr_) return false;
    // Happens before parsing, so even an empty write, which is acknowledged, discards an unread
    // answer.
    i2c_answer_.reset();
    i2c_pos_ = 0;
    auto request = parseI2cFrame(addr, frame);
    if (!request) return true;
    i2c_answer_ = serve(*request);
    return true;
}

void SimSensor::setWakeupReads(bool on) {
    std::lock_guard lock(mutex_);
    wakeup_reads_ = on;
}

std::optional<Bytes> SimSensor::i2cRead(std::uint8_t addr, std::size_t n, bool start, bool stop) {
    std::lock_guard lock(mutex_);
    if (addr != addr_) return std::nullopt;
    // Copies from the front without touching i2c_answer_ or i2c_pos_, so the read that follows
    // still gets the whole answer.
    if (wakeup_reads_ && start && stop) {
        Bytes out(n, 0xFF);
        if (i2c_answer_)
            for (std::size_t i = 0; i < n && i < i2c_answer_->size(); ++i)
                out[i] = (*i2c_answer_)[i];
        return out;
    }
    if (start) {
        if (!i2c_answer_) return std::nullopt;
        i2c_pos_ = 0;
    }
    // Reads without a start carry on from i2c_pos_. For a 4-byte answer, a start read of 3 and
    // then a stop read of 2 return bytes 0 to 2, then byte 3 and 0xFF.
    Bytes out(n, 0xFF);
    if (i2c_answer_) {
        for (std::size_t i = 0; i < n && i2c_pos_ < i2c_answer_->size(); ++i)
            out[i] = (*i2c_answer_)[i2c_pos_++];
    }
    if (stop) {
        i2c_answer_.reset();
        i2c_pos_ = 0;
    }
    return out;
}

std::vector<Request> SimSensor::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t SimSensor::requestCount() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

void SimSensor::setRequestLogging(bool on) {
    std::lock_guard lock(mutex_);
    log_requests_ = on;
}

void SimSensor::clearRequests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

}  // namespace vornsim
