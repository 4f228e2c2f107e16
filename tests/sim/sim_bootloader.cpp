/*
 * Plays the device side of a firmware update as a state machine over a record of what arrived. A
 * description has to be begun, filled in order and ended before an image of the length it names is
 * admitted, and only an image ended with a matching hash can be applied. command() runs one step
 * and keeps its verdict in last_, which last_response() repeats once the simulated busy time or
 * poll count has run out. The steps share the open transfer, its announced size and the deadlines
 * for flushing and being busy.
 */
#include "tests/sim/sim_bootloader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_wire.h"

namespace vornsim {

namespace {

using namespace wire;

// The bootloader's commands and status words, as the sensor firmware has them.
constexpr int kBegin = 1;
constexpr int kData = 2;
constexpr int kEnd = 3;
constexpr int kApply = 4;
constexpr int kLeave = 10;
constexpr int kTypeDesc = 1;
constexpr int kTypeImage = 2;

constexpr int kOk = 1;
constexpr int kOkReceived = 5;
constexpr int kOkWait = 6;
constexpr int kImageReceived = 10;
constexpr int kErrorCmd = 52;
constexpr int kErrorSelectedDescType = 71;
constexpr int kErrorInDesc = 90;
constexpr int kErrorNoSpace = 110;
constexpr int kErrorSequence = 111;
constexpr int kErrorSize = 112;
constexpr int kErrorLength = 113;
constexpr int kErrorValidation = 131;
constexpr int kErrorSwNumber = 151;

constexpr std::uint32_t kMaxDesc = 1024;

// A verdict travels in the data, so a refused command still has bus status kBusOk: 113 goes out as
// the bytes 0x71 0x00.
Answer word(int status) {
    Answer a;
    a.status = kBusOk;
    put_u16(a.data, static_cast<std::uint16_t>(status));
    return a;
}

// With neither entry present this gives nullopt, and end() then accepts any software number.
std::optional<std::uint16_t> served_application(const SensorProfile& p) {
    if (p.application.present) return p.application.nb;
    if (p.otp.present) return p.otp.app_sw_nb;
    return std::nullopt;
}

std::chrono::microseconds ms(std::uint32_t v) {
    return std::chrono::milliseconds(v);
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 ||
        n != out.size())
        throw std::runtime_error("SHA-256 failed");
    return out;
}

Bytes SimDsc::pack() const {
    Bytes b;
    put_u16(b, major);
    put_u16(b, minor);
    put_u16(b, sw_nb);
    put_u32(b, image_length);
    b.insert(b.end(), sha256.begin(), sha256.end());
    return b;
}

std::optional<SimDsc> SimDsc::parse(std::span<const std::uint8_t> d) {
    // The exact size check makes the fixed offsets below valid: 10 bytes of fields and a 32-byte
    // hash are 42. The offsets must follow the order in which pack() writes.
    if (d.size() != kSize) return std::nullopt;
    SimDsc s;
    s.major = get_u16(d, 0);
    s.minor = get_u16(d, 2);
    s.sw_nb = get_u16(d, 4);
    s.image_length = get_u32(d, 6);
    std::copy(d.begin() + 10, d.end(), s.sha256.begin());
    return s;
}

SimDsc SimDsc::for_image(std::span<const std::uint8_t> image, std::uint16_t major,
                         std::uint16_t minor, std::uint16_t sw_nb) {
    SimDsc s;
    s.major = major;
    s.minor = minor;
    s.sw_nb = sw_nb;
    s.image_length = static_cast<std::uint32_t>(image.size());
    // The qualification is needed because the member sha256 hides the free function here.
    s.sha256 = vornsim::sha256(image);
    return s;
}

Answer SimBootloader::command(const Request& r, const SensorProfile& p, const CmdFault* fault,
                              Clock::time_point now) {
    if (r.data.empty()) return bus(kPkgError);
    rec_.commands.push_back(r.data[0]);
    std::chrono::microseconds delay{0};
    busy_until_ = {};
    busy_polls_ = 0;
    int st = kErrorCmd;
    switch (r.data[0]) {
        case kBegin:
            st = begin(r, p, delay);
            break;
        case kData: {
            bool overrun = false;
            st = data(r, p, now, delay, overrun);
            if (overrun) {
                // Still flashing its buffer: busy, the chunk is lost.
                ++rec_.overruns;
                // Returns before last_ is replaced, so a later poll still gets the verdict of the
                // earlier command.
                return bus(kBusNotReady);
            }
            break;
        }
        case kEnd:
            st = end(r, p, now);
            break;
        case kApply:
            if (r.data.size() != 1) {
                st = kErrorLength;
            } else if (!image_done_) {
                st = kErrorSequence;
            } else {
                rec_.applied = true;
                busy_until_ = now + ms(p.bl_copy_time_ms);
                st = kOk;
            }
            break;
        case kLeave:
            rec_.left = true;
            st = kOk;
            break;
        default:
            break;
    }
    if (fault && fault->kind == CmdFaultKind::BlStatus) st = fault->value;
    last_ = word(st);
    // With value 3, this answer and the next two polls are Not_Ready; the third poll gets the
    // verdict if busy_until_ has passed by then. A value below 1 counts as 1.
    if (fault && fault->kind == CmdFaultKind::NotReady) busy_polls_ = std::max(fault->value, 1);
    Answer a = (busy_polls_ > 0 || busy_until_ > now) ? bus(kBusNotReady) : *last_;
    if (busy_polls_ > 0) --busy_polls_;
    a.delay = delay;
    return a;
}

Answer SimBootloader::last_response(Clock::time_point now) {
    ++rec_.polls;
    if (!last_) return bus(kCmdError);
    if (busy_polls_ > 0) {
        --busy_polls_;
        return bus(kBusNotReady);
    }
    if (busy_until_ > now) return bus(kBusNotReady);
    return *last_;
}

int SimBootloader::begin(const Request& r, const SensorProfile& p,
                         std::chrono::microseconds& delay) {
    // The layout is command, type, then the size as u32. Each check comes before the members
    // change, so a refused Begin leaves an open transfer as it was.
    if (r.data.size() != 6) return kErrorLength;
    const std::uint32_t size = get_u32(r.data, 2);
    if (r.data[1] == kTypeDesc) {
        if (size > kMaxDesc) return kErrorSize;
        xfer_ = Xfer::Desc;
        announced_ = size;
        rec_.description.clear();
        // A new description starts the update over.
        rec_.accepted.reset();
        rec_.image_verified = false;
        image_done_ = false;
        return kOk;
    }
    if (r.data[1] == kTypeImage) {
        if (!rec_.accepted) return kErrorSequence;
        if (size > p.bl_flash_size) return kErrorNoSpace;
        if (size != rec_.accepted->image_length) return kErrorSize;
        xfer_ = Xfer::Image;
        announced_ = size;
        rec_.image.clear();
        rec_.image_verified = false;
        image_done_ = false;
        buffered_ = 0;
        // Erasing delays this answer only; it does not make later polls Not_Ready as Apply and End
        // do.
        delay = ms(p.bl_erase_time_ms);
        return kOk;
    }
    return kErrorSelectedDescType;
}

int SimBootloader::data(const Request& r, const SensorProfile& p, Clock::time_point now,
                        std::chrono::microseconds& delay, bool& overrun) {
    if (r.data.size() < 5) return kErrorLength;
    if (xfer_ == Xfer::None) return kErrorSequence;
    if (now < flush_until_) {
        overrun = true;
        return kOk;
    }
    Bytes& got = xfer_ == Xfer::Desc ? rec_.description : rec_.image;
    const std::uint32_t offset = get_u32(r.data, 1);
    const std::size_t n = r.data.size() - 5;
    // Chunks must come without gaps or repeats: after 64 stored bytes only offset 64 is taken, and
    // offset 0 sent again is refused.
    if (offset != got.size()) return kErrorSequence;
    if (got.size() + n > announced_) return kErrorLength;
    got.insert(got.end(), r.data.begin() + 5, r.data.end());
    if (xfer_ == Xfer::Desc) return kOkReceived;

    delay = ms(p.bl_program_time_ms);
    // The test of n keeps an empty chunk sent after the last byte from running the hash check
    // again.
    if (got.size() == announced_ && n > 0) {
        // accepted is set whenever an image transfer is open: begin() demands it, and the Begin
        // that clears it also switches the transfer to Desc.
        rec_.image_verified = sha256(got) == rec_.accepted->sha256;
        return rec_.image_verified ? kImageReceived : kErrorValidation;
    }
    if (p.bl_buffer_size > 0) {
        buffered_ += static_cast<std::uint32_t>(n);
        // With a 256-byte buffer and 52-byte chunks, the fifth chunk brings the count to 260 and
        // answers kOkWait. The count then restarts at 0, not at 4.
        if (buffered_ >= p.bl_buffer_size) {
            buffered_ = 0;
            flush_until_ = now + delay + ms(p.bl_flush_time_ms);
            return kOkWait;
        }
    }
    return kOkReceived;
}

int SimBootloader::end(const Request& r, const SensorProfile& p, Clock::time_point now) {
    if (r.data.size() != 1) return kErrorLength;
    const Xfer x = xfer_;
    // Closed before the checks, so an End that fails also ends the transfer and the host has to
    // start again with Begin.
    xfer_ = Xfer::None;
    if (x == Xfer::None) return kErrorSequence;
    if (x == Xfer::Desc) {
        if (rec_.description.size() != announced_) return kErrorLength;
        const auto dsc = SimDsc::parse(rec_.description);
        if (!dsc) return kErrorInDesc;
        const auto app = served_application(p);
        if (app && *app != dsc->sw_nb) return kErrorSwNumber;
        rec_.accepted = dsc;
        return kOk;
    }
    if (rec_.image.size() != announced_) return kErrorLength;
    // An empty image has no completing chunk: it is checked here.
    if (announced_ == 0) rec_.image_verified = sha256(rec_.image) == rec_.accepted->sha256;
    if (!rec_.image_verified) return kErrorValidation;
    // Apply looks at this flag and not at image_verified, which the last chunk already sets, so an
    // image without its End cannot be applied.
    image_done_ = true;
    busy_until_ = now + ms(p.bl_verify_time_ms);
    return kOk;
}

}  // namespace vornsim
