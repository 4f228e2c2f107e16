#include "vornlib/vornlib/vornbusadapter/ft4222.h"

#include <fmt/format.h>

namespace vornlib {
namespace {

std::shared_ptr<vornft4222::Library> libraryOrThrow(
    const std::shared_ptr<vornft4222::Library>& given) {
    auto lib = given ? given : vornft4222::currentLibrary();
    if (!lib)
        throw FT2XXDeviceError(2, "FT4222 library not available: " + vornft4222::missingReason());
    return lib;
}

}  // namespace

ZezuVerAdapterFT4222::ZezuVerAdapterFT4222(int speed, std::optional<std::string> description,
                                           std::optional<std::uint32_t> location,
                                           std::optional<std::string> serial,
                                           const FT4222AdapterArgs* args, bool do_not_open,
                                           std::shared_ptr<vornft4222::Library> library)
    : speed(speed), library_(std::move(library)) {
    if (args) {
        parse_args(*args);
    } else {
        desc = std::move(description);
        loc = location;
        this->serial = std::move(serial);
    }
    if (!do_not_open) open();
}

ZezuVerAdapterFT4222::ZezuVerAdapterFT4222(Params p)
    : ZezuVerAdapterFT4222(p.speed, std::move(p.description), p.location, std::move(p.serial),
                           p.args, p.do_not_open, std::move(p.library)) {}

ZezuVerAdapterFT4222::~ZezuVerAdapterFT4222() = default;

OpenedScope ZezuVerAdapterFT4222::opened() {
    open();
    return OpenedScope(*this, true);
}

void ZezuVerAdapterFT4222::open() {
    if (dev) return;
    if (!desc && !loc && !serial)
        throw FT2XXDeviceError(2, "no description, location or serial to open the bridge by");
    auto lib = libraryOrThrow(library_);
    std::unique_ptr<vornft4222::Handle> h;
    if (desc)
        h = lib->openByDescription(*desc);
    else if (loc)
        h = lib->openByLocation(*loc);
    else
        h = lib->openBySerial(*serial);
    // A handle whose initialisation failed is released here, so the
    // adapter stays closed.
    h->i2cMaster_Init(static_cast<std::uint32_t>(speed));
    dev = std::move(h);
}

void ZezuVerAdapterFT4222::close() {
    if (!dev) return;
    dev->close();  // on failure the error passes on and the adapter stays open
    dev.reset();
}

vornft4222::Handle& ZezuVerAdapterFT4222::handle() {
    if (!dev) throw FT2XXDeviceError(3, "FT_DEVICE_NOT_OPENED");
    return *dev;
}

template <typename F>
auto ZezuVerAdapterFT4222::transaction(F&& body) {
    try {
        return body(handle());
    } catch (const FT2XXDeviceError&) {
        // The USB link to the bridge failed: its handle may be dead (the
        // bridge was unplugged, or came back as a new device after a reset).
        // Released, the next open reaches it anew and makes it I2C master
        // again. An I2C failure on a working bridge (FT4222DeviceError: no
        // acknowledge, a short read) keeps the bridge open.
        release();
        throw;
    }
}

void ZezuVerAdapterFT4222::release() noexcept {
    if (!dev) return;
    try {
        dev->close();
    } catch (...) {
        // A handle that is gone cannot be closed: it is dropped all the same.
    }
    dev.reset();
}

int ZezuVerAdapterFT4222::write(int slave, std::span<const std::uint8_t> data) {
    return transaction([&](vornft4222::Handle& h) {
        return h.i2cMaster_Write(static_cast<std::uint16_t>(slave), data);
    });
}

Bytes ZezuVerAdapterFT4222::read(int slave) {
    return transaction([&](vornft4222::Handle& h) { return read_frame(h, slave); });
}

Bytes ZezuVerAdapterFT4222::read_frame(vornft4222::Handle& h, int slave) {
    const auto addr = static_cast<std::uint16_t>(slave);
    // Each step must bring every byte it asked for: a frame with a byte
    // missing would reach the decoder with its CRC byte taken from the
    // wrong place, so a short read is the bridge's error, not a frame.
    auto step = [&](std::uint8_t flag, std::size_t size, const char* what) {
        Bytes got = h.i2cMaster_ReadEx(addr, flag, size);
        if (got.size() < size)
            throw FT4222DeviceError(4, fmt::format("i2cMaster_ReadEx returned {} of {} bytes ({})",
                                                   got.size(), size, what));
        got.resize(size);
        return got;
    };
    Bytes frame = step(vornft4222::REPEATED_START, 1, "header byte");
    if (frame[0] & 0x20) {
        const std::uint8_t len = step(vornft4222::NONE, 1, "length byte")[0];
        frame.push_back(len);
        Bytes rest = step(vornft4222::STOP, std::size_t{len} + 1, "data and CRC byte");
        frame.insert(frame.end(), rest.begin(), rest.end());
    } else {
        Bytes crc = step(vornft4222::STOP, 1, "CRC byte");
        frame.insert(frame.end(), crc.begin(), crc.end());
    }
    return frame;
}

Bytes ZezuVerAdapterFT4222::transfer(int slave, std::span<const std::uint8_t> data) {
    write(slave, data);
    return read(slave);
}

Bytes ZezuVerAdapterFT4222::raw_read(int slave, std::size_t size) {
    return transaction([&](vornft4222::Handle& h) {
        return h.i2cMaster_Read(static_cast<std::uint16_t>(slave), size);
    });
}

int ZezuVerAdapterFT4222::raw_write(int slave, std::span<const std::uint8_t> data) {
    return transaction([&](vornft4222::Handle& h) {
        return h.i2cMaster_Write(static_cast<std::uint16_t>(slave), data);
    });
}

void ZezuVerAdapterFT4222::parse_args(const FT4222AdapterArgs& args) {
    desc = args.desc;
    loc = args.loc;
    serial = args.serial;
    speed = args.speed;
}

std::vector<FT4222DeviceInfo> ZezuVerAdapterFT4222::get_adapter_info_list(
    const std::shared_ptr<vornft4222::Library>& library) {
    auto lib = library ? library : vornft4222::currentLibrary();
    if (!lib) return {};
    std::vector<FT4222DeviceInfo> out;
    const int n = lib->createDeviceInfoList();
    for (int i = 0; i < n; ++i) {
        auto info = lib->getDeviceInfoDetail(i, false);
        if (info.type == vornft4222::kTypeFt4222hMode0) out.push_back(std::move(info));
    }
    return out;
}

bool ZezuVerAdapterFT4222::is_supported() {
    return vornft4222::currentLibrary() != nullptr;
}

}  // namespace vornlib
