// The vendor library reached through dlopen. Entry points and their
// parameter lists are declared here from the library's documented C API;
// no vendor header is used. Integer widths of the driver's types differ
// between its platforms, so out-parameters are read through 64-bit cells and
// status values are masked to 32 bits.
#include <dlfcn.h>

#include <array>
#include <cstring>
#include <mutex>

#include "platform/ft4222/ft4222.h"

namespace vornft4222 {
namespace {

using FtHandle = void*;
using Status = unsigned long;

using FnCreateDeviceInfoList = Status (*)(std::uint64_t* count);
using FnGetDeviceInfoDetail = Status (*)(unsigned long index, std::uint64_t* flags,
                                         std::uint64_t* type, std::uint64_t* id, std::uint64_t* loc,
                                         void* serial, void* description, FtHandle* handle);
using FnOpenEx = Status (*)(void* arg, unsigned long flags, FtHandle* handle);
using FnClose = Status (*)(FtHandle handle);
using FnUnInitialize = Status (*)(FtHandle handle);
using FnI2cInit = Status (*)(FtHandle handle, std::uint32_t kbps);
using FnI2cWrite = Status (*)(FtHandle handle, std::uint16_t addr, std::uint8_t* buffer,
                              std::uint16_t size, std::uint16_t* transferred);
using FnI2cRead = Status (*)(FtHandle handle, std::uint16_t addr, std::uint8_t* buffer,
                             std::uint16_t size, std::uint16_t* transferred);
using FnI2cReadEx = Status (*)(FtHandle handle, std::uint16_t addr, std::uint8_t flag,
                               std::uint8_t* buffer, std::uint16_t size,
                               std::uint16_t* transferred);

// The flag tells FT_OpenEx how to take its first argument: a C string for serial and description,
// a plain number for location.
constexpr unsigned long kOpenBySerial = 1;
constexpr unsigned long kOpenByDescription = 2;
constexpr unsigned long kOpenByLocation = 4;

// A status of 0x1234567800000003 comes out as 3, so stray upper bits cannot turn a success into a
// failure.
unsigned code(Status s) {
    return static_cast<unsigned>(s & 0xFFFFFFFFu);
}

// The status is the index, so the order of the names matters: 4 gives "FT_IO_ERROR", 18 is the
// last name, and 19 falls through to "FT status 19".
std::string driverText(unsigned s) {
    static constexpr std::array<const char*, 19> kNames{
        "FT_OK",
        "FT_INVALID_HANDLE",
        "FT_DEVICE_NOT_FOUND",
        "FT_DEVICE_NOT_OPENED",
        "FT_IO_ERROR",
        "FT_INSUFFICIENT_RESOURCES",
        "FT_INVALID_PARAMETER",
        "FT_INVALID_BAUD_RATE",
        "FT_DEVICE_NOT_OPENED_FOR_ERASE",
        "FT_DEVICE_NOT_OPENED_FOR_WRITE",
        "FT_FAILED_TO_WRITE_DEVICE",
        "FT_EEPROM_READ_FAILED",
        "FT_EEPROM_WRITE_FAILED",
        "FT_EEPROM_ERASE_FAILED",
        "FT_EEPROM_NOT_PRESENT",
        "FT_EEPROM_NOT_PROGRAMMED",
        "FT_INVALID_ARGS",
        "FT_NOT_SUPPORTED",
        "FT_OTHER_ERROR",
    };
    return s < kNames.size() ? kNames[s] : "FT status " + std::to_string(s);
}

// Filled in once by loaded(), then copied into the library object and into each handle. The copies
// stay valid because a library that loaded completely is not unloaded again.
struct Api {
    void* lib = nullptr;
    FnCreateDeviceInfoList createDeviceInfoList = nullptr;
    FnGetDeviceInfoDetail getDeviceInfoDetail = nullptr;
    FnOpenEx openEx = nullptr;
    FnClose close = nullptr;
    FnUnInitialize unInitialize = nullptr;
    FnI2cInit i2cInit = nullptr;
    FnI2cWrite i2cWrite = nullptr;
    FnI2cRead i2cRead = nullptr;
    FnI2cReadEx i2cReadEx = nullptr;
};

// Owns one open driver handle. A null `h_` means closed; close() and the destructor both test for
// it, so a handle closed successfully is not released twice.
class SystemHandle final : public Handle {
  public:
    SystemHandle(const Api& api, FtHandle h) : api_(api), h_(h) {}
    // Calls the entry points directly and ignores their status: close() can throw, and an
    // exception leaving a destructor ends the program.
    ~SystemHandle() override {
        if (h_) {
            api_.unInitialize(h_);
            api_.close(h_);
        }
    }
    void i2cMaster_Init(std::uint32_t kbps) override {
        check4222(api_.i2cInit(h_, kbps), "i2cMaster_Init");
    }
    int i2cMaster_Write(std::uint16_t addr, std::span<const std::uint8_t> data) override {
        // The entry point wants a pointer to mutable bytes, so it gets a copy and the caller's
        // data stays untouched.
        Bytes buf(data.begin(), data.end());
        std::uint16_t done = 0;
        check4222(
            api_.i2cWrite(h_, addr, buf.data(), static_cast<std::uint16_t>(buf.size()), &done),
            "i2cMaster_Write");
        // This is the count the bridge reported; a count below the data's size raises no exception
        // here, so the caller has to compare.
        return done;
    }
    Bytes i2cMaster_Read(std::uint16_t addr, std::size_t size) override {
        Bytes buf(size);
        std::uint16_t done = 0;
        check4222(api_.i2cRead(h_, addr, buf.data(), static_cast<std::uint16_t>(size), &done),
                  "i2cMaster_Read");
        // Cut to what arrived: with 16 bytes asked for and 10 transferred, the result holds 10. A
        // short read is seen only by its length.
        buf.resize(done);
        return buf;
    }
    Bytes i2cMaster_ReadEx(std::uint16_t addr, std::uint8_t flag, std::size_t size) override {
        Bytes buf(size);
        std::uint16_t done = 0;
        check4222(
            api_.i2cReadEx(h_, addr, flag, buf.data(), static_cast<std::uint16_t>(size), &done),
            "i2cMaster_ReadEx");
        buf.resize(done);
        return buf;
    }
    void close() override {
        if (!h_) return;
        // Goes before the driver's close because it needs the handle still open; its status is not
        // looked at.
        api_.unInitialize(h_);
        unsigned s = code(api_.close(h_));
        if (s != 0) throw FT2XXDeviceError(s, driverText(s));
        // Reached only after a successful close. When the line above throws, `h_` is still set, so
        // close() can be called again and the destructor tries once more.
        h_ = nullptr;
    }

  private:
    // Sorts one status range into two exception types. Status 4 throws FT2XXDeviceError with
    // "FT_IO_ERROR"; 1010 from a write throws FT4222DeviceError with "i2cMaster_Write failed:
    // FT4222 status 1010".
    static void check4222(Status st, const char* what) {
        unsigned s = code(st);
        if (s == 0) return;
        if (s < 1000) throw FT2XXDeviceError(s, driverText(s));
        throw FT4222DeviceError(s,
                                std::string(what) + " failed: FT4222 status " + std::to_string(s));
    }
    Api api_;
    FtHandle h_;
};

class SystemLibrary final : public Library {
  public:
    explicit SystemLibrary(Api api) : api_(api) {}
    int createDeviceInfoList() override {
        std::uint64_t n = 0;
        check(api_.createDeviceInfoList(&n));
        return static_cast<int>(n & 0xFFFFFFFFu);
    }
    DeviceInfo getDeviceInfoDetail(int index, bool update) override {
        // The new count is dropped, and `index` then refers to the rebuilt list, where a device
        // may have moved to another place.
        if (update) createDeviceInfoList();
        std::uint64_t flags = 0, type = 0, id = 0, loc = 0;
        char serial[64] = {};
        char desc[128] = {};
        // The call's signature demands this cell; the value is not used, and opening goes through
        // openEx().
        FtHandle h = nullptr;
        check(api_.getDeviceInfoDetail(static_cast<unsigned long>(index), &flags, &type, &id, &loc,
                                       serial, desc, &h));
        DeviceInfo info;
        info.flags = static_cast<std::uint32_t>(flags);
        info.type = static_cast<std::uint32_t>(type);
        info.id = static_cast<std::uint32_t>(id);
        info.location = static_cast<std::uint32_t>(loc);
        // strnlen stops at the terminator or at the end of the array, so text that fills the array
        // is not read beyond it.
        info.serial.assign(serial, strnlen(serial, sizeof serial));
        info.description.assign(desc, strnlen(desc, sizeof desc));
        return info;
    }
    std::unique_ptr<Handle> openByDescription(const std::string& d) override {
        return openEx(const_cast<char*>(d.c_str()), kOpenByDescription);
    }
    std::unique_ptr<Handle> openByLocation(std::uint32_t location) override {
        // The number itself travels as the pointer's value; it is not the address of a variable
        // holding it.
        return openEx(reinterpret_cast<void*>(static_cast<std::uintptr_t>(location)),
                      kOpenByLocation);
    }
    std::unique_ptr<Handle> openBySerial(const std::string& s) override {
        return openEx(const_cast<char*>(s.c_str()), kOpenBySerial);
    }

  private:
    static void check(Status st) {
        unsigned s = code(st);
        if (s != 0) throw FT2XXDeviceError(s, driverText(s));
    }
    // check() throws before a SystemHandle exists, so one is made only from an open that
    // succeeded. It gets its own copy of the entry points and does not depend on this object's
    // lifetime.
    std::unique_ptr<Handle> openEx(void* arg, unsigned long how) {
        FtHandle h = nullptr;
        check(api_.openEx(arg, how, &h));
        return std::make_unique<SystemHandle>(api_, h);
    }
    Api api_;
};

// Exactly one side is filled: `lib` after a complete load, otherwise `reason`.
struct Loaded {
    std::shared_ptr<Library> lib;
    std::string reason;
};

const Loaded& loaded() {
    // Runs once, even when several threads arrive together. A failure is kept too: a library
    // installed later is found only after a restart of the program.
    static const Loaded l = [] {
        Loaded out;
        // RTLD_NOW resolves the library's own references here, so a missing dependency shows up as
        // a load failure and not in the middle of a later call.
        void* h = dlopen("libft4222.so", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = dlerror();
            out.reason = e ? e : "libft4222.so not found";
            return out;
        }
        Api api;
        api.lib = h;
        bool ok = true;
        // The cast takes its type from the field passed in, so each field's declaration decides
        // the signature. Only the first missing name goes into `reason`; the remaining look-ups
        // still run.
        auto sym = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
            if (!fn && ok) {
                ok = false;
                out.reason = std::string("libft4222.so lacks ") + name;
            }
        };
        sym(api.createDeviceInfoList, "FT_CreateDeviceInfoList");
        sym(api.getDeviceInfoDetail, "FT_GetDeviceInfoDetail");
        sym(api.openEx, "FT_OpenEx");
        sym(api.close, "FT_Close");
        sym(api.unInitialize, "FT4222_UnInitialize");
        sym(api.i2cInit, "FT4222_I2CMaster_Init");
        sym(api.i2cWrite, "FT4222_I2CMaster_Write");
        sym(api.i2cRead, "FT4222_I2CMaster_Read");
        sym(api.i2cReadEx, "FT4222_I2CMaster_ReadEx");
        if (!ok) {
            dlclose(h);
            return out;
        }
        out.lib = std::make_shared<SystemLibrary>(api);  // the library stays loaded for the run
        return out;
    }();
    return l;
}

std::mutex g_mutex;
std::shared_ptr<Library> g_override;

}  // namespace

std::shared_ptr<Library> systemLibrary() {
    return loaded().lib;
}

std::string missingReason() {
    return loaded().reason;
}

std::shared_ptr<Library> currentLibrary() {
    {
        // The block ends the lock before systemLibrary(), whose first call may spend time loading,
        // so setCurrentLibrary() need not wait for that.
        std::lock_guard lock(g_mutex);
        if (g_override) return g_override;
    }
    return systemLibrary();
}

std::shared_ptr<Library> setCurrentLibrary(std::shared_ptr<Library> lib) {
    std::lock_guard lock(g_mutex);
    // After the swap `lib` holds the previous override, null if there was none. Passing that
    // result back in restores the earlier state either way.
    std::swap(g_override, lib);
    return lib;
}

}  // namespace vornft4222
