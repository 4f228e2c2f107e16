#include "viewer/zezuver/zezuver.h"

#include <fmt/format.h>

#include <array>

#include "viewer/log.h"

namespace vornviewer::zezuver {
namespace {

const std::array<std::string, 32>& cmdNames() {
    static const std::array<std::string, 32> names = [] {
        std::array<std::string, 32> n{};
        n[1] = "Discover";
        n[2] = "Assign Address";
        n[3] = "Status";
        n[4] = "Description";
        n[5] = "Capabilities";
        n[6] = "Version";
        n[7] = "Reset";
        n[8] = "Settings";
        n[9] = "ReadCurrentData";
        n[10] = "ReadNewData";
        n[11] = "ReadLastData";
        n[12] = "Trigger";
        n[13] = "Bootloader";
        n[17] = "UserConfig";
        return n;
    }();
    return names;
}

}  // namespace

std::string zezuVerCmdString(std::uint8_t cmd) {
    return cmd < 32 ? cmdNames()[cmd] : std::string();
}

std::string zezuVerStatusString(std::uint8_t status) {
    std::string s;
    switch (status & 0x0F) {
        case 0:
            s = "Ok";
            break;
        case 1:
            s = "Ok (Por)";
            break;
        case 2:
            s = "Ok (We)";
            break;
        case 5:
            s = "Not ready";
            break;
        case 13:
            s = "Cmd error";
            break;
        case 14:
            s = "Pkg error";
            break;
        case 15:
            s = "Crc error";
            break;
        default:
            break;
    }
    if (status & 0x10) s += " More data";
    return s;
}

std::string bytesText(const Bytes& b) {
    std::string out = "[";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(b[i]);
    }
    out += ']';
    return out;
}

Bytes VornTxPkg::Pack() const {
    Bytes out;
    out.reserve(3 + Data.size());
    out.push_back(Addr);
    std::uint8_t header = static_cast<std::uint8_t>((Cmd & 0x1F) | ((Seq & 3) << 6));
    if (!Data.empty()) header |= 0x20;
    out.push_back(header);
    if (!Data.empty()) {
        out.push_back(static_cast<std::uint8_t>(Data.size() & 0xFF));
        out.insert(out.end(), Data.begin(), Data.end());
    }
    return out;
}

std::string VornTxPkg::String() const {
    std::string rest = fmt::format("cmd: {} ({}), seq: {}, len: {}, data: {}, crc: {}", Cmd,
                                   zezuVerCmdString(Cmd), Seq, Data.size(), bytesText(Data), crc);
    if (Addr == 1) return rest;
    return fmt::format("addr: {}, {}", Addr, rest);
}

bool VornRxPkg::IsOk() const {
    auto code = Status & 0x0F;
    return code == 0 || code == 1 || code == 2;
}

std::string VornRxPkg::String() const {
    std::string rest =
        fmt::format("status: {} ({}), seq: {}, len: {}, data: {}, crc: {}", Status,
                    zezuVerStatusString(Status), Seq, Data.size(), bytesText(Data), crc);
    if (Addr == 1) return rest;
    return fmt::format("addr: {}, {}", Addr, rest);
}

std::optional<VornRxPkg> RxPkgFromData(const std::uint8_t* d, std::size_t n) {
    if (n < 2) return std::nullopt;
    VornRxPkg p;
    p.Addr = d[0];
    p.Status = d[1] & 0x1F;
    p.Seq = d[1] >> 6;
    bool dataBit = (d[1] & 0x20) != 0;
    if (dataBit && n == 2) return std::nullopt;
    if (dataBit || n > 3) {
        std::size_t len = d[2];
        if (n < len + 3) return std::nullopt;
        p.Data.assign(d + 3, d + 3 + len);
        if (n >= len + 4) p.crc = d[3 + len];
    } else if (n == 3) {
        p.crc = d[2];
    }
    return p;
}

bool DisconnectedQueue::offer() {
    std::function<void()> notify;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (full_) return false;
        full_ = true;
        notify = notify_;
    }
    cv_.notify_all();
    if (notify) notify();
    return true;
}

bool DisconnectedQueue::tryTake() {
    std::lock_guard<std::mutex> g(mu_);
    bool was = full_;
    full_ = false;
    return was;
}

bool DisconnectedQueue::pending() const {
    std::lock_guard<std::mutex> g(mu_);
    return full_;
}

bool DisconnectedQueue::waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, deadline, [&] { return full_; });
}

void DisconnectedQueue::setNotify(std::function<void()> notify) {
    std::lock_guard<std::mutex> g(mu_);
    notify_ = std::move(notify);
}

std::shared_ptr<Zezuver> Zezuver::CreateZezuver(std::shared_ptr<Bus> bus) {
    std::shared_ptr<Zezuver> z(new Zezuver(bus));
    std::weak_ptr<Zezuver> weak = z;
    bus->OnClose([weak] {
        if (auto self = weak.lock()) self->onBusClose();
    });
    bus->Open();
    return z;
}

void Zezuver::onBusClose() {
    disconnected_.offer();
}

std::string Zezuver::Path() const {
    return bus_->Path();
}
void Zezuver::Disconnect() {
    bus_->Close();
}
bool Zezuver::IsConnected() {
    return bus_->IsOpen();
}

std::uint8_t Zezuver::getSeqNb() {
    seqNb_ = static_cast<std::uint8_t>((seqNb_ + 1) & 3);
    return seqNb_;
}

Result<VornRxPkg> Zezuver::transfer(VornTxPkg pkg) {
    pkg.Seq = getSeqNb();
    return bus_->Transfer(std::move(pkg));
}

Result<Bytes> Zezuver::transferMultiple(std::uint8_t cmd, const Bytes& prefix, std::uint16_t offset,
                                        const Bytes& suffix) {
    // Pages are read in a loop rather than recursively; the result is the same
    // as the recursive definition, with a bound on the number of pages.
    Bytes result;
    for (int page = 0; page < kMaxPages; ++page) {
        VornTxPkg req;
        req.Addr = 1;
        req.Cmd = cmd;
        req.Data = prefix;
        req.Data.push_back(static_cast<std::uint8_t>(offset & 0xFF));
        req.Data.push_back(static_cast<std::uint8_t>(offset >> 8));
        req.Data.insert(req.Data.end(), suffix.begin(), suffix.end());
        req.Seq = 0;
        auto rsp = bus_->Transfer(std::move(req));
        if (!rsp) return Result<Bytes>::fail(rsp.err.value_or("rx error"));
        if (!rsp.value->IsOk()) {
            // A refused first page: empty result, no error (the caller fails
            // decoding). A refused later page would leave a record cut short,
            // so the whole read fails.
            if (page == 0) return Result<Bytes>::ok({});
            return Result<Bytes>::fail(fmt::format("page at offset {} refused: {}", offset,
                                                   zezuVerStatusString(rsp.value->Status)));
        }
        const Bytes& d = rsp.value->Data;
        if (d.size() < 2) return Result<Bytes>::fail("short page");
        std::size_t remaining = d[0] | (d[1] << 8);
        std::size_t payload = d.size() - 2;
        result.insert(result.end(), d.begin() + 2, d.end());
        if (payload >= remaining) return Result<Bytes>::ok(std::move(result));
        // No payload while bytes remain would ask for the same offset forever.
        if (payload == 0) return Result<Bytes>::fail("empty page");
        offset = static_cast<std::uint16_t>(offset + payload);
    }
    return Result<Bytes>::fail("too many pages");
}

std::string Zezuver::String() const {
    return fmt::format("Zezuver{{path: {}, seq: {}}}", bus_->Path(), seqNb_);
}

}  // namespace vornviewer::zezuver
