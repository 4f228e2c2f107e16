/*
 * Imitates an FT4222 library on top of simulated sensors and keeps a call log for tests to
 * inspect. Opening looks up a device record and yields a handle; for each transfer the handle
 * finds the sensor with the given address on its bridge and passes the bytes to it. A failure
 * planned with failNext is thrown before the operation does its work, and the failed call is
 * logged too. Handles share ownership of the library and the bridge.
 */
#include "tests/sim/sim_ft4222.h"

namespace vornsim {
namespace {

// Status values from 1000 up become an FT4222DeviceError and lower ones an FT2XXDeviceError, so
// 1013 throws the first and 4 the second.
void throwStatus(unsigned status, const std::string& op) {
    if (status >= 1000)
        throw vornft4222::FT4222DeviceError(
            status, op + " failed: FT4222 status " + std::to_string(status));
    throw vornft4222::FT2XXDeviceError(status, op + " failed: FT status " + std::to_string(status));
}

class SimHandle final : public vornft4222::Handle {
  public:
    SimHandle(std::shared_ptr<SimFt4222Library> lib, std::shared_ptr<SimBridge> bridge)
        : lib_(std::move(lib)), bridge_(std::move(bridge)), generation_(bridge_->generation()) {}
    ~SimHandle() override {
        // A handle that was never closed, or whose close threw, still counts as open and gives up
        // its count here.
        if (open_) lib_->handleClosed();
    }

    void i2cMaster_Init(std::uint32_t kbps) override {
        lib_->record({"i2cMaster_Init", {}, kbps, 0, -1, 0, {}});
        alive();
        lib_->maybeFail("i2cMaster_Init");
        // Reached only when nothing threw, so after a failed first init the transfers fail with
        // status 1004.
        master_ = true;
    }
    int i2cMaster_Write(std::uint16_t addr, std::span<const std::uint8_t> data) override {
        lib_->record(
            {"i2cMaster_Write", {}, 0, addr, -1, data.size(), Bytes(data.begin(), data.end())});
        alive();
        lib_->maybeFail("i2cMaster_Write");
        auto s = slave(addr);
        // The cast loses nothing: sensorAt compared the full 16-bit address with an 8-bit one, so
        // a value above 0xFF never gets here. False is still possible if the sensor's address
        // changed since the lookup.
        if (!s->i2cWrite(static_cast<std::uint8_t>(addr), data)) nack(addr);
        return static_cast<int>(data.size());
    }
    Bytes i2cMaster_Read(std::uint16_t addr, std::size_t size) override {
        // Logged with flag -1 because the caller passed none. As start and stop in one, it leaves
        // a pending answer in place when the sensor has wake-up reads on.
        return transfer("i2cMaster_Read", addr, vornft4222::START_AND_STOP, -1, size);
    }
    Bytes i2cMaster_ReadEx(std::uint16_t addr, std::uint8_t flag, std::size_t size) override {
        return transfer("i2cMaster_ReadEx", addr, flag, flag, size);
    }
    void close() override {
        lib_->record({"close", {}, 0, 0, -1, 0, {}});
        alive();
        lib_->maybeFail("close");
        if (open_) {
            // Cleared so that neither the destructor nor a second close lowers the count again.
            open_ = false;
            lib_->handleClosed();
        }
    }

  private:
    Bytes transfer(const char* op, std::uint16_t addr, std::uint8_t flag, int logged_flag,
                   std::size_t size) {
        // Every call is recorded, also one that fails (an injected failure, a
        // NACK), so a test sees the whole sequence the adapter tried.
        Ft4222Call c{op, {}, 0, addr, logged_flag, size, {}};
        std::optional<Bytes> got;
        try {
            alive();
            lib_->maybeFail(op);
            auto s = slave(addr);
            const bool start = flag == vornft4222::START || flag == vornft4222::REPEATED_START ||
                               flag == vornft4222::START_AND_STOP;
            const bool stop = flag == vornft4222::STOP || flag == vornft4222::START_AND_STOP;
            got = s->i2cRead(static_cast<std::uint8_t>(addr), size, start, stop);
        } catch (...) {
            lib_->record(c);
            throw;
        }
        c.data = got.value_or(Bytes{});
        lib_->record(c);
        // Thrown outside the try block, since the catch would log the call a second time.
        if (!got) nack(addr);
        return *got;
    }
    // A handle from before the bridge's last replug reaches nothing.
    void alive() const {
        if (bridge_->generation() != generation_)
            throw vornft4222::FT2XXDeviceError(4, "FT_IO_ERROR");
    }
    // Checks for a successful i2cMaster_Init before looking for the sensor, so a missing init
    // shows as status 1004 and not as a NACK.
    std::shared_ptr<SimSensor> slave(std::uint16_t addr) {
        if (!master_) throwStatus(1004, "I2C master not initialised");
        auto s = bridge_->sensorAt(addr);
        if (!s) nack(addr);
        return s;
    }
    [[noreturn]] static void nack(std::uint16_t addr) {
        throw vornft4222::FT4222DeviceError(
            1013, "I2C slave " + std::to_string(addr) + " did not acknowledge");
    }

    std::shared_ptr<SimFt4222Library> lib_;
    std::shared_ptr<SimBridge> bridge_;
    const int generation_;
    bool master_ = false;
    bool open_ = true;
};

}  // namespace

void SimBridge::attach(std::shared_ptr<SimSensor> sensor) {
    std::lock_guard lock(mutex_);
    sensors_.push_back(std::move(sensor));
}

void SimBridge::detachAll() {
    std::lock_guard lock(mutex_);
    sensors_.clear();
}

void SimBridge::replug() {
    std::lock_guard lock(mutex_);
    ++generation_;
}

int SimBridge::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// The sensor attached first wins when two share an address. Addresses are read at each call, so
// setBusAddress takes effect on the next transfer. The bridge's lock is held while each sensor's
// is taken.
std::shared_ptr<SimSensor> SimBridge::sensorAt(std::uint16_t addr) const {
    std::lock_guard lock(mutex_);
    for (const auto& s : sensors_)
        if (s->busAddress() == addr) return s;
    return nullptr;
}

// Records given the same bridge reach the same sensors and are hit by the same replug.
std::shared_ptr<SimBridge> SimFt4222Library::addRecord(vornft4222::DeviceInfo info,
                                                       std::shared_ptr<SimBridge> bridge) {
    std::lock_guard lock(mutex_);
    if (!bridge) bridge = std::make_shared<SimBridge>();
    records_.push_back({std::move(info), bridge});
    return bridge;
}

std::shared_ptr<SimBridge> SimFt4222Library::addFt4222h(std::uint32_t location,
                                                        const std::string& serial) {
    vornft4222::DeviceInfo a;
    a.type = vornft4222::kTypeFt4222hMode0;
    a.id = 0x04036011;
    a.location = location;
    a.serial = serial;
    a.description = "FT4222 A";
    auto bridge = addRecord(a);
    vornft4222::DeviceInfo b = a;
    b.location = location + 1;
    // Swaps the last character for B, so "SIM1A" becomes "SIM1B"; an empty serial stays empty.
    b.serial = serial.empty() ? serial : serial.substr(0, serial.size() - 1) + "B";
    b.description = "FT4222 B";
    addRecord(b, bridge);
    return bridge;
}

void SimFt4222Library::failNext(const std::string& op, unsigned status) {
    std::lock_guard lock(mutex_);
    // One status is kept per operation name; a second call before it is used replaces the first.
    fail_[op] = status;
}

std::vector<Ft4222Call> SimFt4222Library::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void SimFt4222Library::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

int SimFt4222Library::openHandles() const {
    std::lock_guard lock(mutex_);
    return open_handles_;
}

void SimFt4222Library::record(Ft4222Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void SimFt4222Library::maybeFail(const std::string& op) {
    unsigned status = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = fail_.find(op);
        if (it == fail_.end()) return;
        status = it->second;
        // Erased before throwing, so the failure strikes once and a retry goes through.
        fail_.erase(it);
    }
    throwStatus(status, op);
}

void SimFt4222Library::handleClosed() {
    std::lock_guard lock(mutex_);
    --open_handles_;
}

int SimFt4222Library::createDeviceInfoList() {
    record({"createDeviceInfoList", {}, 0, 0, -1, 0, {}});
    maybeFail("createDeviceInfoList");
    std::lock_guard lock(mutex_);
    return static_cast<int>(records_.size());
}

vornft4222::DeviceInfo SimFt4222Library::getDeviceInfoDetail(int index, bool update) {
    record({"getDeviceInfoDetail",
            update ? "update" : "",
            static_cast<std::uint32_t>(index),
            0,
            -1,
            0,
            {}});
    maybeFail("getDeviceInfoDetail");
    std::lock_guard lock(mutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= records_.size())
        throw vornft4222::FT2XXDeviceError(2, "FT_DEVICE_NOT_FOUND");
    return records_[static_cast<std::size_t>(index)].info;
}

// An injected failure wins over a missing record, since the null check comes after it. The open
// count rises only once both checks have passed.
std::unique_ptr<vornft4222::Handle> SimFt4222Library::openRecord(std::shared_ptr<SimBridge> r,
                                                                 Ft4222Call call) {
    record(call);
    maybeFail(call.op);
    if (!r) throw vornft4222::FT2XXDeviceError(2, "FT_DEVICE_NOT_FOUND");
    {
        std::lock_guard lock(mutex_);
        ++open_handles_;
    }
    // shared_from_this needs the library to be owned by a shared_ptr; the handle then keeps it
    // alive for the handleClosed call in its destructor.
    return std::make_unique<SimHandle>(shared_from_this(), std::move(r));
}

std::unique_ptr<vornft4222::Handle> SimFt4222Library::openByDescription(
    const std::string& description) {
    std::shared_ptr<SimBridge> r;
    {
        // The first matching record is taken, and the lock is released before openRecord, which
        // locks on its own.
        std::lock_guard lock(mutex_);
        for (const auto& rec : records_)
            if (rec.info.description == description) {
                r = rec.bridge;
                break;
            }
    }
    return openRecord(r, {"openByDescription", description, 0, 0, -1, 0, {}});
}

std::unique_ptr<vornft4222::Handle> SimFt4222Library::openByLocation(std::uint32_t location) {
    std::shared_ptr<SimBridge> r;
    {
        std::lock_guard lock(mutex_);
        for (const auto& rec : records_)
            if (rec.info.location == location) {
                r = rec.bridge;
                break;
            }
    }
    return openRecord(r, {"openByLocation", {}, location, 0, -1, 0, {}});
}

std::unique_ptr<vornft4222::Handle> SimFt4222Library::openBySerial(const std::string& serial) {
    std::shared_ptr<SimBridge> r;
    {
        std::lock_guard lock(mutex_);
        for (const auto& rec : records_)
            if (rec.info.serial == serial) {
                r = rec.bridge;
                break;
            }
    }
    // Called even when nothing matched and r is null, so the attempt is logged before the
    // not-found error is thrown.
    return openRecord(r, {"openBySerial", serial, 0, 0, -1, 0, {}});
}

}  // namespace vornsim
