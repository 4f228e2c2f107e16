/*
 * Turns the data bytes of sensor answers into typed records, writes some of them as JSON, and runs
 * the commands that fetch them. A command builds a request, sends it through transfer or
 * transferMultiple, checks the outcome, and hands the data to a decode function, which pulls the
 * fields from a Reader. The Reader keeps one position that the reads move forward, so the order of
 * reads is the wire format. A decoder returns none when a required field is missing, and the
 * commands turn that into none or the error "EOF".
 */
#include "viewer/zezuver/records.h"

#include <fmt/format.h>

#include <cstring>

#include "viewer/log.h"
#include "viewer/zezuver/zezuver.h"

namespace vornviewer::zezuver {

// ---- Reader ----

std::optional<std::uint8_t> Reader::ReadUint8() {
    if (pos_ >= data_.size()) return std::nullopt;
    return data_[pos_++];
}

// Builds the value lowest byte first: 34 12 gives 0x1234. The width must be at most 4, since the
// result has 32 bits; when too few bytes remain, nothing of the field is used.
std::optional<std::uint32_t> Reader::readLE(int width) {
    if (remaining() < static_cast<std::size_t>(width)) {
        pos_ = data_.size();  // a field cut short ends the data
        return std::nullopt;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
}

std::optional<std::uint16_t> Reader::ReadUint16() {
    auto v = readLE(2);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint32_t> Reader::ReadUint32() {
    return readLE(4);
}

std::optional<float> Reader::ReadFloat32() {
    auto v = readLE(4);
    if (!v) return std::nullopt;
    float f;
    std::uint32_t bits = *v;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

std::optional<std::string> Reader::ReadPString() {
    auto len = ReadUint8();
    if (!len) return std::nullopt;
    if (remaining() < *len) {
        pos_ = data_.size();
        return std::nullopt;
    }
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), *len);
    pos_ += *len;
    return s;
}

// Each entry opens with a tag byte: the low 3 bits are a size code, the high 5 bits the key. For
// example 0x0B is key 1 with code 3, an entry of 7 bytes: the tag and 6 value bytes. Entries whose
// key has no handler are skipped by size alone.
void Reader::CompactDictParser(const std::map<std::uint8_t, DictHandler>& handlers) {
    while (true) {
        std::size_t start = pos_;
        auto tag = ReadUint8();
        if (!tag) return;
        unsigned code = *tag & 7;
        std::uint8_t key = *tag >> 3;
        std::size_t size;
        if (code == 0) {
            size = 2;
        } else if (code < 7) {
            size = 2 * code + 1;
        } else {
            // Code 7 puts the value's length in a second byte, and the total counts tag and length
            // byte too: a length of 10 makes 12. The handler then starts behind the length byte.
            auto len = ReadUint8();
            if (!len) return;
            size = static_cast<std::size_t>(*len) + 2;
        }
        auto h = handlers.find(key);
        if (h != handlers.end()) h->second(*this);
        // The next position comes from the entry's start and size, not from where the handler
        // stopped, so a handler may read too little or give up without upsetting the walk. The
        // size is at least 2, which guarantees progress.
        pos_ = start + size;  // beyond the end: the next tag read ends the walk
    }
}

// ---- decoders ----

std::optional<Discover> decodeDiscover(const Bytes& data) {
    Reader r(data);
    Discover d;
    auto v = r.ReadUint8();
    if (!v) return std::nullopt;
    auto s = r.ReadUint32();
    if (!s) return std::nullopt;
    auto c = r.ReadUint8();
    if (!c) return std::nullopt;
    d.Version = *v;
    d.Serial = *s;
    d.Class = *c;
    return d;
}

std::optional<Description> decodeDescription(const Bytes& data) {
    Reader r(data);
    Description d;
    if (!r.ReadUint8()) return std::nullopt;
    auto minor = r.ReadUint16();
    // Each read runs only if the one before it succeeded, so the last result, desc, tells whether
    // all the fields were there.
    auto major = minor ? r.ReadUint16() : std::nullopt;
    auto print = major ? r.ReadUint16() : std::nullopt;
    auto swn = print ? r.ReadUint16() : std::nullopt;
    auto hw = swn ? r.ReadUint8() : std::nullopt;
    auto prod = hw ? r.ReadUint16() : std::nullopt;
    auto desc = prod ? r.ReadPString() : std::nullopt;
    if (!desc) return std::nullopt;
    d.SwMinor = *minor;
    d.SwMajor = *major;
    d.PrintNumber = *print;
    d.SwNumber = *swn;
    d.HwConfig = *hw;
    d.ProdData = *prod;
    d.SwDesc = *desc;
    // What follows the fixed fields is optional: an entry cut short is left out and the record
    // still counts. Should key 1 occur twice, the later complete entry replaces the earlier one.
    r.CompactDictParser({{1, [&d](Reader& e) {
                              auto n = e.ReadUint16();
                              auto mi = n ? e.ReadUint16() : std::nullopt;
                              auto ma = mi ? e.ReadUint16() : std::nullopt;
                              auto ds = ma ? e.ReadPString() : std::nullopt;
                              if (!ds) return;
                              d.Dict["Bootloader"] = DescriptionBootloader{*n, *mi, *ma, *ds};
                          }}});
    return d;
}

// Bits 5 to 7 are ignored. 0x0A, for example, has digits 2 and mode 1 and gives "%0.2f"; 0x13 has
// digits 3 and mode 2 and gives "%0.3e".
DisplayAccuracy DisplayAccuracy::fromByte(std::uint8_t b) {
    DisplayAccuracy a;
    a.Digits = b & 7;
    a.Mode = (b >> 3) & 3;
    if (a.Mode == 1)
        a.Fmt = fmt::format("%0.{}f", a.Digits);
    else if (a.Mode == 2)
        a.Fmt = fmt::format("%0.{}e", a.Digits);
    else
        a.Fmt = "%g";
    return a;
}

std::optional<CapabilitiesClass2> decodeCapabilitiesClass2(const Bytes& data) {
    Reader r(data);
    CapabilitiesClass2 c;
    auto version = r.ReadUint8();
    auto ext = r.ReadUint8();
    auto n = r.ReadUint8();
    auto lead = r.ReadUint16();
    auto conv = r.ReadUint16();
    auto pause = r.ReadUint16();
    auto idle = r.ReadFloat32();
    auto warm = r.ReadFloat32();
    auto cold = r.ReadFloat32();
    auto name = r.ReadPString();
    // The reads can be checked together here because a field cut short moves the reader to the
    // end, which makes the reads after it fail too.
    if (!version || !ext || !n || !lead || !conv || !pause || !idle || !warm || !cold || !name)
        return std::nullopt;
    c.Version = *version;
    c.Extension = *ext;
    c.NumberOfChannels = *n;
    c.LeadTime = *lead;
    c.ConversionTime = *conv;
    c.PauseTime = *pause;
    c.IdleCurrent = *idle;
    c.CycleCurrentWarm = *warm;
    c.CycleCurrentCold = *cold;
    c.Name = *name;
    for (unsigned i = 0; i < c.NumberOfChannels; ++i) c.Channels[static_cast<std::uint8_t>(i)];
    // The texts come grouped by field, not by channel: with two channels the order is Short 0,
    // Short 1, Name 0, Name 1, Unit 0, Unit 1. The accuracy bytes follow in the same channel
    // order.
    for (auto field : {&CapabilitiesClass2Channel::Short, &CapabilitiesClass2Channel::Name,
                       &CapabilitiesClass2Channel::Unit}) {
        for (unsigned i = 0; i < c.NumberOfChannels; ++i) {
            auto s = r.ReadPString();
            if (!s) return std::nullopt;
            c.Channels[static_cast<std::uint8_t>(i)].*field = *s;
        }
    }
    for (unsigned i = 0; i < c.NumberOfChannels; ++i) {
        auto b = r.ReadUint8();
        if (!b) return std::nullopt;
        c.Channels[static_cast<std::uint8_t>(i)].DispAccuracy = DisplayAccuracy::fromByte(*b);
    }
    return c;
}

std::optional<ReadCurrentData> decodeReadCurrentData(const Bytes& data) {
    Reader r(data);
    auto b0 = r.ReadUint8();
    if (!b0) return std::nullopt;
    ReadCurrentData d;
    d.Counter = *b0 & 0x0F;
    d.Flags = *b0 >> 4;
    // The count comes from the data's size, so every float read below has its four bytes; 1 to 3
    // leftover bytes are ignored. 9 bytes give (9 - 1) / 4 = 2 values.
    std::size_t count = (data.size() - 1) / 4;
    for (std::size_t i = 0; i < count; ++i) d.Value.push_back(*r.ReadFloat32());
    return d;
}

std::optional<ReadNewData> decodeReadNewData(const Bytes& data, std::uint8_t channels) {
    Reader r(data);
    auto ts = r.ReadUint32();
    if (!ts) return std::nullopt;
    ReadNewData d;
    d.Ts = *ts;
    // A sample is a 16-bit time and one float per channel: 10 bytes for two channels. With 24 data
    // bytes, (24 - 4) / 10 gives 2 samples; an incomplete last one is dropped. The channel count
    // must match the device's, or the bytes are split in the wrong places.
    std::size_t sampleSize = 4u * channels + 2;
    std::size_t count = (data.size() - 4) / sampleSize;
    for (std::size_t i = 0; i < count; ++i) {
        NewDataSample s;
        s.Ts = *r.ReadUint16();
        for (unsigned c = 0; c < channels; ++c) s.Value.push_back(*r.ReadFloat32());
        d.Data.push_back(std::move(s));
    }
    return d;
}

std::string ReadCurrentData::FlagsStr() const {
    std::string bits;
    // The digits run from bit 3 down to bit 0, while the names below run from bit 0 up: 5 gives
    // "0101 (ConversionActive|Reserved1)".
    for (int i = 3; i >= 0; --i) bits += (Flags >> i) & 1 ? '1' : '0';
    if ((Flags & 0x0F) == 0) return bits;
    static const char* names[] = {"ConversionActive", "WarningError", "Reserved1", "Reserved2"};
    std::string set;
    for (int i = 0; i < 4; ++i) {
        if (Flags & (1 << i)) {
            if (!set.empty()) set += '|';
            set += names[i];
        }
    }
    return fmt::format("{} ({})", bits, set);
}

// ---- JSON ----

void Description::writeJson(json::Writer& w) const {
    w.beginObject();
    w.key("SwMinor").number(SwMinor);
    w.key("SwMajor").number(SwMajor);
    w.key("PrintNumber").number(PrintNumber);
    w.key("SwNumber").number(SwNumber);
    w.key("HwConfig").number(HwConfig);
    w.key("ProdData").number(ProdData);
    w.key("SwDesc").string(SwDesc);
    w.key("Dict").beginObject();
    for (const auto& [k, b] : Dict) {
        w.key(k).beginObject();
        w.key("SwNumber").number(b.SwNumber);
        w.key("SwMinor").number(b.SwMinor);
        w.key("SwMajor").number(b.SwMajor);
        w.key("Desc").string(b.Desc);
        w.endObject();
    }
    w.endObject();
    w.endObject();
}

void CapabilitiesClass2::writeJson(json::Writer& w) const {
    w.beginObject();
    w.key("version").number(Version);
    w.key("extension").number(Extension);
    w.key("number_of_channels").number(NumberOfChannels);
    w.key("lead_time").number(LeadTime);
    w.key("conversion_time").number(ConversionTime);
    w.key("pause_time").number(PauseTime);
    w.key("idle_current").float32(IdleCurrent);
    w.key("cycle_current_warm").float32(CycleCurrentWarm);
    w.key("cycle_current_cold").float32(CycleCurrentCold);
    w.key("name").string(Name);
    w.key("channels").beginObject();
    // The channels are written in the order json::sortKeysAsText leaves these keys in, which need
    // not be the map's numeric order.
    std::vector<std::uint64_t> keys;
    for (const auto& kv : Channels) keys.push_back(kv.first);
    json::sortKeysAsText(keys);
    for (auto k : keys) {
        const auto& ch = Channels.at(static_cast<std::uint8_t>(k));
        w.key(std::to_string(k)).beginObject();
        w.key("short").string(ch.Short);
        w.key("name").string(ch.Name);
        w.key("unit").string(ch.Unit);
        w.key("disp_accuracy").beginObject();
        w.key("digits").number(ch.DispAccuracy.Digits);
        w.key("mode").number(ch.DispAccuracy.Mode);
        w.key("fmt").string(ch.DispAccuracy.Fmt);
        w.endObject();
        w.endObject();
    }
    w.endObject();
    w.endObject();
}

void CapabilitiesClass::writeJson(json::Writer& w) const {
    w.beginObject();
    w.key("hash");
    if (Hash)
        w.base64(*Hash);
    else
        w.null();
    w.key("class").number(Class);
    w.key("value");
    if (Value)
        Value->writeJson(w);
    else
        w.null();
    w.key("ext_class").number(ExtClass);
    w.key("ext_value").null();
    w.endObject();
}

std::optional<std::string> CapabilitiesClass::MarshalJSON() const {
    json::Writer w;
    writeJson(w);
    return w.result();
}

// ---- commands ----

bool isLostAnswer(const Error& e) {
    // These texts must match the ones ZezuverUsb::Transfer returns, letter for letter; a change
    // there has to be made here too. "hid device closed" does not count as a lost answer.
    return e && (*e == "rx timeout" || *e == "rx error" || *e == "seq number error");
}

namespace {
// Hands a lost answer to a caller that asked for it; true when it did.
bool handOver(const Error& e, Error* lost) {
    // Without a place to put it, or with an error of another kind, nothing is written and
    // reporting is left to the caller.
    if (!lost || !isLostAnswer(e)) return false;
    *lost = e;
    return true;
}
}  // namespace

std::optional<Discover> Zezuver::Discover(Error* lost) {
    VornTxPkg req;
    req.Cmd = CmdDiscover;
    auto rsp = transfer(std::move(req));
    if (!rsp) handOver(rsp.err, lost);
    if (!rsp || !rsp.value->IsOk()) return std::nullopt;
    return decodeDiscover(rsp.value->Data);
}

std::optional<Description> Zezuver::Description(Error* lost) {
    auto data = transferMultiple(CmdDescription, {0x00}, 0, {});
    if (!data) {
        if (!handOver(data.err, lost)) VV_ERROR("Description: {}", data.err.value_or("<nil>"));
        return std::nullopt;
    }
    return decodeDescription(*data.value);
}

// Takes two steps, the hash first and then the record itself, and failure of either gives none.
// Inside the class the method's name hides the record type of the same name, hence the fully
// qualified type below.
std::optional<CapabilitiesClass> Zezuver::CapabilitiesClass(std::uint8_t deviceClass, Error* lost) {
    VornTxPkg req;
    req.Cmd = CmdCapabilities;
    req.Data = {0x01};
    auto rsp = transfer(std::move(req));
    if (!rsp || !rsp.value->IsOk()) {
        if (!handOver(rsp.err, lost)) VV_ERROR("CapabilitiesClass: {}", rsp.err.value_or("<nil>"));
        return std::nullopt;
    }
    ::vornviewer::zezuver::CapabilitiesClass cap;
    if (rsp.value->Data.size() >= 4)
        cap.Hash = Bytes(rsp.value->Data.begin(), rsp.value->Data.begin() + 4);
    auto data = transferMultiple(CmdCapabilities, {0x02, 0x01}, 0, {});
    if (!data) {
        if (!handOver(data.err, lost))
            VV_ERROR("CapabilitiesClass: {}", data.err.value_or("<nil>"));
        return std::nullopt;
    }
    // Only Sensor_1 has a decoder here. The check comes after both exchanges, so other classes
    // return none with the device already asked.
    if (deviceClass != Sensor_1) return std::nullopt;
    auto c2 = decodeCapabilitiesClass2(*data.value);
    if (!c2) return std::nullopt;
    cap.Class = deviceClass;
    cap.Value = std::move(*c2);
    return cap;
}

Error Zezuver::Trigger() {
    VornTxPkg req;
    req.Cmd = CmdTrigger;
    auto rsp = transfer(std::move(req));
    if (!rsp) return rsp.err;
    if (!rsp.value->IsOk())
        return fmt::format("trigger refused: {}", zezuVerStatusString(rsp.value->Status));
    return std::nullopt;
}

Result<ReadCurrentData> Zezuver::ReadCurrentData(bool flag) {
    using R = Result<::vornviewer::zezuver::ReadCurrentData>;
    VornTxPkg req;
    req.Cmd = CmdReadCurrentData;
    if (!flag) req.Data = {0x01};
    auto rsp = transfer(std::move(req));
    if (!rsp) return R::fail(*rsp.err);
    if (!rsp.value->IsOk())
        return R::fail(fmt::format("read refused: {}", zezuVerStatusString(rsp.value->Status)));
    auto d = decodeReadCurrentData(rsp.value->Data);
    if (!d) return R::fail("EOF");
    return R::ok(std::move(*d));
}

Result<std::pair<ReadNewData, bool>> Zezuver::ReadNewData(std::uint8_t channels) {
    using R = Result<std::pair<::vornviewer::zezuver::ReadNewData, bool>>;
    VornTxPkg req;
    req.Cmd = CmdReadNewData;
    // Taken before the exchange, because afterwards it would include the wait for the answer.
    auto writeTime = std::chrono::system_clock::now();
    auto rsp = transfer(std::move(req));
    if (!rsp) return R::fail(*rsp.err);
    if (!rsp.value->IsOk())
        return R::fail(fmt::format("read refused: {}", zezuVerStatusString(rsp.value->Status)));
    auto d = decodeReadNewData(rsp.value->Data, channels);
    if (!d) return R::fail("EOF");
    d->Time = writeTime;
    return R::ok({std::move(*d), rsp.value->MoreDataAvailable()});
}

}  // namespace vornviewer::zezuver
