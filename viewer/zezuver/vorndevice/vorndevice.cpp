#include "viewer/zezuver/vorndevice/vorndevice.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "viewer/log.h"

namespace vornviewer::vorndevice {
namespace {

std::string shortestGeneral(float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    auto e = sci.find('e');
    int exp = std::stoi(sci.substr(e + 1));
    if (exp < -4 || exp >= 6) return sci;  // to_chars already writes at least two exponent digits
    return json::plainText(v);
}

// "%0.<d>f" / "%0.<d>e" -> the letter and d; anything else -> none ("%g").
bool parsePrecisionFormat(const std::string& f, char& conv, int& digits) {
    if (f.size() < 5 || f.compare(0, 3, "%0.") != 0) return false;
    conv = f.back();
    if (conv != 'f' && conv != 'e') return false;
    auto body = f.substr(3, f.size() - 4);
    if (body.empty() || body.size() > 2) return false;
    digits = 0;
    for (char c : body) {
        if (c < '0' || c > '9') return false;
        digits = digits * 10 + (c - '0');
    }
    return true;
}

}  // namespace

std::string formatValue(const std::string& f, float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char conv;
    int digits;
    if (!parsePrecisionFormat(f, conv, digits)) return shortestGeneral(v);
    char buf[128];
    auto r = std::to_chars(buf, buf + sizeof buf, v,
                           conv == 'f' ? std::chars_format::fixed : std::chars_format::scientific,
                           digits);
    return std::string(buf, r.ptr);
}

std::shared_ptr<VornDevice> VornDevice::identifyOnce(const std::shared_ptr<zezuver::Zezuver>& fb,
                                                     std::string& lost) {
    zezuver::Error e;
    auto disc = fb->Discover(&e);
    if (!disc) {
        if (e) lost = "Discover: " + *e;
        return nullptr;
    }
    auto desc = fb->Description(&e);
    if (!desc) {
        if (e) lost = "Description: " + *e;
        return nullptr;
    }
    auto cap = fb->CapabilitiesClass(disc->Class, &e);
    if (!cap) {
        if (e) lost = "CapabilitiesClass: " + *e;
        return nullptr;
    }
    auto d = std::make_shared<VornDevice>(fb, std::nullopt);
    d->Serial = disc->Serial & 0x7FFFFFFF;
    d->CapClass = disc->Class;
    d->Description = std::move(*desc);
    if (cap->Class == d->CapClass && cap->Value) {
        d->Name = cap->Value->Name;
        d->NbChannels = cap->Value->NumberOfChannels;
        d->cap_ = std::move(cap);
    }
    return d;
}

std::shared_ptr<const VornDevice> VornDevice::CreateVornDevice(
    std::shared_ptr<zezuver::Zezuver> fb) {
    // A sensor is offered once per transport: one lost answer must not hide
    // it until it is replugged. Lost answers are tried again; a refusal or a
    // record that does not decode is final, as it would not change.
    std::shared_ptr<VornDevice> d;
    for (int attempt = 1;; ++attempt) {
        std::string lost;
        d = identifyOnce(fb, lost);
        if (d || lost.empty()) break;
        if (attempt == kIdentifyAttempts) {
            VV_ERROR("[{}] identification failed after {} attempts: {}", fb->Path(), attempt, lost);
            return nullptr;
        }
        VV_DEBUG("[{}] identification: {}, trying again", fb->Path(), lost);
        // Unplugged meanwhile: nothing more to identify.
        if (fb->Disconnected().waitUntil(std::chrono::steady_clock::now() + kIdentifyPause))
            return nullptr;
    }
    if (!d) return nullptr;
    if (logEnabled(LogLevel::Info)) {
        auto text = d->MarshalJSON();
        VV_INFO("{}", text ? json::indent(*text) : std::string("<unencodable device record>"));
    }
    return d;
}

std::string VornDevice::SwVersString() const {
    return fmt::format("v{}.{} ({})", Description.SwMajor, Description.SwMinor, Description.SwDesc);
}

std::optional<Bytes> VornDevice::CapClassHash() const {
    if (!cap_) return std::nullopt;
    return cap_->Hash;
}

namespace {
const zezuver::CapabilitiesClass2Channel* channel(
    const std::optional<zezuver::CapabilitiesClass>& cap, std::uint8_t ch) {
    if (!cap || cap->Class != zezuver::Sensor_1 || !cap->Value) return nullptr;
    auto it = cap->Value->Channels.find(ch);
    return it == cap->Value->Channels.end() ? nullptr : &it->second;
}
}  // namespace

std::string VornDevice::ChName(std::uint8_t ch) const {
    auto c = channel(cap_, ch);
    return c ? c->Name : std::string();
}
std::string VornDevice::ChUnit(std::uint8_t ch) const {
    auto c = channel(cap_, ch);
    return c ? c->Unit : std::string();
}
std::string VornDevice::ChFmt(std::uint8_t ch) const {
    auto c = channel(cap_, ch);
    return c ? c->DispAccuracy.Fmt : std::string();
}

std::string VornDevice::FmtChValue(std::uint8_t ch, float v) const {
    if (!cap_) return std::string();
    auto c = channel(cap_, ch);
    return formatValue(c ? c->DispAccuracy.Fmt : std::string("%g"), v);
}

std::chrono::milliseconds VornDevice::ConversionTime() const {
    if (!cap_ || !cap_->Value) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(cap_->Value->ConversionTime);
}
std::chrono::milliseconds VornDevice::PauseTime() const {
    if (!cap_ || !cap_->Value) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(cap_->Value->PauseTime);
}

std::string VornDevice::Address() const {
    return fb_ ? fb_->Path() : std::string();
}

Bytes VornDevice::CapabilitiesAsJson() const {
    if (!cap_) return {};
    auto text = cap_->MarshalJSON();
    if (!text) return {};
    return Bytes(text->begin(), text->end());
}

void VornDevice::writeJson(json::Writer& w) const {
    w.beginObject();
    w.key("Serial").number(Serial);
    w.key("CapClass").number(CapClass);
    w.key("Name").string(Name);
    w.key("NbChannels").number(NbChannels);
    w.key("Description");
    Description.writeJson(w);
    w.endObject();
}

std::optional<std::string> VornDevice::MarshalJSON() const {
    json::Writer w;
    writeJson(w);
    return w.result();
}

// ---- fast mode ----

std::chrono::system_clock::time_point FastMode::sampleTime(std::chrono::system_clock::time_point t,
                                                           std::uint32_t recordTs,
                                                           std::uint16_t sampleTs) {
    std::uint32_t ticks = (recordTs - sampleTs) & 0xFFFF;
    // One tick is 31.25 us = 31250 ns.
    return t - std::chrono::nanoseconds(static_cast<std::int64_t>(ticks) * 31250);
}

void FastMode::Start() {
    std::lock_guard<std::mutex> g(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
}

void FastMode::Stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::optional<FastModeValue> FastMode::Next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !ch_.empty(); })) return std::nullopt;
    FastModeValue v = std::move(ch_.front());
    ch_.erase(ch_.begin());
    cv_.notify_all();
    return v;
}

void FastMode::loop() {
    auto fb = d_->fb();
    while (true) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stop_) return;
        }
        auto rsp = fb->ReadNewData(d_->NbChannels);
        std::unique_lock<std::mutex> l(mu_);
        if (!rsp) {
            l.unlock();
            VV_ERROR("FastMode: {}", rsp.err.value_or("<nil>"));
            l.lock();
            // A short pause so a sensor that keeps failing is not asked in a tight loop.
            if (cv_.wait_for(l, std::chrono::milliseconds(100), [&] { return stop_; })) return;
            continue;
        }
        const auto& [rec, more] = *rsp.value;
        for (const auto& s : rec.Data) {
            cv_.wait(l, [&] { return stop_ || ch_.size() < 10; });
            if (stop_) return;
            ch_.push_back({sampleTime(rec.Time, rec.Ts, s.Ts), s.Value});
            cv_.notify_all();
        }
        if (!more && cv_.wait_for(l, std::chrono::milliseconds(300), [&] { return stop_; })) return;
    }
}

}  // namespace vornviewer::vorndevice
