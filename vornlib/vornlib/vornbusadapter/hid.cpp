/*
 * Carries request and response frames over USB HID, one report each way, and turns library
 * failures into an adapter state the caller can recover from. Transfers reach the handle through
 * device(), which refuses when the adapter is closed. A failed transfer goes through lose(), which
 * drops the handle and keeps the error text in _lost for the next refused call. A successful open
 * or a deliberate close clears that text.
 */
#include "vornlib/vornlib/vornbusadapter/hid.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/vornprotocol/vorncrc.h"

namespace vornlib {
namespace {

constexpr std::size_t kReportSize = 64;
constexpr int kReadTimeoutMs = 1000;
constexpr auto kRetryPause = std::chrono::milliseconds(250);

// ensure_package_loaded() runs on every call and before the first lookup, while the logger
// reference itself is fetched once and then reused.
vornlog::Logger& logger() {
    ensure_package_loaded();
    static vornlog::Logger& l = vornlog::getLogger("vornlib.vornlib.vornbusadapter.hid");
    return l;
}

// Accepts a string only if it is well-formed UTF-8; an empty one passes. The lead byte gives n,
// the number of continuation bytes, and the top bits of the code point; each continuation byte
// then adds six bits. For example, E2 82 AC starts with cp 0x2, becomes 0x82 and ends as 0x20AC.
bool validUtf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + n, so a sequence cut off by the end of the string
        // is rejected before it is read.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF do not decode.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // kMin is indexed by n, giving the smallest code point that needs that many continuation
        // bytes: C0 80 yields 0, below 0x80, and is refused.
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Formats bytes for the log, so 01 20 becomes "[1, 32]" and no bytes become "[]".
std::string decimalList(const std::uint8_t* data, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += std::to_string(data[i]);
    }
    out += "]";
    return out;
}

}  // namespace

ZezuVerAdapterHid::ZezuVerAdapterHid(int vid, int pid, std::optional<std::string> path,
                                     const HidAdapterArgs* args, bool do_not_open, double retry_for,
                                     std::shared_ptr<vornhid::Backend> backend)
    : backend_(backend ? std::move(backend) : vornhid::currentBackend()),
      _vid(args && args->vid ? *args->vid : vid),
      _pid(args && args->pid ? *args->pid : pid),
      _path(args && args->path ? args->path : std::move(path)) {
    if (!do_not_open) open(retry_for);
}

ZezuVerAdapterHid::ZezuVerAdapterHid(Params p)
    : ZezuVerAdapterHid(p.vid, p.pid, std::move(p.path), p.args, p.do_not_open, p.retry_for,
                        std::move(p.backend)) {}

ZezuVerAdapterHid::~ZezuVerAdapterHid() {
    _dev.reset();
    _isopen = false;
}

// The state is sampled before opening, so in nested scopes the inner one finds the adapter open
// and leaves closing to the outer one.
OpenedScope ZezuVerAdapterHid::opened() {
    const bool was_open = _isopen;
    if (!was_open) open(0);
    return OpenedScope(*this, !was_open);
}

// Makes one attempt and leaves _isopen to open(), which sets it only after success. A malformed
// path raises a plain VornLibError rather than an IOError, so the retry loop does not catch it and
// it reaches the caller at once.
void ZezuVerAdapterHid::_open() {
    std::string text;
    if (_path) {
        if (!validUtf8(*_path)) throw VornLibError("hid device path is not valid UTF-8");
        text = "open hid device '" + *_path + "'";
        _dev = backend_->open_path(*_path);
    } else {
        text = fmt::format("open hid device {:x}:{:x}", _vid, _pid);
        _dev = backend_->open(static_cast<std::uint16_t>(_vid), static_cast<std::uint16_t>(_pid),
                              std::nullopt);
    }
    if (!_dev) {
        logger().debug("{} -> failed", text);
        std::string why = backend_->error();
        throw IOError(why.empty() ? "open failed" : why);
    }
    _lost.clear();
    logger().debug("{} -> ok", text);
}

void ZezuVerAdapterHid::open(double retry_for) {
    if (_isopen) return;
    if (retry_for == 0) {
        _open();
    } else {
        using clock = std::chrono::steady_clock;
        const auto end = clock::now() + std::chrono::duration_cast<clock::duration>(
                                            std::chrono::duration<double>(retry_for));
        bool ok = false;
        // With retry_for at 1 and attempts that fail immediately, tries fall near 0, 0.25, 0.5 and
        // 0.75 s, and the last one below near 1 s.
        while (clock::now() < end) {
            try {
                _open();
                ok = true;
                break;
            } catch (const IOError&) {
                std::this_thread::sleep_for(kRetryPause);
            }
        }
        // This attempt stands outside the try block so that its error reaches the caller; it is
        // also the sole attempt when retry_for is negative.
        if (!ok) _open();
    }
    _isopen = true;
}

void ZezuVerAdapterHid::close() {
    _dev.reset();
    _isopen = false;
    _lost.clear();
}

void ZezuVerAdapterHid::lose(std::string why) {
    // A handle that failed a transfer is dead (the device was unplugged, or
    // it restarted and came back as a new device): keeping it would fail
    // every later command. Closed, the next command opens the device anew.
    _dev.reset();
    _isopen = false;
    _lost = why.empty() ? std::string("hid transfer failed") : std::move(why);
}

vornhid::Device& ZezuVerAdapterHid::device() {
    // A closed adapter holds no handle; refuse rather than touch one. After a
    // failed transfer in this exchange, the failure is what the caller sees.
    if (!_isopen || !_dev) throw IOError(_lost.empty() ? "hid device is not open" : _lost);
    return *_dev;
}

int ZezuVerAdapterHid::write(int slave, std::span<const std::uint8_t> data) {
    int n = raw_write(slave, data);
    if (n < 0) return -1;
    // The library counts the report number and the address byte (and, where
    // it pads, the padding); the caller compares with the frame's length.
    return static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(n - 2, 0)), data.size()));
}

int ZezuVerAdapterHid::raw_write(int slave, std::span<const std::uint8_t> data) {
    auto& dev = device();
    // Report number, bus address and frame: at most 2 + 255 + 3 bytes; the
    // frame layer keeps frames far below that.
    std::array<std::uint8_t, 2 + 260> buf;
    // Frames of up to 260 bytes use the stack buffer; longer ones are built on the heap with the
    // same two leading bytes.
    if (data.size() > buf.size() - 2) {
        Bytes big{static_cast<std::uint8_t>(HID_EPOUT), static_cast<std::uint8_t>(slave)};
        big.insert(big.end(), data.begin(), data.end());
        const int n = dev.write(big.data(), big.size());
        if (n < 0) lose(dev.error());
        return n;
    }
    buf[0] = static_cast<std::uint8_t>(HID_EPOUT);
    buf[1] = static_cast<std::uint8_t>(slave);
    std::copy(data.begin(), data.end(), buf.begin() + 2);
    const int n = dev.write(buf.data(), data.size() + 2);
    // The error text is fetched before lose() runs, because lose() destroys the device that dev
    // refers to.
    if (n < 0) lose(dev.error());
    return n;
}

// The text is copied first since dev is dangling once lose() returns; callers must not touch it
// afterwards either.
void ZezuVerAdapterHid::fail_read(vornhid::Device& dev) {
    std::string why = dev.error();
    lose(why);
    throw IOError(why);
}

Bytes ZezuVerAdapterHid::raw_read(int /*slave*/, std::size_t size) {
    auto& dev = device();
    // Requests above 64 bytes are capped at one report, and the buffer is then cut to what
    // arrived, possibly nothing.
    Bytes buf(std::min(size, kReportSize));
    int n = dev.read_timeout(buf.data(), buf.size(), kReadTimeoutMs);
    if (n < 0) fail_read(dev);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

Bytes ZezuVerAdapterHid::read(int /*slave*/) {
    auto& dev = device();
    std::array<std::uint8_t, kReportSize> report;
    int got = dev.read_timeout(report.data(), report.size(), kReadTimeoutMs);
    if (got < 0) fail_read(dev);
    const auto n = static_cast<std::size_t>(got);
    if (n < 3) {
        logger().error("too short package received: {}", decimalList(report.data(), n));
        return {};
    }
    std::size_t l = 3;
    // Byte 0 is the address, byte 1 the header and byte 2 the length when the data bit is set. A
    // length of 4 gives l = 7: six bytes are kept after the address, and the new CRC makes a
    // 7-byte frame.
    if (report[1] & 0x20) l = 3 + report[2];
    // The length byte comes from the device, so this bound keeps the CRC and the copy within the
    // bytes actually received.
    l = std::min(l, n);
    // The sensor's own CRC byte is not kept: a new one over the address byte
    // and the kept bytes makes the decoder's test a check of the address.
    std::uint8_t crc = VornCrc::finalize(
        VornCrc::update(VornCrc::init(), std::span<const std::uint8_t>(report.data(), l)));
    Bytes frame(report.begin() + 1, report.begin() + static_cast<std::ptrdiff_t>(l));
    frame.push_back(crc);
    return frame;
}

Bytes ZezuVerAdapterHid::transfer(int slave, std::span<const std::uint8_t> data) {
    // The result can be ignored: a failed write has closed the adapter, so read() throws with the
    // write's error text instead of waiting for an answer.
    write(slave, data);
    return read(slave);
}

// A handle that is already open is unaffected; new ids count at the next open, and then only if no
// path is set.
void ZezuVerAdapterHid::parse_args(const HidAdapterArgs& args) {
    if (args.vid) _vid = *args.vid;
    if (args.pid) _pid = *args.pid;
}

std::vector<vornhid::DeviceInfo> ZezuVerAdapterHid::get_adapter_list(
    const std::shared_ptr<vornhid::Backend>& backend) {
    auto b = backend ? backend : vornhid::currentBackend();
    return b->enumerate(static_cast<std::uint16_t>(STM_VID),
                        static_cast<std::uint16_t>(KIV_VORN_PID));
}

}  // namespace vornlib
