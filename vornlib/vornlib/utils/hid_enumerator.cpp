/*
 * Watches the attached HID devices by enumerating them again and again and comparing each result
 * with the devices already known, and turns a device path into the text of its USB port.
 * HidEnumerator owns a thread and an enumDevices worker living on it; the worker's _run() makes
 * one poll, emits the differences and arms a timer for the next. The table _devices is touched on
 * the worker thread alone, so it needs no lock, and retry() goes there too before it erases an
 * entry. Stopping works through atomic flags that _run() reads as a poll begins, so the worker may
 * be deleted only after the thread has ended.
 */
#include "vornlib/vornlib/utils/hid_enumerator.h"

#include <fmt/format.h>

#include <QTimer>
#include <fstream>
#include <regex>
#include <set>
#include <system_error>

#include "vornlib/vornlib/value.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"

namespace vornlib {
namespace {

namespace fs = std::filesystem;

// Waited after a poll has ended. It also sets how long stop() may block, since the flags are
// looked at only when a poll begins.
constexpr int kPollIntervalMs = 250;

// 64-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64. The
// unsigned loop variable keeps bytes from 0x80 up from being sign-extended into the high bits.
std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Entries of `dir` in the order the file system lists them; none when it
// cannot be read.
std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overloads report failure without throwing: a missing directory gives an empty
    // list, and an error on the way ends the listing with what was read so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

// Shell-style match of one path component against a pattern of literal
// runs separated by '*'.
bool globMatch(std::string_view name, std::string_view pattern) {
    // Greedy matching with one point of return, the latest '*'. For "1-1.2:1.0" against "*-*:*",
    // the first star takes "1", the second "1.2" and the last "1.0"; "1-1" fails because the ':'
    // is still unmatched when the name ends.
    std::size_t n = 0, p = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star swallows one more character and matching resumes
            // behind it. Earlier stars need no second try, as the latest one can take up whatever
            // they would have.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Takes bare digits, without sign or "0x"; "1f" gives 1 * 16 + 15 = 31. Eight digits at most, so
// the value fits even a 32-bit unsigned long. On failure `out` may hold a partial value.
bool parseHex(std::string_view s, unsigned long& out) {
    if (s.empty() || s.size() > 8) return false;
    out = 0;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        out = out * 16 + static_cast<unsigned long>(v);
    }
    return true;
}

std::string stripNewlines(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == '\n' || s[i] == '\r')) ++i;
    return s.substr(i);
}

// A text in single quotes with everything a terminal could act on escaped:
// C0 and C1 controls, DEL, the quote and the backslash, and bytes that are
// not part of a well-formed UTF-8 character.
std::string terminal_text(std::string_view s) {
    std::string out = "'";
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '\\':
                    out += "\\\\";
                    break;
                case '\'':
                    out += "\\'";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == 0x7f)
                        out += fmt::format("\\x{:02x}", c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // The well-formed character starting here, if any.
        std::size_t len = 0;
        // The byte at i is not ASCII, so the first prefix that passes the check is exactly one
        // character of 2 to 4 bytes.
        for (std::size_t n = 2; n <= 4 && i + n <= s.size(); ++n) {
            if (is_valid_utf8(s.substr(i, n))) {
                len = n;
                break;
            }
        }
        // Only the offending byte is escaped; the scan goes on with the next one, so good text
        // after a broken sequence stays readable.
        if (len == 0) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
            continue;
        }
        if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0)
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));  // C1 control
        else
            out.append(s.substr(i, len));
        i += len;
    }
    return out + "'";
}

}  // namespace

std::string describe(const HidDeviceInfo& d) {
    return fmt::format(
        "{{path: {}, vendor_id: 0x{:04x}, product_id: 0x{:04x}, serial_number: {}, "
        "release_number: 0x{:04x}, manufacturer_string: {}, product_string: {}, "
        "usage_page: 0x{:04x}, usage: 0x{:04x}, interface_number: {}, port: {}}}",
        terminal_text(d.path), d.vendor_id, d.product_id, terminal_text(d.serial_number),
        d.release_number, terminal_text(d.manufacturer_string), terminal_text(d.product_string),
        d.usage_page, d.usage, d.interface_number, terminal_text(d.port));
}

std::string describe(const QList<HidDeviceInfo>& list) {
    std::string out = "[";
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += describe(list[i]);
    }
    return out + "]";
}

std::uint64_t unordered_pair_hash(std::string_view a, std::string_view b) {
    // Symmetric combination of two well-mixed hashes: order does not matter.
    std::uint64_t x = fnv1a(a), y = fnv1a(b);
    // Sorting the hashes makes the result independent of the order. A plain XOR would do that too,
    // but would give 0 for every pair of equal texts.
    std::uint64_t lo = std::min(x, y), hi = std::max(x, y);
    return lo ^ (hi + 0x9e3779b97f4a7c15ull + (lo << 6) + (lo >> 2));
}

// Tries the forms in turn: a hidraw node, then the libusb "bus-port:config.iface" text, then bus
// and device numbers in hexadecimal. A path containing "hidraw" never falls through to the later
// forms.
std::string _format_port_linux(std::string_view p, const fs::path& sysfs_root) {
    const fs::path devices = sysfs_root / "bus" / "usb" / "devices";
    if (p.find("hidraw") != std::string_view::npos) {
        // hidraw node: find .../devices/<bus-port:cfg.iface>/<hid id>/hidraw/hidrawN
        std::string_view t = p;
        // Only the last path component is compared: "/dev/hidraw3" is looked up as "hidraw3".
        if (auto slash = p.rfind('/'); slash != std::string_view::npos) t = p.substr(slash + 1);
        for (const auto& iface : entries(devices)) {
            const std::string iname = iface.filename().string();
            if (!globMatch(iname, "*-*:*")) continue;
            for (const auto& hid : entries(iface)) {
                if (!globMatch(hid.filename().string(), "*:*:*")) continue;
                for (const auto& node : entries(hid / "hidraw")) {
                    if (!globMatch(node.filename().string(), "hidraw*")) continue;
                    const std::string full = node.string();
                    // The node's path must end in the name sought. The interface directory, such
                    // as "1-1.2:1.0", is then cut at its colon, which leaves the port "1-1.2".
                    if (full.size() >= t.size() &&
                        full.compare(full.size() - t.size(), t.size(), t) == 0)
                        return iname.substr(0, iname.find(':'));
                }
            }
        }
        return {};
    }
    // Group 1 is the bus and group 2 the chain of ports, so "1-1.2:1.0" gives "1-1.2" without a
    // look at the file system.
    static const std::regex kLibusb(R"((\d+)-([\d.]+):(\d+).(\d+))");
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(p.begin(), p.end(), m, kLibusb)) return m[1].str() + "-" + m[2].str();

    // bus:device:interface in hexadecimal
    auto c1 = p.find(':');
    if (c1 == std::string_view::npos) return {};
    auto c2 = p.find(':', c1 + 1);
    std::string_view bus_s = p.substr(0, c1);
    std::string_view dev_s =
        c2 == std::string_view::npos ? p.substr(c1 + 1) : p.substr(c1 + 1, c2 - c1 - 1);
    unsigned long bus = 0, dev = 0;
    // The interface field plays no part: bus and device are enough.
    if (!parseHex(bus_s, bus) || !parseHex(dev_s, dev)) return {};
    // sysfs writes these numbers in decimal: "0001:000a:00" looks for a directory starting with
    // "1-" whose devnum is "10". The dash keeps bus 1 from matching "11-2".
    const std::string prefix = std::to_string(bus) + "-";
    const std::string want = std::to_string(dev);
    for (const auto& d : entries(devices)) {
        const std::string name = d.filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // Interface directories such as "1-1.2:1.0" share the prefix but have no devnum, so they
        // drop out here.
        std::ifstream in(d / "devnum");
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (stripNewlines(text) == want) return name;
    }
    return {};
}

std::string format_port(std::string_view p, const fs::path& sysfs_root) {
#if defined(__linux__)
    return _format_port_linux(p, sysfs_root);
#else
    // The Windows device-tree facilities are not provided: no port text.
    (void)p;
    (void)sysfs_root;
    return {};
#endif
}

enumDevices::enumDevices(QThread* thread, std::shared_ptr<vornhid::Backend> backend,
                         fs::path sysfs_root)
    : _t(thread), backend_(std::move(backend)), sysfs_root_(std::move(sysfs_root)) {}

// Invoked on the worker thread by QThread::started. The flag must be set before _run(), which
// would otherwise end the thread at once.
void enumDevices::run() {
    _running = true;
    _run();
}

// Touches nothing but the atomics, so no event loop has to deliver the call. _stop_requested is
// never cleared, so a late run() cannot undo the stop.
void enumDevices::stop() {
    _stop_requested = true;
    _running = false;
}

void enumDevices::retry(const HidDeviceInfo& d, int ms) {
    const std::uint64_t key = d.hash;
    // Passing `this` as context runs the callback on the worker's thread and drops it if the
    // worker is gone. Erasing a key that has already left the table does nothing.
    QTimer::singleShot(ms, this, [this, key] { _devices.erase(key); });
}

void enumDevices::_run() {
    // A stop is for good: it also wins over a run() that started at the same
    // moment (testing `_running` alone could see run()'s late `true` and
    // poll on, leaving stop() waiting for a thread that never ends).
    if (_stop_requested || !_running) {
        // Ends the thread's event loop, and since no further timer is armed, this was the last
        // poll.
        _t->exit(0);
        return;
    }
    try {
        // Keyed by hash, so two records with the same path and serial number count as one device,
        // the later record winning.
        std::map<std::uint64_t, HidDeviceInfo> present;
        for (auto& rec : ZezuVerAdapterHid::get_adapter_list(backend_)) {
            HidDeviceInfo info;
            static_cast<vornhid::DeviceInfo&>(info) = std::move(rec);
            info.hash = unordered_pair_hash(info.path, info.serial_number);
            present[info.hash] = std::move(info);
        }
        QList<HidDeviceInfo> added, removed;
        for (auto& [key, info] : present) {
            // A known device keeps its first record, so the sysfs search of format_port() runs
            // only for new ones.
            if (_devices.count(key)) continue;
            info.port = format_port(info.path, sysfs_root_);
            // The stored copy carries the port, so the removal report can still name it once the
            // device's sysfs entry is gone.
            _devices[key] = info;
            added.append(info);
        }
        for (auto it = _devices.begin(); it != _devices.end();) {
            if (present.count(it->first)) {
                ++it;
                continue;
            }
            removed.append(it->second);
            it = _devices.erase(it);
        }
        if (!added.isEmpty() || !removed.isEmpty()) emit devicesChanged(added, removed);
    } catch (...) {
        // A failing enumeration is no reason to stop watching: the next poll
        // tries again, and stop() still ends the thread.
    }
    // Armed anew after each poll, not repeating, so a slow enumeration never lets polls pile up.
    QTimer::singleShot(kPollIntervalMs, Qt::PreciseTimer, this, &enumDevices::_run);
}

HidEnumerator::HidEnumerator(std::shared_ptr<vornhid::Backend> backend, fs::path sysfs_root)
    : QObject(nullptr), _t(new QThread(this)) {
    // The reports cross threads in queued signals, for which Qt must know the argument types.
    qRegisterMetaType<vornlib::HidDeviceInfo>();
    qRegisterMetaType<QList<vornlib::HidDeviceInfo>>();
    // A null backend, passed explicitly, also falls back to the current one.
    _e = std::make_unique<enumDevices>(_t, backend ? std::move(backend) : vornhid::currentBackend(),
                                       std::move(sysfs_root));
    // Everything is connected and the worker moved before start(), so `started` finds run()
    // connected and runs it on the new thread.
    connect(_t, &QThread::started, _e.get(), &enumDevices::run);
    connect(_e.get(), &enumDevices::devicesChanged, this, &HidEnumerator::devicesChanged);
    _e->moveToThread(_t);
    _t->start();
}

// The thread must have ended before QObject deletes it as a child: destroying a running QThread
// aborts the program.
HidEnumerator::~HidEnumerator() {
    stop();
}

void HidEnumerator::stop() {
    if (!_e) return;
    // The order matters: flags first, then the wait, and only then the deletion, when no poll can
    // be using the worker.
    _e->stop();
    _t->wait();
    _e.reset();
}

void HidEnumerator::retry(const HidDeviceInfo& d, double seconds) {
    if (!_e) return;
    // The fraction of a millisecond is cut off: 0.5 gives 500. The lambda below copies `d`, since
    // the caller's record may be gone when it runs.
    const int ms = static_cast<int>(seconds * 1000);
    enumDevices* w = _e.get();
    // Arm the timer on the worker thread, so its expiry runs between two polls there.
    QMetaObject::invokeMethod(
        w, [w, d, ms] { w->retry(d, ms); }, Qt::QueuedConnection);
}

}  // namespace vornlib
