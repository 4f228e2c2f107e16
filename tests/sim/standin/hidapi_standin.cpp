// hidapi's C API over simulated sensors. Built as a shared library and loaded
// with LD_PRELOAD in front of the real libhidapi-hidraw, so a program that
// links hidapi talks to the sensors listed in $VORNSIM_CONFIG instead of
// /dev/hidraw*. Nothing here calls into the real library.
//
// The library must stay inert until a program calls it: LD_PRELOAD is
// inherited by every child process (a browser started by the viewer, a shell),
// so there are no threads, no file reads and no output at load time. The
// sensor list is re-read lazily, from inside the calls: at every
// hid_enumerate, and from hid_open*, hid_write and hid_read* once the last
// look is 100 ms old (reads that wait check in slices of 50 ms).
#include <hidapi/hidapi.h>

#include "platform/hid/widetext.h"
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/standin/standin_config.h"
#include "tests/sim/standin/standin_profile.h"

namespace vornsim::standin {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRecheck = std::chrono::milliseconds(100);
constexpr auto kWaitSlice = std::chrono::milliseconds(50);
// Output report of the sensors' HID interface: report number and 64 bytes.
constexpr std::size_t kMaxOutputReport = 65;

std::wstring widen(const std::string& s) { return vornhid::utf8ToWide(s); }

wchar_t* wdup(const std::wstring& s) {
    auto* p = static_cast<wchar_t*>(std::malloc((s.size() + 1) * sizeof(wchar_t)));
    if (p) std::wmemcpy(p, s.c_str(), s.size() + 1);
    return p;
}

char* cdup(const std::string& s) {
    auto* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

void free_info(hid_device_info* d) {
    std::free(d->path);
    std::free(d->serial_number);
    std::free(d->manufacturer_string);
    std::free(d->product_string);
    std::free(d);
}

hid_device_info* make_info(const SimEntry& e) {
    auto* d = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (!d) return nullptr;
    d->path = cdup(e.path);
    d->vendor_id = e.vendor_id;
    d->product_id = e.product_id;
    d->serial_number = wdup(widen(e.serial_string()));
    d->release_number = e.release_number;
    d->manufacturer_string = wdup(widen(e.manufacturer));
    d->product_string = wdup(widen(e.product));
    d->usage_page = e.usage_page;
    d->usage = e.usage;
    d->interface_number = e.interface_number;
    d->next = nullptr;
    d->bus_type = HID_API_BUS_USB;
    if (!d->path || !d->serial_number || !d->manufacturer_string || !d->product_string) {
        free_info(d);
        return nullptr;
    }
    return d;
}

/// One attached simulated device. Lives while its entry stays in the file;
/// open handles keep it alive after removal, marked removed.
struct Slot {
    explicit Slot(SimEntry e) : entry(std::move(e)) {}
    SimEntry entry;
    std::unique_ptr<Responder> responder;  // guarded by m
    std::mutex m;
    std::condition_variable cv;
    bool removed = false;              // guarded by m
    std::vector<hid_device*> handles;  // guarded by m
};

}  // namespace
}  // namespace vornsim::standin

// The opaque handle of hidapi's API.
struct hid_device_ {
    std::shared_ptr<vornsim::standin::Slot> slot;
    struct Pending {
        vornlib::Bytes report;
        std::chrono::steady_clock::time_point ready;  // readable from then on
    };
    std::deque<Pending> queue;         // input reports not read yet; guarded by slot->m
    bool nonblocking = false;          // guarded by slot->m
    hid_device_info* info = nullptr;   // owned, for hid_get_device_info
    std::mutex error_m;
    std::wstring error;
};

namespace vornsim::standin {
namespace {

// Errors not tied to a device are kept per thread: the configurator's
// enumerator thread and its GUI thread call hidapi at the same time.
thread_local std::wstring g_error;

void set_global_error(const std::string& text) {
    g_error = widen(text);
}
void clear_global_error() {
    g_error.clear();
}

void set_device_error(hid_device* dev, const std::string& text) {
    std::lock_guard lock(dev->error_m);
    dev->error = widen(text);
}
void clear_device_error(hid_device* dev) {
    std::lock_guard lock(dev->error_m);
    dev->error.clear();
}

// Optional trace for tests that drive a real program: $VORNSIM_LOG names a
// file that gets one JSON line per event (attach, remove, open, close, write,
// answer), so a test can see what the program sent and wait for a request.
void trace(const std::string& path, const char* event, std::span<const std::uint8_t> bytes = {}) {
    const char* file = std::getenv("VORNSIM_LOG");
    if (!file || !*file) return;
    static std::mutex m;
    static const Clock::time_point start = Clock::now();
    std::string hex;
    for (std::uint8_t b : bytes) {
        static const char digits[] = "0123456789abcdef";
        if (!hex.empty()) hex.push_back(' ');
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    nlohmann::ordered_json line;
    line["ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    line["pid"] = static_cast<long>(getpid());
    line["path"] = path;
    line["event"] = event;
    if (!bytes.empty()) line["report"] = hex;
    // Invalid UTF-8 in a path must not throw out of a C call.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::lock_guard lock(m);
    if (FILE* f = std::fopen(file, "a")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

/// The table of attached devices, refreshed from the sensor list.
class Registry {
  public:
    /// Re-reads the sensor list when `force` or when the last look is old.
    void refresh(bool force) {
        std::lock_guard lock(m_);
        const auto now = Clock::now();
        if (!force && looked_ && now - last_look_ < kRecheck) return;
        looked_ = true;
        last_look_ = now;

        const char* env = std::getenv("VORNSIM_CONFIG");
        const std::string file = env ? env : "";
        std::optional<std::string> content;
        if (!file.empty()) content = read_file(file);
        const std::string key = file + '\0' + (content ? *content : std::string("\x01missing"));
        if (key == last_key_) return;
        last_key_ = key;

        std::vector<SimEntry> entries;
        if (content) {
            try {
                entries = parse_config(*content);
            } catch (const std::exception& ex) {
                // Keep the table as it is: the file may be half written. The
                // message comes once per content, not at every look.
                std::fprintf(stderr, "vornsim: %s: %s (sensor list kept as before)\n", file.c_str(),
                             ex.what());
                return;
            }
        }
        apply(std::move(entries));
    }

    std::vector<std::shared_ptr<Slot>> slots() {
        std::lock_guard lock(m_);
        return slots_;
    }

  private:
    static std::optional<std::string> read_file(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    void apply(std::vector<SimEntry> entries) {
        std::vector<std::shared_ptr<Slot>> next;
        for (auto& e : entries) {
            auto old = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) {
                return s && s->entry.path == e.path && s->entry.identity == e.identity;
            });
            if (old != slots_.end()) {
                // Same sensor, still attached: it keeps its state; only its
                // faults may have changed.
                auto slot = std::move(*old);
                if (nlohmann::json(slot->entry.faults) != nlohmann::json(e.faults)) {
                    std::lock_guard lock(slot->m);
                    slot->responder->set_faults(e.faults);
                    slot->entry.faults = e.faults;
                    slot->entry.json = e.json;
                    trace(slot->entry.path, "faults");
                }
                next.push_back(std::move(slot));
                continue;
            }
            auto slot = std::make_shared<Slot>(std::move(e));
            try {
                slot->responder = make_responder(slot->entry);
            } catch (const std::exception& ex) {
                std::fprintf(stderr, "vornsim: sensor '%s' not attached: %s\n",
                             slot->entry.path.c_str(), ex.what());
                continue;
            }
            trace(slot->entry.path, "attach");
            next.push_back(std::move(slot));
        }
        for (auto& gone : slots_) {
            if (!gone) continue;  // moved into next
            trace(gone->entry.path, "remove");
            std::lock_guard lock(gone->m);
            gone->removed = true;
            gone->cv.notify_all();
        }
        slots_ = std::move(next);
    }

    std::mutex m_;
    bool looked_ = false;
    Clock::time_point last_look_{};
    std::string last_key_;
    std::vector<std::shared_ptr<Slot>> slots_;
};

Registry& registry() {
    // Never destroyed: handles may outlive static destruction at exit.
    static auto* r = new Registry;
    return *r;
}

bool matches(const SimEntry& e, unsigned short vid, unsigned short pid) {
    return (vid == 0 || vid == e.vendor_id) && (pid == 0 || pid == e.product_id);
}

hid_device* open_slot(const std::shared_ptr<Slot>& slot) {
    auto* h = new (std::nothrow) hid_device;
    if (!h) return nullptr;
    h->slot = slot;
    h->info = make_info(slot->entry);
    std::lock_guard lock(slot->m);
    if (slot->removed) {
        if (h->info) free_info(h->info);
        delete h;
        return nullptr;
    }
    slot->handles.push_back(h);
    trace(slot->entry.path, "open");
    return h;
}

const std::string kDisconnected = "device disconnected (No such device)";

int write_report(hid_device* dev, const unsigned char* data, size_t length) {
    registry().refresh(false);
    auto& slot = *dev->slot;
    if (!data || length == 0) {
        set_device_error(dev, "hid_write: empty report");
        return -1;
    }
    if (length > kMaxOutputReport) {
        set_device_error(dev, "hid_write: report of " + std::to_string(length) +
                                  " bytes is longer than the device's " +
                                  std::to_string(kMaxOutputReport) + " (Invalid argument)");
        return -1;
    }
    std::lock_guard lock(slot.m);
    if (slot.removed) {
        set_device_error(dev, "hid_write: " + kDisconnected);
        return -1;
    }
    trace(slot.entry.path, "write", {data, length});
    auto reports = slot.responder->output_report({data, length});
    for (const auto& r : reports) trace(slot.entry.path, "answer", r.report);
    // Like hidraw, every open handle of the device sees every input report.
    const auto now = Clock::now();
    for (hid_device* h : slot.handles)
        for (const auto& r : reports) h->queue.push_back({r.report, now + r.delay});
    if (!reports.empty()) slot.cv.notify_all();
    clear_device_error(dev);
    return static_cast<int>(length);
}

int read_report(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    if (!data && length) {
        set_device_error(dev, "hid_read_timeout: no buffer");
        return -1;
    }
    registry().refresh(false);
    auto& slot = *dev->slot;
    const bool forever = milliseconds < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    std::unique_lock lock(slot.m);
    for (;;) {
        if (slot.removed) {
            set_device_error(dev, "hid_read_timeout: " + kDisconnected);
            return -1;
        }
        const auto now = Clock::now();
        if (!dev->queue.empty() && dev->queue.front().ready <= now) {
            vornlib::Bytes r = std::move(dev->queue.front().report);
            dev->queue.pop_front();
            const std::size_t n = std::min(length, r.size());
            if (n) std::memcpy(data, r.data(), n);
            clear_device_error(dev);
            return static_cast<int>(n);
        }
        if (!forever && now >= deadline) {
            clear_device_error(dev);
            return 0;
        }
        auto until = now + kWaitSlice;
        if (!forever && deadline < until) until = deadline;
        // A busy sensor's answer is there from its time on.
        if (!dev->queue.empty() && dev->queue.front().ready < until)
            until = dev->queue.front().ready;
        slot.cv.wait_until(lock, until);
        // Between slices look at the sensor list, so a sensor removed from
        // the file ends a waiting read.
        lock.unlock();
        registry().refresh(false);
        lock.lock();
    }
}

template <typename F>
int guarded(hid_device* dev, F&& f) {
    // No C++ exception may cross into a C caller.
    try {
        return f();
    } catch (const std::exception& ex) {
        if (dev)
            set_device_error(dev, std::string("simulated sensor failed: ") + ex.what());
        else
            set_global_error(std::string("simulated sensor failed: ") + ex.what());
    } catch (...) {
        if (dev)
            set_device_error(dev, "simulated sensor failed");
        else
            set_global_error("simulated sensor failed");
    }
    return -1;
}

int copy_string(hid_device* dev, const wchar_t* s, wchar_t* out, size_t maxlen) {
    if (!out || maxlen == 0) {
        set_device_error(dev, "no room for the string");
        return -1;
    }
    std::wcsncpy(out, s ? s : L"", maxlen);
    out[maxlen - 1] = L'\0';
    clear_device_error(dev);
    return 0;
}

}  // namespace
}  // namespace vornsim::standin

using namespace vornsim::standin;

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) {
    clear_global_error();
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) {
    clear_global_error();
    return 0;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                  unsigned short product_id) {
    try {
        registry().refresh(true);
        hid_device_info* head = nullptr;
        hid_device_info** tail = &head;
        for (const auto& s : registry().slots()) {
            if (!matches(s->entry, vendor_id, product_id)) continue;
            hid_device_info* d = make_info(s->entry);
            if (!d) break;
            *tail = d;
            tail = &d->next;
        }
        if (head)
            clear_global_error();
        else
            set_global_error("No simulated HID devices attached");
        return head;
    } catch (const std::exception& ex) {
        set_global_error(std::string("hid_enumerate: ") + ex.what());
        return nullptr;
    }
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
    while (devs) {
        hid_device_info* next = devs->next;
        free_info(devs);
        devs = next;
    }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id,
                                                 unsigned short product_id,
                                                 const wchar_t* serial_number) {
    try {
        registry().refresh(true);
        for (const auto& s : registry().slots()) {
            if (!matches(s->entry, vendor_id, product_id)) continue;
            if (serial_number && widen(s->entry.serial_string()) != serial_number) continue;
            if (hid_device* dev = open_slot(s)) {
                clear_global_error();
                return dev;
            }
        }
        set_global_error("hid_open: no simulated device matches the requested ids and serial");
    } catch (const std::exception& ex) {
        set_global_error(std::string("hid_open: ") + ex.what());
    }
    return nullptr;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
    try {
        if (!path) {
            set_global_error("hid_open_path: no path given");
            return nullptr;
        }
        registry().refresh(true);
        for (const auto& s : registry().slots()) {
            if (s->entry.path != path) continue;
            if (hid_device* dev = open_slot(s)) {
                clear_global_error();
                return dev;
            }
        }
        set_global_error(std::string("Failed to open a device with path '") + path +
                         "': No such device (not in the simulated sensor list)");
    } catch (const std::exception& ex) {
        set_global_error(std::string("hid_open_path: ") + ex.what());
    }
    return nullptr;
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data,
                                          size_t length) {
    if (!dev) return -1;
    return guarded(dev, [&] { return write_report(dev, data, length); });
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data,
                                                 size_t length, int milliseconds) {
    if (!dev) return -1;
    return guarded(dev, [&] { return read_report(dev, data, length, milliseconds); });
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
    if (!dev) return -1;
    bool nonblocking;
    {
        std::lock_guard lock(dev->slot->m);
        nonblocking = dev->nonblocking;
    }
    return hid_read_timeout(dev, data, length, nonblocking ? 0 : -1);
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
    if (!dev) return -1;
    std::lock_guard lock(dev->slot->m);
    dev->nonblocking = nonblock != 0;
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char*,
                                                        size_t) {
    if (!dev) return -1;
    set_device_error(dev, "hid_send_feature_report: the sensor has no feature reports");
    return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char*, size_t) {
    if (!dev) return -1;
    set_device_error(dev, "hid_get_feature_report: the sensor has no feature reports");
    return -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char*, size_t) {
    if (!dev) return -1;
    set_device_error(dev, "hid_get_input_report: not supported by the simulated sensor");
    return -1;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) {
    if (!dev) return;
    hid_device* h = dev;
    {
        std::lock_guard lock(h->slot->m);
        auto& hs = h->slot->handles;
        hs.erase(std::remove(hs.begin(), hs.end(), h), hs.end());
    }
    trace(h->slot->entry.path, "close");
    if (h->info) free_info(h->info);
    delete h;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string,
                                                    size_t maxlen) {
    if (!dev) return -1;
    return copy_string(dev, dev->info ? dev->info->manufacturer_string : nullptr, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
    if (!dev) return -1;
    return copy_string(dev, dev->info ? dev->info->product_string : nullptr, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string,
                                                     size_t maxlen) {
    if (!dev) return -1;
    return copy_string(dev, dev->info ? dev->info->serial_number : nullptr, string, maxlen);
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
    if (!dev) return nullptr;
    if (!dev->info) set_device_error(dev, "hid_get_device_info: out of memory");
    return dev->info;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
    if (!dev) return -1;
    // hidraw cannot read arbitrary string descriptors either.
    set_device_error(dev, "hid_get_indexed_string: not supported by the simulated sensor");
    return -1;
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
    if (!dev) return g_error.empty() ? L"Success" : g_error.c_str();
    std::lock_guard lock(dev->error_m);
    return dev->error.empty() ? L"Success" : dev->error.c_str();
}

HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) {
    static const hid_api_version v{HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
                                   HID_API_VERSION_PATCH};
    return &v;
}

HID_API_EXPORT const char* HID_API_CALL hid_version_str(void) {
    return HID_API_VERSION_STR;
}

}  // extern "C"
