/*
 * Speaks the sensor's request and answer protocol over an adapter: write() frames a command with a
 * sequence number and a CRC, read() takes the answer apart and collects its faults in an error
 * map, and the command methods decode the data into records. Requests and answers must alternate,
 * because write() leaves the sequence number and the mask flag by which the next read() is judged
 * and logged. A wire fault comes back as an empty result beside the raw answer, which retry_call()
 * repeats for the methods that use it, while data of the wrong layout throws. Configuration
 * transfers chain start, data and end steps.
 */
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/vornbusadapter/ft4222.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"

namespace vornlib {

namespace {

vornlog::Logger& logger() {
    static vornlog::Logger& l = []() -> vornlog::Logger& {
        ensure_package_loaded();
        return vornlog::getLogger("vornlib.vornlib.vornprotocol.vornprotocol");
    }();
    return l;
}

constexpr int kOk = VornCmdUserConfigStatus::Ok;                         // 1 in both transfer enums
constexpr int kNotReady = VornCmdUserConfigStatus::Not_Ready;            // 3
constexpr int kPasswordError = VornCmdUserConfigStatus::Password_Error;  // 5
// Write_Data pieces fill the data field: sub-command and offset, then record bytes.
constexpr std::size_t kChunk = VornMaxDataSize - 3;

// --- little-endian reading with a bounds check -------------------------------

class Cursor {
  public:
    // The cursor is a view: it reads little-endian fields one after another from bytes it does not
    // own, so these must outlive it and the spans that bytes() hands out. Each read checks the
    // remaining length first, so a failed read leaves the position where it was.
    Cursor(std::span<const std::uint8_t> d, std::size_t pos = 0) : d_(d), pos_(pos) {}
    std::size_t pos() const { return pos_; }
    // The position is compared with the size first because the unsigned difference would wrap for
    // a start behind the end, which the constructor accepts. With 6 bytes and position 4, need(2)
    // passes and need(4) throws.
    void need(std::size_t n) const {
        if (pos_ > d_.size() || d_.size() - pos_ < n)
            throw LayoutError(fmt::format("unpack requires {} bytes at offset {}, {} available", n,
                                          pos_, pos_ > d_.size() ? 0 : d_.size() - pos_));
    }
    std::uint8_t u8() {
        need(1);
        return d_[pos_++];
    }
    std::uint16_t u16() {
        need(2);
        std::uint16_t v = static_cast<std::uint16_t>(d_[pos_] | (d_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        need(4);
        std::uint32_t v = static_cast<std::uint32_t>(d_[pos_]) |
                          (static_cast<std::uint32_t>(d_[pos_ + 1]) << 8) |
                          (static_cast<std::uint32_t>(d_[pos_ + 2]) << 16) |
                          (static_cast<std::uint32_t>(d_[pos_ + 3]) << 24);
        pos_ += 4;
        return v;
    }
    // The bits are assembled as an integer and copied into a float, since reading them through a
    // cast pointer would break the aliasing rules. The bytes 00 00 C0 3F give 0x3FC00000, which is
    // 1.5.
    double f32() {
        std::uint32_t v = u32();
        float f;
        std::memcpy(&f, &v, sizeof f);
        return static_cast<double>(f);
    }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        need(n);
        auto s = d_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

  private:
    std::span<const std::uint8_t> d_;
    std::size_t pos_;
};

// The whole text is checked before it is returned, so a record field filled through this function
// holds valid UTF-8 or the decoding has ended with TextDecodeError.
std::string utf8(std::span<const std::uint8_t> b) {
    std::string s(b.begin(), b.end());
    if (!is_valid_utf8(s))
        throw TextDecodeError("'utf-8' codec can't decode the text: invalid UTF-8");
    return s;
}

// A value out of range throws before the first push_back and leaves the request as it was. 300 is
// 0x012C and is appended as 2C 01.
void put_u16(Bytes& b, int v, const char* what) {
    if (v < 0 || v > 0xFFFF)
        throw LayoutError(fmt::format("'{}' does not fit 16 bits: {}", what, v));
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& b, std::int64_t v, const char* what) {
    if (v < 0 || v > 0xFFFFFFFFLL)
        throw LayoutError(fmt::format("'{}' does not fit 32 bits: {}", what, v));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u8(Bytes& b, std::int64_t v, const char* what) {
    if (v < 0 || v > 0xFF) throw LayoutError(fmt::format("'{}' does not fit 8 bits: {}", what, v));
    b.push_back(static_cast<std::uint8_t>(v));
}

void append(Bytes& to, std::span<const std::uint8_t> from) {
    to.insert(to.end(), from.begin(), from.end());
}

// A frame's data as its debug line shows it: "['0x12', '0xab']", each byte
// in single quotes, lower-case hex, no leading zeros. A list whose tail is a
// secret (`what` set) shows the first `fixed` bytes as items, then
// "<N what bytes>". Written straight into the line being formatted.
struct DataList {
    // A view as well: the bytes must stay alive and unmoved until the log call has formatted the
    // list.
    std::span<const std::uint8_t> data;
    std::size_t fixed = 0;
    const char* what = nullptr;

    template <typename Out>
    Out write(Out out) const {
        static constexpr char kDigits[] = "0123456789abcdef";
        const std::size_t items = what ? std::min(fixed, data.size()) : data.size();
        // Up to kBatch items (8 characters at most each) go out in one
        // append, not character by character.
        constexpr std::size_t kBatch = 64;
        // One place for the opening bracket and 64 items of up to 8 characters, such as ",
        // '0xab'": 513 in all.
        char buf[1 + kBatch * 8];
        std::size_t n = 0;
        buf[n++] = '[';
        for (std::size_t i = 0; i < items; ++i) {
            if (i) {
                buf[n++] = ',';
                buf[n++] = ' ';
            }
            const std::uint8_t b = data[i];
            buf[n++] = '\'';
            buf[n++] = '0';
            buf[n++] = 'x';
            // The high digit is left out when it is zero: 5 becomes '0x5' and 171 becomes '0xab'.
            if (b >= 16) buf[n++] = kDigits[b >> 4];
            buf[n++] = kDigits[b & 15];
            buf[n++] = '\'';
            // Flushes once more than 504 characters are held. Up to 504 another 8-character item
            // still ends at 512, inside the buffer of 513. With two-digit bytes, 63 items take 503
            // characters and stay, the 64th makes 511 and triggers the append.
            if (n > kBatch * 8 - 8) {
                out = fmt::format_to(out, "{}", std::string_view(buf, n));
                n = 0;
            }
        }
        out = fmt::format_to(out, "{}", std::string_view(buf, n));
        // Counts what was held back instead of printing it. With 33 bytes, fixed at 1 and what set
        // to "password", the line ends in ", <32 password bytes>]". When the data are shorter than
        // fixed, items equals their size and the count is 0.
        if (what)
            out = fmt::format_to(out, "{}<{} {} bytes>", items ? ", " : "", data.size() - items,
                                 what);
        return fmt::format_to(out, "]");
    }
};

}  // namespace
}  // namespace vornlib

// A specialisation of fmt's template cannot stand inside namespace vornlib, which is why that
// namespace is closed above and opened again below. It has to come before the first log call that
// formats a DataList.
template <>
struct fmt::formatter<vornlib::DataList> {
    // Returning the start accepts a plain "{}" and leaves a format specification unread, which fmt
    // then reports as an error.
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename Context>
    auto format(const vornlib::DataList& list, Context& ctx) const {
        return list.write(ctx.out());
    }
};

namespace vornlib {
namespace {

DataList hex_list(std::span<const std::uint8_t> data) {
    return {data};
}

DataList masked_list(std::span<const std::uint8_t> data, std::size_t fixed, const char* what) {
    return {data, fixed, what};
}

// The data list of a request's debug line. Configuration transfers carry
// password hashes and record bytes (the record holds a password field too):
// those stay out of the log.
DataList request_data_text(int cmd, std::span<const std::uint8_t> data) {
    if ((cmd == ZezuVerCmd::UserConfig || cmd == ZezuVerCmd::CalibrationConfig) && !data.empty()) {
        // The fixed counts are the bytes in front of the secret part. Write_Start has the
        // sub-command, a 16-bit ident and a 16-bit length, 5 bytes; Write_Data has the sub-command
        // and a 16-bit offset, 3 bytes; the other two have the sub-command alone. They must follow
        // the request layouts built in the transfer steps below, or secret bytes reach the log.
        switch (data[0]) {
            case VornCmdUserConfigSubcmd::Read_Start:
            case VornCmdUserConfigSubcmd::Write_End:
                return masked_list(data, 1, "password");
            case VornCmdUserConfigSubcmd::Write_Start:
                return masked_list(data, 5, "password");
            case VornCmdUserConfigSubcmd::Write_Data:
                return masked_list(data, 3, "record");
            default:
                break;
        }
    }
    return hex_list(data);
}

// --- local time ---------------------------------------------------------------

std::int64_t local_now_micros() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::int64_t us = duration_cast<microseconds>(now.time_since_epoch()).count();
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Adds the zone's offset to the epoch time, so the result counts local wall-clock time as if
    // it were UTC. At UTC+2 this adds 7200 s. naive_from_micros() relies on it when it splits the
    // number with gmtime_r, which applies no zone of its own.
    return us + static_cast<std::int64_t>(tm.tm_gmtoff) * 1000000;
}

DateTime naive_from_micros(std::int64_t local_us) {
    std::int64_t secs = local_us / 1000000;
    std::int64_t us = local_us % 1000000;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder. -1 gives
    // 0 s and -1 us, which becomes -1 s and 999999 us, the same instant with a remainder in the
    // range 0 to 999999.
    if (us < 0) {
        us += 1000000;
        secs -= 1;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return DateTime::from_parts(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, static_cast<int>(us), std::nullopt);
}

// retry_call() asks this pair of overloads whether a result is missing. An empty optional is, and
// is tried again; a flag counts as a result whether it is true or false, so a command that returns
// a flag runs once.
template <typename T>
bool is_absent(const std::optional<T>& o) {
    return !o.has_value();
}
inline bool is_absent(bool) {
    return false;
}

void add_error(VornProtocolRsp& rsp, const std::string& key, const std::string& text) {
    if (!rsp.error) rsp.error.emplace();
    (*rsp.error)[key] = text;
}

const VornProtocol::RetrySettings kDefaultRetry = VornProtocol::_retry();

}  // namespace

// ---------------------------------------------------------------------------
// Small pieces
// ---------------------------------------------------------------------------

std::optional<VornCmdCapabilitiesSubcmd::Value> VornCmdCapabilitiesSubcmd::from_int(int nb) {
    // The range test stands for a lookup and needs the members to be consecutive numbers: with a
    // gap, a number inside it would be cast to a value that no member has.
    if (nb >= Hash && nb <= DeviceClassExtension) return static_cast<Value>(nb);
    return std::nullopt;
}

std::string_view VornCmdCapabilitiesSubcmd::name(int nb) {
    switch (nb) {
        case Hash:
            return "Hash";
        case DeviceClass:
            return "DeviceClass";
        case DeviceClassExtension:
            return "DeviceClassExtension";
        default:
            return "";
    }
}

std::string_view to_string(WriteResult r) {
    switch (r) {
        case WriteResult::Written:
            return "written";
        case WriteResult::WrongPassword:
            return "wrong password";
        case WriteResult::Failed:
            return "failed";
    }
    // Reached only by a number cast to the enum that matches no member. The switch has no default,
    // so compilers can warn when a new member is not handled.
    return "";
}

DisplayAccuracy capability_display_accuracy(std::uint8_t b) {
    // Bits 0 to 2 hold the digits and bits 3 to 4 the mode; higher bits are ignored. 0x0B gives
    // digits 3 and mode 1, hence "0.3f"; 0x13 gives digits 3 and mode 2, hence "0.3e". Modes 0 and
    // 3 both fall back to "g", which does not use the digits.
    const int digits = b & 7;
    const int mode = (b >> 3) & 3;
    std::string f;
    if (mode == 1)
        f = fmt::format("0.{}f", digits);
    else if (mode == 2)
        f = fmt::format("0.{}e", digits);
    else
        f = "g";
    return DisplayAccuracy(digits, mode, std::move(f));
}

// ---------------------------------------------------------------------------
// Records as values
// ---------------------------------------------------------------------------

Value DiscoverRsp::to_value() const {
    return Value::named_record("DiscoverRsp", {{"proto_version", proto_version},
                                               {"serial_nb", serial_nb},
                                               {"device_class", device_class}});
}

Value CapabilitiesRspHash::to_value() const {
    return Value::named_record(
        "CapabilitiesRspHash",
        {{"device_class", device_class}, {"device_class_extension", device_class_extension}});
}

Value DeviceClassExt2::to_value() const {
    return Value::named_record("DeviceClassExt2",
                               {{"version", version}, {"sample_rate", sample_rate}});
}

Value DeviceClassExtUnknown::to_value() const {
    return Value::named_record("DeviceClassExtUnknown", {{"data", data}});
}

Value Bootloader::to_value() const {
    return Value::named_record("Bootloader", {{"nb", nb}, {"version", version}, {"desc", desc}});
}

Value Application::to_value() const {
    return Value::named_record("Application", {{"nb", nb}, {"version", version}, {"desc", desc}});
}

Value Otp_1::to_value() const {
    return Value::named_record("Otp_1", {{"serial", serial},
                                         {"bl_sw_nb", bl_sw_nb},
                                         {"app_sw_nb", app_sw_nb},
                                         {"print_nb", print_nb},
                                         {"hw", hw}});
}

Value Description::to_value() const {
    ValueMap m;
    for (const auto& [k, v] : dict)
        m.insert_or_assign(
            ValueKey{k},
            std::visit(
                [](const auto& e) -> Value {
                    // The dictionary's variant holds plain text (the "uid-96" entry) beside
                    // records; the text has no to_value() and is wrapped directly. The choice must
                    // be made at compile time, since the other branch would not compile for a
                    // string.
                    if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string>)
                        return Value(e);
                    else
                        return e.to_value();
                },
                v));
    return Value::named_record("Description", {{"reserved", reserved},
                                               {"firmware", firmware},
                                               {"print_nb", print_nb},
                                               {"sw_nb", sw_nb},
                                               {"hw", hw},
                                               {"reserved2", reserved2},
                                               {"sw_desc", sw_desc},
                                               {"dict", Value(std::move(m))}});
}

Value DeviceClass2_Channels::to_value() const {
    return Value::named_record("DeviceClass2_Channels",
                               {{"short", short_},
                                {"name", name},
                                {"unit", unit},
                                {"display_accuracy", display_accuracy.to_value()}});
}

Value DeviceClass2::to_value() const {
    ValueMap m;
    for (const auto& [k, c] : channels)
        m.insert_or_assign(ValueKey{static_cast<std::int64_t>(k)}, c.to_value());
    return Value::named_record("DeviceClass2", {{"version", version},
                                                {"extension_class", extension_class},
                                                {"nb_of_channels", nb_of_channels},
                                                {"lead_time", lead_time},
                                                {"conversion_time", conversion_time},
                                                {"pause_time", pause_time},
                                                {"current_idle", current_idle},
                                                {"current_cycle_cold", current_cycle_cold},
                                                {"current_cycle_warm", current_cycle_warm},
                                                {"sensor_name", sensor_name},
                                                {"channels", Value(std::move(m))}});
}

Value DeviceClassUnknown::to_value() const {
    return Value::named_record("DeviceClassUnknown", {{"data", data}});
}

Value ReadCurrentDataRsp::to_value() const {
    ValueList l;
    for (double v : values) l.emplace_back(v);
    return Value::named_record(
        "ReadCurrentDataRsp",
        {{"counter", counter}, {"flags", flags}, {"values", Value(std::move(l))}});
}

Value SensorStatus::to_value() const {
    return Value::named_record("SensorStatus", {{"time", time},
                                                {"ts", ts},
                                                {"status", enum_value(status)},
                                                {"error1", Value(error1)},
                                                {"error2", Value(error2)},
                                                {"res", Value(res)}});
}

Value SystemStatus::to_value() const {
    return Value::named_record("SystemStatus",
                               {{"time", time}, {"ts", ts}, {"status", enum_value(status)}});
}

Value StatusEvents::to_value() const {
    ValueList l;
    for (const auto& e : events)
        l.push_back(std::visit([](const auto& x) { return x.to_value(); }, e));
    return Value::named_record("StatusEvents", {{"events", Value(std::move(l))}});
}

Value ConfigStartRsp::to_value() const {
    return Value::named_record(std::string(type), {{"status", status}, {"id", id}, {"size", size}});
}

Value ConfigDataRsp::to_value() const {
    ValueFields f{{"status", status}};
    // The value shows the number of record bytes and not the bytes, because the record holds a
    // password field and this value may end up in printed text. A refused read has no data and
    // shows the status alone.
    if (data) f.emplace_back("data", Value(fmt::format("<{} record bytes>", data->size())));
    return Value::named_record(std::string(type), std::move(f));
}

Value ConfigStatusRsp::to_value() const {
    return Value::named_record(std::string(type), {{"status", status}});
}

// ---------------------------------------------------------------------------
// Protocol object, encoder and decoder
// ---------------------------------------------------------------------------

VornProtocol::VornProtocol(std::shared_ptr<AbstractZezuVerAdapter> adapter, int address,
                           bool wakeup, bool write_no_length_byte) {
    // Goes through the setter so that a null adapter throws here and no protocol object without an
    // adapter comes into being.
    this->adapter(std::move(adapter));
    seq_nb_ = 0;
    addr_ = address;
    wakeup_ = wakeup;
    write_no_length_byte_ = write_no_length_byte;
    _retry_opt = RetryOpt{};
}

void VornProtocol::adapter(std::shared_ptr<AbstractZezuVerAdapter> a) {
    if (!a) throw std::invalid_argument("Adapter is not an instance of AbstractZezuVerAdapter");
    adapter_ = std::move(a);
}

void VornProtocol::set_retry_obj(std::optional<double> nb, std::optional<double> delay,
                                 std::optional<double> backoff) {
    _retry_opt = RetryOpt{nb, delay, backoff};
}

int VornProtocol::new_seq() {
    // The number has two bits in the header and runs 0 to 3. It is advanced before use, so after
    // construction the requests carry 1, 2, 3, 0, 1.
    seq_nb_ = (seq_nb_ + 1) % 4;
    return seq_nb_;
}

void VornProtocol::set_sleep_function(std::function<void(double)> fn) {
    sleep_fn_ = std::move(fn);
}

void VornProtocol::sleep(double seconds) {
    if (seconds < 0) throw std::invalid_argument("sleep length must be non-negative");
    // A function that was set replaces the real waiting completely, a length of zero included; the
    // check for a negative length above applies to it too.
    if (sleep_fn_) {
        sleep_fn_(seconds);
        return;
    }
    if (seconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Returns true when the full time has passed and false when a stop was requested before or during
// the pause; the callers turn false into MeasuringStopped.
bool VornProtocol::sleep(double seconds, const std::stop_token& stop) {
    // A token without a stop source can never fire, so the plain sleep does and no lock or
    // condition variable is needed.
    if (!stop.stop_possible()) {
        sleep(seconds);
        return true;
    }
    if (seconds < 0) throw std::invalid_argument("sleep length must be non-negative");
    if (stop.stop_requested()) return false;
    // The replacement function knows nothing of the token: a stop requested while it runs is
    // noticed after it has returned.
    if (sleep_fn_) {
        sleep_fn_(seconds);
        return !stop.stop_requested();
    }
    // Nothing notifies the variable: only the stop request or the time-out
    // ends the wait.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting instead of
    // ending the pause early.
    cv.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
    return !stop.stop_requested();
}

// The byte read is thrown away, and so is the outcome of the read. An adapter of another type than
// the two tested here gets no wake-up, without an error.
void VornProtocol::_wakeup() {
    // raw_read is no part of the adapter interface: each transport has its own.
    if (auto* i2c = dynamic_cast<ZezuVerAdapterFT4222*>(adapter_.get()))
        (void)i2c->raw_read(addr_, 1);
    else if (auto* hid = dynamic_cast<ZezuVerAdapterHid*>(adapter_.get()))
        (void)hid->raw_read(addr_, 1);
}

bool VornProtocol::write(int cmd, const Bytes& data, bool wakeup) {
    const int seq = new_seq();
    if (addr_ < 0 || addr_ > 255)
        throw std::out_of_range(fmt::format("bus address out of range: {}", addr_));
    Bytes frame;
    frame.reserve(data.size() + 3);
    // The header holds the command in bits 0 to 4, the data flag 0x20 in bit 5 and the sequence
    // number in bits 6 and 7. Command 13 with sequence number 2 and data gives 0x0D | 0x80 | 0x20
    // = 0xAD. A command above 31 would spill into the flag.
    std::uint8_t header = static_cast<std::uint8_t>(cmd | (seq << 6));
    if (!data.empty()) {
        if (data.size() > 255)
            throw std::length_error("data does not fit the length byte (at most 255 bytes)");
        frame.push_back(static_cast<std::uint8_t>(header | 0x20));
        // Nothing here sets write_no_length_byte; such a request goes out as
        // header with the data bit and the data, without the length byte.
        if (!write_no_length_byte_) frame.push_back(static_cast<std::uint8_t>(data.size()));
        frame.insert(frame.end(), data.begin(), data.end());
    } else {
        frame.push_back(header);
    }
    // The checksum starts with the bus address, which is not part of the frame handed to the
    // adapter. check_frame() feeds the address in the same way, so an answer checked against
    // another address does not pass.
    const std::uint8_t crc = crc::finalize(crc::update(
        crc::init(), static_cast<std::uint8_t>(addr_), std::span<const std::uint8_t>(frame)));
    frame.push_back(crc);
    // Set anew by each request and kept for the answer: an answer to Read_Data carries record
    // bytes, and both read() and make_rsp() use the flag to keep them out of printed text.
    mask_answer_ = (cmd == ZezuVerCmd::UserConfig || cmd == ZezuVerCmd::CalibrationConfig) &&
                   !data.empty() && int{data[0]} == int{VornCmdUserConfigSubcmd::Read_Data};
    auto& log = logger();
    // The arguments would be evaluated even with debug output off; the level test avoids that work
    // for each frame.
    if (log.isEnabledFor(vornlog::Level::Debug))
        log.debug(">>> cmd: {} ({}), seq: {}, len: {}, data: {}, crc: {}", cmd,
                  ZezuVerCmd::name(cmd), seq, data.size(), request_data_text(cmd, data), crc);
    if (wakeup_ || wakeup) _wakeup();
    // The result tells whether the adapter reported the whole frame as written, CRC byte included.
    // The commands in this file do not look at it: they judge an exchange by the answer.
    const int n = adapter_->write(addr_, frame);
    return n == static_cast<int>(frame.size());
}

VornProtocol::FrameCheck VornProtocol::check_frame(int addr, int expected_seq,
                                                   std::span<const std::uint8_t> frame) {
    // Collects all faults of a frame under separate keys instead of stopping at the first, and
    // fills status and data as far as they can be read. No entry in the map means that the frame
    // passed.
    FrameCheck c;
    if (frame.empty()) {
        // A read time-out over USB HID (or a report too short to carry a
        // frame): no answer at all, reported like any other wire error.
        c.error.emplace();
        (*c.error)["rx"] = "no answer";
        return c;
    }
    const std::uint8_t header = frame[0];
    c.status = header & 0x1F;
    c.seq = (header >> 6) & 3;
    c.crc = frame.back();
    std::uint8_t reg = crc::update(crc::init(), static_cast<std::uint8_t>(addr), header);
    const std::size_t n = frame.size();
    // A frame with data is header, length byte, data, CRC byte. Six bytes thus give three data
    // bytes, from index 2 to 4, and the length byte goes into the checksum apart from them. A
    // frame of two bytes is header and CRC, with no data.
    if (n > 2) {
        c.data.assign(frame.begin() + 2, frame.end() - 1);
        reg = crc::update(reg, frame[1]);
        reg = crc::update(reg, std::span<const std::uint8_t>(c.data));
    }
    // The received CRC byte is run through the register too. For an intact frame this ends in one
    // constant, Magic, whatever the content, so no second checksum has to be computed and
    // compared.
    reg = crc::update(reg, static_cast<std::uint8_t>(c.crc));
    c.crc_ok = reg == crc::Magic;
    auto add = [&c](const char* key, std::string text) {
        if (!c.error) c.error.emplace();
        (*c.error)[key] = std::move(text);
    };
    if ((header & 0x20) && c.data.empty()) add("data", "data bit set, but no data");
    // A report cut short: fewer data bytes arrived than the length byte
    // announces. Only an answer with the data bit has a length byte: over USB
    // HID the byte after the header of an answer without data is the
    // sensor's own CRC byte.
    if (n > 2 && (header & 0x20) && c.data.size() < frame[1])
        add("len", fmt::format("length byte: {}, data bytes: {}", frame[1], c.data.size()));
    if (!c.crc_ok) add("crc", fmt::format("received: '{}'", c.crc));
    // The answer must repeat the number of the latest request. A late answer to the request before
    // carries another number and is reported here, even when its CRC is right.
    if (c.seq != expected_seq)
        add("seq", fmt::format("received: '{}', expected: '{}'", c.seq, expected_seq));
    return c;
}

VornReadResult VornProtocol::read(bool wakeup) {
    if (wakeup) _wakeup();
    const Bytes frame = adapter_->read(addr_);
    FrameCheck c = check_frame(addr_, seq_nb_, frame);
    auto& log = logger();
    // Faults are logged and also returned in the result, so the caller decides whether to repeat
    // the request. An error from the adapter itself is not caught here.
    if (c.error) {
        for (const auto& [key, text] : *c.error) {
            if (key == "data")
                log.error("data length error: {}", text);
            else if (key == "len")
                log.error("length error: {}", text);
            else if (key == "crc")
                log.error("crc error: {}", text);
            else if (key == "seq")
                log.error("sequence error: {}", text);
            else
                log.error("receive error: {}", text);
        }
    }
    if (!frame.empty() && log.isEnabledFor(vornlog::Level::Debug)) {
        const DataList list = mask_answer_ ? masked_list(c.data, 1, "record") : hex_list(c.data);
        // The name is looked up with the low four bits of the status, while the number printed
        // beside it keeps all five.
        log.debug("<<< status: {} ({}), seq: {} ({}), len: {}, data: {}, crc: {} :: crc {}",
                  c.status, ZezuVerStatus::name(c.status & 15), c.seq,
                  c.seq == seq_nb_ ? "ok" : "error", c.data.size(), list, c.crc,
                  c.crc_ok ? "ok" : "error");
    }
    // The data may be moved out only now, because the list formatted above is a view of them.
    return {c.status, std::move(c.data), std::move(c.error)};
}

VornProtocolRsp VornProtocol::make_rsp(int status, Bytes data,
                                       std::optional<VornErrorMap> error) const {
    VornProtocolRsp rsp(status, std::move(data), std::move(error));
    // The flag belongs to the latest request, so the response has to be built before the next
    // write() changes it.
    rsp.mask_record_data = mask_answer_;
    return rsp;
}

VornProtocolRsp VornProtocol::read_pr(bool wakeup) {
    auto [status, data, error] = read(wakeup);
    return make_rsp(status, std::move(data), std::move(error));
}

// ---------------------------------------------------------------------------
// Retry wrapper
// ---------------------------------------------------------------------------

VornProtocol::RetrySettings VornProtocol::_retry(double nb_tries, double delay, double backoff) {
    // The factor multiplies the pause after each failure, so a value below 1 would shorten the
    // pauses from try to try; exactly 1 is accepted and keeps them equal. The tests are all false
    // for NaN, which therefore passes.
    if (backoff < 1) throw std::invalid_argument("backoff must be greater than 1");
    if (nb_tries < 0) throw std::invalid_argument("nb_tries must be 0 or greater");
    if (delay <= 0) throw std::invalid_argument("delay must be greater than 0");
    return RetrySettings{nb_tries, delay, backoff};
}

// Calls fn once and then up to nb more times while the first half of its result is missing. With
// nb 2, delay 0.1 and backoff 2 the calls come at once, after 0.1 s and after another 0.2 s; then
// the last result goes back, empty or not, with the response that explains it. An exception from
// fn, such as LayoutError, is not caught and ends the command without a further try.
template <typename F>
auto VornProtocol::retry_call(std::string_view qualname, const RetrySettings& s, F&& fn,
                              const std::stop_token& stop) {
    double nb = s.nb_tries;
    double delay = s.delay;
    double backoff = s.backoff;
    // A setting made through set_retry_obj() goes before the command's own, value by value. Absent
    // and 0 both mean "not set", so a count of 0 does not switch the repeats off. These values do
    // not pass through the checks of _retry().
    if (_retry_opt.nb && *_retry_opt.nb != 0) nb = *_retry_opt.nb;
    if (_retry_opt.delay && *_retry_opt.delay != 0) delay = *_retry_opt.delay;
    if (_retry_opt.backoff && *_retry_opt.backoff != 0) backoff = *_retry_opt.backoff;
    double remaining = nb;
    auto result = fn();
    while (remaining > 0 && is_absent(result.first)) {
        logger().warning("'{}' unsuccessful on {}. try", qualname,
                         static_cast<long long>(nb + 1 - remaining));
        // Lowered before the pause, so that the same expression names the coming try in the stop
        // message. With nb 3 the warning speaks of try 1 and a stop in the pause after it of try
        // 2.
        remaining -= 1;
        // A stop during the pause ends the command there: no further try.
        if (!sleep(delay, stop))
            throw MeasuringStopped(fmt::format("'{}' stopped during the pause before try {}",
                                               qualname,
                                               static_cast<long long>(nb + 1 - remaining)));
        delay *= backoff;
        result = fn();
    }
    return result;
}

// ---------------------------------------------------------------------------
// Identification and paged reads
// ---------------------------------------------------------------------------

CmdResult<DiscoverRsp> VornProtocol::discover(bool bootloader, bool enable_config,
                                              bool force_wakeup) {
    // The bootloader request goes before enable_config when both are set; with neither, the
    // request has no data at all. The exchange is made once, without retry_call().
    Bytes data;
    if (bootloader)
        data = {1};
    else if (enable_config)
        data = {3};
    write(ZezuVerCmd::Discover, data, force_wakeup);
    auto [status, d, error] = read();
    VornProtocolRsp rsp = make_rsp(status, std::move(d), std::move(error));
    if (rsp.error) return {std::nullopt, std::move(rsp)};
    // The record is one byte, a 32-bit serial number and one byte. The length is tested exactly,
    // because the cursor would notice missing bytes but not surplus ones.
    if (rsp.data.size() != 6)
        throw LayoutError(fmt::format("Discover answer must be 6 bytes, got {}", rsp.data.size()));
    Cursor c(rsp.data);
    DiscoverRsp r;
    r.proto_version = c.u8();
    r.serial_nb = c.u32();
    r.device_class = c.u8();
    return {r, std::move(rsp)};
}

namespace {

// The paged read shared by Description and Capabilities: each page answers
// with the count of bytes remaining from its offset and a chunk; the chunks
// are joined. On a wire error the raw answers so far (counts included) are
// returned with that page's error map.
template <typename Proto>
VornReadResult paged_read(Proto& p, int cmd, const Bytes& prefix, int off) {
    // raw keeps the answers as received, for the error cases; joined keeps the payload without the
    // counts. For 100 bytes in pages of 60, offset 0 answers count 100 with 60 bytes, and offset
    // 60 answers count 40 with 40 bytes, which ends the loop because the count no longer exceeds
    // the page.
    Bytes raw;
    Bytes joined;
    for (;;) {
        Bytes req = prefix;
        // The offset grows by at least one per round, and beyond 65535 put_u16 throws LayoutError,
        // so the loop ends even if the announced count never falls.
        put_u16(req, off, "off");
        p.write(cmd, req);
        auto [status, data, error] = p.read();
        if (error) {
            append(raw, data);
            return {status, std::move(raw), std::move(error)};
        }
        // Tested before the count is read, as the indexing below has no bounds check and the page
        // size would wrap for a shorter answer.
        if (data.size() < 2)
            throw LayoutError(
                fmt::format("page answer needs a 2-byte count, got {} bytes", data.size()));
        const std::size_t count = static_cast<std::size_t>(data[0] | (data[1] << 8));
        const std::size_t page = data.size() - 2;
        if (count > page) {
            if (page == 0) {
                // A sensor that announces more but sends nothing would be asked
                // for the same offset forever.
                append(raw, data);
                VornErrorMap e;
                e["page"] = fmt::format("no data at offset {}", off);
                logger().error("page error: {}", e["page"]);
                return {status, std::move(raw), std::move(e)};
            }
            append(raw, data);
            joined.insert(joined.end(), data.begin() + 2, data.end());
            off += static_cast<int>(page);
            continue;
        }
        joined.insert(joined.end(), data.begin() + 2, data.end());
        // The status returned is that of the last page; the earlier ones had no error entry, or
        // the loop would have ended there.
        return {status, std::move(joined), std::nullopt};
    }
}

}  // namespace

VornReadResult VornProtocol::_get_description(int off) {
    return paged_read(*this, ZezuVerCmd::Description, Bytes{0}, off);
}

VornReadResult VornProtocol::_get_device_class(int cmd, int ver, int off) {
    Bytes prefix;
    put_u8(prefix, cmd, "cmd");
    put_u8(prefix, ver, "ver");
    return paged_read(*this, ZezuVerCmd::Capabilities, prefix, off);
}

CmdResult<Description> VornProtocol::description() {
    auto [status, data, error] = _get_description();
    VornProtocolRsp rsp = make_rsp(status, std::move(data), std::move(error));
    if (rsp.error) return {std::nullopt, std::move(rsp)};
    // Decoded from the response before this is moved into the result. A layout or text error
    // therefore leaves as an exception and the raw bytes are not returned.
    Description d = decode_description(rsp.data);
    return {std::move(d), std::move(rsp)};
}

namespace {

// One entry of the compact dictionary whose tag byte stands at `pos`: the key
// (bits 3-7), where the value starts and the entry's whole size, tag
// included: 2 bytes for size code 0, 2 x code + 1 for codes 1 to 6, and the
// byte after the tag plus 2 for code 7, whose value starts after that byte.
// None when the data end before the tag (or before code 7's size byte).
struct DictEntry {
    int key;
    std::size_t value;
    std::size_t size;
};

// The tag 0x0A has key 1 and size code 2: 5 bytes in all, 4 of them value. The tag 0x0F has key 1
// and code 7: with a following size byte of 20 the entry takes 22 bytes. The function does not
// test whether the value lies inside the data; the cursor that reads it does.
std::optional<DictEntry> dict_entry(std::span<const std::uint8_t> a, std::size_t pos) {
    if (pos >= a.size()) return std::nullopt;
    const std::uint8_t tag = a[pos++];
    const int code = tag & 7;
    std::size_t size;
    if (code == 0) {
        size = 2;
    } else if (code == 7) {
        if (pos >= a.size()) return std::nullopt;
        size = static_cast<std::size_t>(a[pos]) + 2;
        ++pos;
    } else {
        size = 2 * static_cast<std::size_t>(code) + 1;
    }
    return DictEntry{(tag >> 3) & 31, pos, size};
}

}  // namespace

Description VornProtocol::decode_description(std::span<const std::uint8_t> a) {
    Cursor c(a);
    Description d;
    d.reserved = c.u8();
    // The minor number comes before the major one on the wire, while the text built at the end
    // puts the major one first: 3 followed by 1 reads "1.3".
    const std::uint16_t sw_min = c.u16();
    const std::uint16_t sw_maj = c.u16();
    d.print_nb = c.u16();
    d.sw_nb = c.u16();
    d.hw = c.u8();
    d.reserved2 = c.u16();
    const std::uint8_t l = c.u8();
    // Held as a view and decoded after the dictionary, so when an entry is cut short as well, its
    // LayoutError comes before a text error in this field.
    const auto sw_desc = c.bytes(l);
    // The fixed part is 13 bytes, the length byte of the text included, and the dictionary follows
    // the text. A text of 5 bytes puts the first tag at offset 18.
    std::size_t dentry = 13 + static_cast<std::size_t>(l);
    for (;;) {
        const auto entry = dict_entry(a, dentry);
        if (!entry) break;
        const int key = entry->key;
        const std::size_t off = entry->value;
        const std::size_t length = entry->size;
        // Known entries are read from their value start whatever their size
        // code says; the next entry still starts where the size puts it.
        Cursor v(a, off);
        // Both firmware entries share one layout: number, minor, major, a length byte and the
        // text. A key that occurs twice keeps its later entry, and a key not listed here is passed
        // over.
        if (key == 1 || key == 3) {
            const std::uint16_t nb = v.u16();
            const std::uint16_t minor = v.u16();
            const std::uint16_t major = v.u16();
            const std::uint8_t dl = v.u8();
            std::string text = utf8(v.bytes(dl));
            std::string version = fmt::format("{}.{}", major, minor);
            if (key == 1)
                d.dict.insert_or_assign("bootloader",
                                        Bootloader{nb, std::move(version), std::move(text)});
            else
                d.dict.insert_or_assign("application",
                                        Application{nb, std::move(version), std::move(text)});
        } else if (key == 2) {
            // The 96 bits arrive as three words, lowest first, and are printed as one number
            // without leading zeros. Lower words must be padded to eight digits: u1 = 2 and u0 = 1
            // give 0x200000001, where unpadded digits would give 0x21.
            const std::uint32_t u0 = v.u32();
            const std::uint32_t u1 = v.u32();
            const std::uint32_t u2 = v.u32();
            std::string text;
            if (u2 != 0)
                text = fmt::format("0x{:x}{:08x}{:08x}", u2, u1, u0);
            else if (u1 != 0)
                text = fmt::format("0x{:x}{:08x}", u1, u0);
            else
                text = fmt::format("0x{:x}", u0);
            d.dict.insert_or_assign("uid-96", std::move(text));
        } else if (key == 4) {
            Otp_1 o;
            o.serial = v.u32();
            o.bl_sw_nb = v.u16();
            o.app_sw_nb = v.u16();
            o.print_nb = v.u16();
            o.hw = v.u8();
            d.dict.insert_or_assign("otp-1", o);
        }
        // The smallest entry size is 2, so the loop moves on with each round and ends at the end
        // of the data.
        dentry += length;
    }
    d.sw_desc = utf8(sw_desc);
    d.firmware = fmt::format("{}.{}", sw_maj, sw_min);
    return d;
}

CmdResult<CapabilitiesRspHash> VornProtocol::capabilities_hash() {
    write(ZezuVerCmd::Capabilities, Bytes{VornCmdCapabilitiesSubcmd::Hash});
    auto [status, d, error] = read();
    VornProtocolRsp rsp = make_rsp(status, std::move(d), std::move(error));
    if (rsp.error) return {std::nullopt, std::move(rsp)};
    if (rsp.data.size() != 4)
        throw LayoutError(
            fmt::format("Capabilities hash answer must be 4 bytes, got {}", rsp.data.size()));
    Cursor c(rsp.data);
    CapabilitiesRspHash h;
    h.device_class = c.u16();
    h.device_class_extension = c.u16();
    return {h, std::move(rsp)};
}

CmdResult<DeviceClassRecord> VornProtocol::capabilities_device_class(int dev_class) {
    return retry_call("VornProtocol.capabilities_device_class", kDefaultRetry,
                      [&]() -> CmdResult<DeviceClassRecord> {
                          auto [status, data, error] =
                              _get_device_class(VornCmdCapabilitiesSubcmd::DeviceClass, 1);
                          VornProtocolRsp rsp = make_rsp(status, std::move(data), std::move(error));
                          if (rsp.error) return {std::nullopt, std::move(rsp)};
                          // The class comes from the caller, not from the answer: it picks the
                          // decoder, and a class other than 2 returns the undecoded bytes. A wrong
                          // value would make the decoder misread another layout or throw
                          // LayoutError.
                          if (dev_class != 2) return {DeviceClassUnknown{rsp.data}, std::move(rsp)};
                          DeviceClass2 r = decode_device_class2(rsp.data);
                          return {std::move(r), std::move(rsp)};
                      });
}

// The channel data are stored by field, not by channel. For two channels the order is short 1,
// short 2, name 1, name 2, unit 1, unit 2, accuracy 1, accuracy 2. Four separate loops follow that
// order; one loop over the channels would mix up the texts.
DeviceClass2 VornProtocol::decode_device_class2(std::span<const std::uint8_t> a) {
    Cursor c(a);
    DeviceClass2 r;
    r.version = c.u8();
    r.extension_class = c.u8();
    r.nb_of_channels = c.u8();
    r.lead_time = c.u16();
    r.conversion_time = c.u16();
    r.pause_time = c.u16();
    r.current_idle = c.f32();
    r.current_cycle_cold = c.f32();
    r.current_cycle_warm = c.f32();
    // The argument is evaluated before bytes() starts, so the length byte is already consumed when
    // the text is cut out. The sensor's name is turned into text at the end, after the channels.
    const auto name = c.bytes(c.u8());
    // Indexing creates the entries 1 to nb_of_channels, which the loops below fill. They need the
    // map to be walked in ascending key order, or texts would go to the wrong channel. A count of
    // 0 creates none.
    for (int i = 1; i <= r.nb_of_channels; ++i) r.channels[i];
    for (auto& [k, ch] : r.channels) ch.short_ = utf8(c.bytes(c.u8()));
    for (auto& [k, ch] : r.channels) ch.name = utf8(c.bytes(c.u8()));
    for (auto& [k, ch] : r.channels) ch.unit = utf8(c.bytes(c.u8()));
    for (auto& [k, ch] : r.channels) ch.display_accuracy = capability_display_accuracy(c.u8());
    r.sensor_name = utf8(name);
    return r;
}

CmdResult<DeviceClassExtRecord> VornProtocol::capabilities_device_class_extension(
    int dev_class_ext) {
    return retry_call("VornProtocol.capabilities_device_class_extension", kDefaultRetry,
                      [&]() -> CmdResult<DeviceClassExtRecord> {
                          auto [status, data, error] =
                              _get_device_class(VornCmdCapabilitiesSubcmd::DeviceClassExtension, 1);
                          VornProtocolRsp rsp = make_rsp(status, std::move(data), std::move(error));
                          if (rsp.error) return {std::nullopt, std::move(rsp)};
                          // The decoded extension is a version byte and a float, five bytes; fewer
                          // throw LayoutError. Other extension numbers return the bytes undecoded,
                          // as the device class does.
                          if (dev_class_ext == 1) {
                              Cursor c(rsp.data);
                              DeviceClassExt2 e;
                              e.version = c.u8();
                              e.sample_rate = c.f32();
                              return {e, std::move(rsp)};
                          }
                          return {DeviceClassExtUnknown{rsp.data}, std::move(rsp)};
                      });
}

// ---------------------------------------------------------------------------
// Measuring, reset, trigger
// ---------------------------------------------------------------------------

FlagResult VornProtocol::reset(std::int64_t serial, int code) {
    return retry_call("VornProtocol.reset", kDefaultRetry, [&]() -> FlagResult {
        Bytes data;
        // A serial number outside 32 bits or a code outside 8 bits throws before a frame is sent.
        // The request data are five bytes, the serial number first.
        put_u32(data, serial, "serial");
        put_u8(data, code, "code");
        write(ZezuVerCmd::Reset, data);
        VornProtocolRsp rsp = read_pr();
        // Read before rsp is moved into the result. False covers a wire fault as well as a
        // refusal; the response tells which, and neither leads to a second reset request.
        const bool ok = rsp.is_ok();
        return {ok, std::move(rsp)};
    });
}

FlagResult VornProtocol::trigger(std::optional<int> cmd) {
    Bytes data;
    // Without a command the data stay empty, and the request goes out as header and CRC alone.
    if (cmd) put_u8(data, *cmd, "cmd");
    write(ZezuVerCmd::Trigger, data);
    VornProtocolRsp rsp = read_pr();
    const bool ok = rsp.is_ok();
    return {ok, std::move(rsp)};
}

CmdResult<ReadCurrentDataRsp> VornProtocol::read_current_data(bool trigger, double delay,
                                                              const std::stop_token& stop) {
    // A stop during the wait leaves by exception and not by an empty result, because retry_call()
    // would take the latter for a failed try and start the next conversion.
    const auto wait = [&] {
        if (!sleep(delay, stop))
            throw MeasuringStopped("ReadCurrentData stopped during the conversion wait");
    };
    // The token goes to the conversion wait and to the pauses between tries alike, so a stop ends
    // the command in either place. It is not looked at while an exchange is running.
    return retry_call(
        "VornProtocol.read_current_data", kDefaultRetry,
        [&]() -> CmdResult<ReadCurrentDataRsp> {
            VornProtocolRsp rsp;
            if (adapter_->is_splitted_wr_supported()) {
                // One request both starts the conversion and, read after the
                // wait, delivers its values.
                write(ZezuVerCmd::ReadCurrentData, trigger ? Bytes{} : Bytes{1});
                // A pause between request and answer calls for a second wake-up before the read,
                // if the object was set up with wake-ups. With a negative delay there is no pause,
                // and the wake-up made by write() is the only one.
                bool wk = false;
                if (delay >= 0) {
                    wait();
                    wk = wakeup_;
                }
                rsp = read_pr(wk);
            } else {
                // Here a request cannot be left open during the wait, so the conversion is started
                // by a Trigger request with its own answer, waited for, and then fetched. A failed
                // Trigger returns an empty result, and the next try triggers again.
                if (trigger) {
                    write(ZezuVerCmd::Trigger);
                    VornProtocolRsp t = read_pr();
                    if (!t.is_ok()) return {std::nullopt, std::move(t)};
                    if (delay >= 0) wait();
                }
                write(ZezuVerCmd::ReadCurrentData, Bytes{1});
                rsp = read_pr();
            }
            if (!rsp.is_ok()) return {std::nullopt, std::move(rsp)};
            const std::size_t len = rsp.data.size();
            // One byte of counter and flags comes first, then floats of four bytes: 9 bytes carry
            // two values, 1 byte carries none. An empty answer is tested first, because len - 1
            // would wrap.
            if (len == 0 || (len - 1) % 4 != 0)
                throw LayoutError(
                    fmt::format("ReadCurrentData answer must be 1 + 4n bytes, got {}", len));
            Cursor c(rsp.data);
            ReadCurrentDataRsp r;
            const std::uint8_t b = c.u8();
            // The low half of the byte is the counter, the high half the flags: 0x25 gives counter
            // 5 and flags 2. The counter therefore starts over after 15.
            r.counter = b & 15;
            r.flags = (b >> 4) & 15;
            for (std::size_t i = 0; i < (len - 1) / 4; ++i) r.values.push_back(c.f32());
            return {std::move(r), std::move(rsp)};
        },
        stop);
}

// ---------------------------------------------------------------------------
// Configuration transfer steps
// ---------------------------------------------------------------------------

CmdResult<ConfigStartRsp> VornProtocol::_read_x_config_start(std::string_view name, int cmd,
                                                             const std::optional<Bytes>& password) {
    Bytes data{VornCmdUserConfigSubcmd::Read_Start};
    if (password) append(data, *password);
    write(cmd, data);
    VornProtocolRsp rsp = read_pr();
    // The answer needs a status byte, a 16-bit id and a 16-bit size. A shorter one counts as
    // missing whatever its status byte says, and the wrapper asks again.
    if (rsp.error || rsp.data.size() < 5) return {std::nullopt, std::move(rsp)};
    Cursor c(rsp.data);
    ConfigStartRsp r{name};
    r.status = c.u8();
    r.id = c.u16();
    r.size = c.u16();
    return {r, std::move(rsp)};
}

CmdResult<ConfigStartRsp> VornProtocol::read_user_config_start(
    const std::optional<Bytes>& password) {
    return retry_call("VornProtocol.read_user_config_start", kDefaultRetry, [&] {
        return _read_x_config_start("ReadUserConfigStart", ZezuVerCmd::UserConfig, password);
    });
}

CmdResult<ConfigStartRsp> VornProtocol::read_calibration_config_start() {
    return retry_call("VornProtocol.read_calibration_config_start", kDefaultRetry, [&] {
        return _read_x_config_start("ReadCalibrationConfigStart", ZezuVerCmd::CalibrationConfig);
    });
}

// Fetches the record piece by piece: the sensor decides how much each answer holds, and the offset
// moves on by what arrived. to_read is the end offset and not a count, so offset 100 with to_read
// 250 fetches 150 bytes.
CmdResult<ConfigDataRsp> VornProtocol::_read_x_config_data(std::string_view name, int cmd,
                                                           int to_read, int offset) {
    Bytes buffer;
    VornProtocolRsp last;
    // Stays in force when offset is already at to_read: the loop is skipped and the result is Ok
    // with an empty buffer and a default response.
    int status = kOk;
    while (offset < to_read) {
        Bytes req{VornCmdUserConfigSubcmd::Read_Data};
        put_u16(req, offset, "offset");
        write(cmd, req);
        auto [st, d, error] = read();
        VornProtocolRsp rsp = make_rsp(st, std::move(d), std::move(error));
        if (rsp.error || rsp.data.empty()) return {std::nullopt, std::move(rsp)};
        // A refusal is a result with a status and no data. It is present, so retry_call() does not
        // repeat it, and the caller must test the status before using the data.
        if (rsp.data[0] != kOk)
            return {ConfigDataRsp{name, rsp.data[0], std::nullopt}, std::move(rsp)};
        if (rsp.data.size() == 1) {
            // Ok without record bytes would ask for the same offset forever.
            const std::string text = fmt::format("no record bytes at offset {}", offset);
            logger().error("read data error: {}", text);
            add_error(rsp, "piece", text);
            return {std::nullopt, std::move(rsp)};
        }
        // The first byte of each piece is its status; the record bytes start behind it.
        buffer.insert(buffer.end(), rsp.data.begin() + 1, rsp.data.end());
        offset += static_cast<int>(rsp.data.size() - 1);
        status = rsp.data[0];
        last = std::move(rsp);
    }
    return {ConfigDataRsp{name, status, std::move(buffer)}, std::move(last)};
}

CmdResult<ConfigDataRsp> VornProtocol::read_user_config_data(int to_read, int offset) {
    // The buffer and the running offset live inside one call, so a try after a lost piece starts
    // again from the caller's offset and does not keep the pieces read before.
    return retry_call("VornProtocol.read_user_config_data", kDefaultRetry, [&] {
        return _read_x_config_data("ReadUserConfigData", ZezuVerCmd::UserConfig, to_read, offset);
    });
}

CmdResult<ConfigDataRsp> VornProtocol::read_calibration_config_data(int to_read, int offset) {
    return retry_call("VornProtocol.read_calibration_config_data", kDefaultRetry, [&] {
        return _read_x_config_data("ReadCalibrationConfigData", ZezuVerCmd::CalibrationConfig,
                                   to_read, offset);
    });
}

namespace {

// One request whose answer is a status byte. The result is empty after a wire fault or without
// data; a status of whatever value is a result, so a refusal goes to the caller and is not
// repeated.
template <typename Proto>
CmdResult<ConfigStatusRsp> status_step(Proto& p, std::string_view name, int cmd,
                                       const Bytes& data) {
    p.write(cmd, data);
    auto [st, d, error] = p.read();
    VornProtocolRsp rsp(st, std::move(d), std::move(error));
    if (rsp.error || rsp.data.empty()) return {std::nullopt, std::move(rsp)};
    const int status = rsp.data[0];
    return {ConfigStatusRsp{name, status}, std::move(rsp)};
}

}  // namespace

CmdResult<ConfigStatusRsp> VornProtocol::_read_x_config_end(std::string_view name, int cmd) {
    return status_step(*this, name, cmd, Bytes{VornCmdUserConfigSubcmd::Read_End});
}

CmdResult<ConfigStatusRsp> VornProtocol::read_user_config_end() {
    return retry_call("VornProtocol.read_user_config_end", kDefaultRetry, [&] {
        return _read_x_config_end("ReadUserConfigEnd", ZezuVerCmd::UserConfig);
    });
}

CmdResult<ConfigStatusRsp> VornProtocol::read_calibration_config_end() {
    return retry_call("VornProtocol.read_calibration_config_end", kDefaultRetry, [&] {
        return _read_x_config_end("ReadCalibrationConfigEnd", ZezuVerCmd::CalibrationConfig);
    });
}

CmdResult<ConfigStatusRsp> VornProtocol::_write_x_config_start(
    std::string_view name, int cmd, int ident, int length, const std::optional<Bytes>& password) {
    Bytes data{VornCmdUserConfigSubcmd::Write_Start};
    // Both numbers have 16 bits, so a record above 65535 bytes throws LayoutError before the start
    // request is sent. The password follows directly, without a length of its own.
    put_u16(data, ident, "ident");
    put_u16(data, length, "length");
    if (password) append(data, *password);
    return status_step(*this, name, cmd, data);
}

CmdResult<ConfigStatusRsp> VornProtocol::write_user_config_start(
    int ident, int length, const std::optional<Bytes>& password) {
    return retry_call("VornProtocol.write_user_config_start", kDefaultRetry, [&] {
        return _write_x_config_start("WriteUserConfigStart", ZezuVerCmd::UserConfig, ident, length,
                                     password);
    });
}

CmdResult<ConfigStatusRsp> VornProtocol::write_calibration_config_start(
    int ident, int length, const std::optional<Bytes>& password) {
    return retry_call("VornProtocol.write_calibration_config_start", kDefaultRetry, [&] {
        return _write_x_config_start("WriteCalibrationConfigStart", ZezuVerCmd::CalibrationConfig,
                                     ident, length, password);
    });
}

CmdResult<ConfigStatusRsp> VornProtocol::_write_x_config_data(std::string_view name, int cmd,
                                                              const Bytes& config) {
    // Without this test the loop would not run and the result would be empty without a reason. The
    // entry under "config" gives one, and nothing is sent.
    if (config.empty()) {
        VornProtocolRsp rsp;
        add_error(rsp, "config", "no record bytes to send");
        return {std::nullopt, std::move(rsp)};
    }
    CmdResult<ConfigStatusRsp> last{std::nullopt, VornProtocolRsp{}};
    // Each piece carries its offset in the record. A record of kChunk + 10 bytes goes out as
    // kChunk bytes at offset 0 and 10 bytes at offset kChunk.
    for (std::size_t off = 0; off < config.size(); off += kChunk) {
        const std::size_t n = std::min(kChunk, config.size() - off);
        Bytes req{VornCmdUserConfigSubcmd::Write_Data};
        put_u16(req, static_cast<int>(off), "offset");
        req.insert(req.end(), config.begin() + static_cast<std::ptrdiff_t>(off),
                   config.begin() + static_cast<std::ptrdiff_t>(off + n));
        last = status_step(*this, name, cmd, req);
        // An unanswered piece ends this run; the wrapper then sends the record again from offset
        // 0, not from the piece that was lost.
        if (!last.first) return last;
        // A refused piece leaves the sensor with a broken record: stop here,
        // the caller reports the write as failed.
        if (last.first->status != kOk) return last;
    }
    return last;
}

CmdResult<ConfigStatusRsp> VornProtocol::write_user_config_data(const Bytes& config) {
    return retry_call("VornProtocol.write_user_config_data", kDefaultRetry, [&] {
        return _write_x_config_data("WriteUserConfigData", ZezuVerCmd::UserConfig, config);
    });
}

CmdResult<ConfigStatusRsp> VornProtocol::write_calibration_config_data(const Bytes& config) {
    return retry_call("VornProtocol.write_calibration_config_data", kDefaultRetry, [&] {
        return _write_x_config_data("WriteCalibrationConfigData", ZezuVerCmd::CalibrationConfig,
                                    config);
    });
}

CmdResult<ConfigStatusRsp> VornProtocol::_write_x_config_end(std::string_view name, int cmd,
                                                             const std::optional<Bytes>& password,
                                                             double timeout) {
    // Computed in floating point like the sensor documentation's table: 1 s
    // gives 10 polls, 0.15 s gives 2. At least one poll is always made.
    const double polls_f = std::ceil(timeout / 0.1);
    // Limits the count before the cast, since converting a double that int cannot hold is
    // undefined. 0.25 s gives 2.5, rounded up to 3 polls; zero, negative and NaN time-outs give 1.
    const int polls = polls_f >= 1 ? (polls_f > 1e6 ? 1000000 : static_cast<int>(polls_f)) : 1;
    Bytes data{VornCmdUserConfigSubcmd::Write_End};
    if (password) append(data, *password);
    CmdResult<ConfigStatusRsp> last{std::nullopt, VornProtocolRsp{}};
    for (int i = 0; i < polls; ++i) {
        // The pause comes before each request, the first one included, and the whole Write_End
        // request is sent again each time, password and all. A time-out of 1 s is therefore about
        // 1 s of pauses, with the time of the exchanges on top.
        sleep(0.1);
        last = status_step(*this, name, cmd, data);
        if (!last.first) return last;
        const int st = last.first->status;
        if (st == kOk) return last;
        if (st == kNotReady) continue;
        // The two branches differ in the log line only; either way the status goes back to the
        // caller, who must compare it with Ok.
        if (st >= 4)
            logger().error("write_x_config_end: error: {}", st);
        else
            logger().error("write_x_config_end: unexpected response: {}", st);
        return last;
    }
    logger().error("write_x_config_end: timeout while waiting on success response");
    // After the last poll the result still holds Not_Ready. It is a present status, so the wrapper
    // does not start the polling over, and the caller sees a step that was not answered Ok.
    return last;
}

CmdResult<ConfigStatusRsp> VornProtocol::write_user_config_end(const std::optional<Bytes>& password,
                                                               double timeout) {
    return retry_call("VornProtocol.write_user_config_end", kDefaultRetry, [&] {
        return _write_x_config_end("WriteUserConfigEnd", ZezuVerCmd::UserConfig, password, timeout);
    });
}

CmdResult<ConfigStatusRsp> VornProtocol::write_calibration_config_end(
    const std::optional<Bytes>& password, double timeout) {
    return retry_call("VornProtocol.write_calibration_config_end", kDefaultRetry, [&] {
        return _write_x_config_end("WriteCalibrationConfigEnd", ZezuVerCmd::CalibrationConfig,
                                   password, timeout);
    });
}

// ---------------------------------------------------------------------------
// Configuration reads and writes
// ---------------------------------------------------------------------------

namespace {

// "error from '<step>': " and the response's error text. A response without
// one says why instead of ending blank: a bus status that is not ok (and has
// no error name, Not_Ready for one), or else an answer too short for its step.
std::string step_error(std::string_view step, const VornProtocolRsp& rsp) {
    std::string why = rsp.error_str();
    if (why.empty() && !ZezuVerStatus::is_ok(rsp.status)) {
        const std::string_view name = ZezuVerStatus::name(rsp.status);
        why = name.empty() ? fmt::format("status {}", rsp.status)
                           : fmt::format("status {} ({})", rsp.status, name);
    }
    // Reached when the bus status was ok and no fault was recorded: the step then gave no result
    // because its answer had too few bytes.
    if (why.empty()) why = fmt::format("answer too short ({} data bytes)", rsp.data.size());
    return fmt::format("error from '{}': {}", step, why);
}

}  // namespace

// Runs start, data and end in that order. A wrong password is an expected outcome and comes back
// as the value PasswordRefused; other failures of the start and data steps throw VornProtocolError
// with the step's name.
UserConfigResult VornProtocol::read_user_config(const std::optional<Bytes>& password) {
    auto [start, srsp] = read_user_config_start(password);
    if (!start) throw VornProtocolError(step_error("read_user_config_start", srsp));
    if (start->status == kPasswordError) {
        logger().info("read_user_config: wrong password");
        return PasswordRefused{};
    }
    if (start->status != kOk)
        throw VornProtocolError(
            fmt::format("unexpected response from 'read_user_config_start': {}", start->status));
    std::shared_ptr<DeviceConfig> record;
    // A size of 0 leaves nothing to fetch: the data step is skipped and the record is made from
    // the identification alone.
    if (start->size > 0) {
        auto [data, drsp] = read_user_config_data(start->size);
        if (!data) throw VornProtocolError(step_error("read_user_config_data", drsp));
        if (data->status != kOk)
            throw VornProtocolError(
                fmt::format("unexpected response from 'read_user_config_data': {}", data->status));
        // The data may be dereferenced here because a piece that was refused has already thrown
        // above, and a transfer that ended Ok has its buffer set.
        record = DeviceConfig::unpack(*data->data);
    } else {
        record = DeviceConfig::by_identification(start->id);
    }
    auto [end, ersp] = read_user_config_end();
    if (end && end->status != kOk)
        throw VornProtocolError(
            fmt::format("unexpected response from 'read_user_config_end': {}", end->status));
    return record;
}

std::shared_ptr<DeviceConfig> VornProtocol::read_calibration_config() {
    auto [start, srsp] = read_calibration_config_start();
    if (!start) throw VornProtocolError(step_error("read_calibration_config_start", srsp));
    // No password is sent in this transfer, so the password status has no branch of its own and
    // throws like other statuses that are not Ok.
    if (start->status != kOk)
        throw VornProtocolError(fmt::format(
            "unexpected response from 'read_calibration_config_start': {}", start->status));
    std::shared_ptr<DeviceConfig> record;
    if (start->size > 0) {
        auto [data, drsp] = read_calibration_config_data(start->size);
        if (!data) throw VornProtocolError(step_error("read_calibration_config_data", drsp));
        if (data->status != kOk)
            throw VornProtocolError(fmt::format(
                "unexpected response from 'read_calibration_config_data': {}", data->status));
        record = DeviceConfig::unpack(*data->data);
    } else {
        record = DeviceConfig::by_identification(start->id);
    }
    auto [end, ersp] = read_calibration_config_end();
    if (end && end->status != kOk)
        throw VornProtocolError(
            fmt::format("unexpected response from 'read_calibration_config_end': {}", end->status));
    // A lost answer leaves no status and passes the test above; this one catches it, along with an
    // answer whose bus status is not ok.
    if (!ersp.is_ok()) throw VornProtocolError(step_error("read_calibration_config_end", ersp));
    return record;
}

namespace {

// "<step>: <why>" for the step that ended a write: the status the sensor
// answered, by its name, or what was wrong with the answer.
template <typename Status>
std::string step_failure(int step, const std::optional<ConfigStatusRsp>& st,
                         const VornProtocolRsp& rsp) {
    std::string why;
    if (st) {
        // Status is the record's own status enumeration, so the same number is named by the words
        // of the transfer that failed; a number without a name is printed as it is.
        const std::string_view name = Status::name(st->status);
        why = name.empty() ? fmt::format("status {}", st->status) : std::string(name);
    } else {
        why = rsp.error_str();
        if (why.empty()) why = "answer without a status byte";
    }
    return fmt::format("{}: {}", VornCmdUserConfigSubcmd::name(step), why);
}

// The write road shared by both records: start with the old password (its
// refusal is "wrong password"), the record in chunks, end with the new one.
// Written only when every step was answered Ok; `why` tells what ended any
// other write.
template <typename Status, typename Start, typename Data, typename End>
WriteResult write_config_steps(DeviceConfig& config, const char* name, std::string& why,
                               Start start_step, Data data_step, End end_step) {
    // why refers to the object's write_failure_, so the reason of an earlier write is removed
    // first. It stays empty for Written and for WrongPassword.
    why.clear();
    // Packed before the first request, since the start step announces the size, and sent from this
    // same copy, so size and content agree.
    const Bytes packed = config.pack();
    const int ident = static_cast<int>(config.identification());
    auto [start, srsp] = start_step(ident, static_cast<int>(packed.size()));
    if (!start) {
        why = step_failure<Status>(VornCmdUserConfigSubcmd::Write_Start, start, srsp);
        return WriteResult::Failed;
    }
    if (start->status == kPasswordError) {
        logger().info("{}: wrong password", name);
        return WriteResult::WrongPassword;
    }
    auto [data, drsp] = data_step(packed);
    if (!data || data->status != kOk) {
        why = step_failure<Status>(VornCmdUserConfigSubcmd::Write_Data, data, drsp);
        return WriteResult::Failed;
    }
    auto [end, ersp] = end_step();
    if (!end || end->status != kOk) {
        why = step_failure<Status>(VornCmdUserConfigSubcmd::Write_End, end, ersp);
        return WriteResult::Failed;
    }
    return WriteResult::Written;
}

}  // namespace

WriteResult VornProtocol::write_user_config(DeviceConfig& config,
                                            const std::optional<Bytes>& old_password,
                                            const std::optional<Bytes>& new_password) {
    // The old password opens the transfer and the new one closes it. Both kinds of record write
    // their reason into the same write_failure_, so it speaks of the latest write, whichever
    // record that was.
    return write_config_steps<VornCmdUserConfigStatus>(
        config, "write_user_config", write_failure_,
        [&](int ident, int size) { return write_user_config_start(ident, size, old_password); },
        [&](const Bytes& packed) { return write_user_config_data(packed); },
        [&] { return write_user_config_end(new_password); });
}

WriteResult VornProtocol::write_calibration_config(DeviceConfig& config,
                                                   const std::optional<Bytes>& old_password,
                                                   const std::optional<Bytes>& new_password) {
    return write_config_steps<VornCmdCalibrationConfigStatus>(
        config, "write_calibration_config", write_failure_,
        [&](int ident, int size) {
            return write_calibration_config_start(ident, size, old_password);
        },
        [&](const Bytes& packed) { return write_calibration_config_data(packed); },
        [&] { return write_calibration_config_end(new_password); });
}

// ---------------------------------------------------------------------------
// Status events
// ---------------------------------------------------------------------------

std::pair<std::vector<StatusEvent>, int> VornProtocol::decode_status_events(
    std::span<const std::uint8_t> data, std::int64_t now_local_micros) {
    // The answer starts with the sensor's present tick count (4 bytes) and the number of events
    // still to come (1 byte). Reading both first also proves that five bytes are there, which the
    // subspan below does not check.
    Cursor head(data);
    const std::uint32_t now_ts = head.u32();
    const int rem = head.u8();
    const auto area = data.subspan(5);
    std::vector<StatusEvent> events;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = start;
        // Fewer than four bytes cannot hold a time stamp and end the list without an error; the
        // cursor would throw instead.
        if (pos > area.size() || area.size() - pos < 4) break;
        Cursor c(area, pos);
        const std::uint32_t ts = c.u32();
        // Modulo 2^32: the sensor's tick counter wraps after about 36 hours.
        const std::uint32_t diff = now_ts - ts;
        // One tick is 1000000 / 32768 us, reduced to 15625 / 512; adding 256 rounds to the nearest
        // microsecond. With now_ts 0x10 and ts 0xFFFFFFF0 the difference is 32 ticks across the
        // wrap, and (32 * 15625 + 256) / 512 gives 977 us. The 64-bit type is needed, as the
        // product exceeds 32 bits.
        const std::int64_t back_us =
            (static_cast<std::int64_t>(diff) * 15625 + 256) / 512;  // diff / 32768 s
        // The entry is located in area, so its value offset counts from there too and fits the
        // cursor made on area below.
        const auto entry = dict_entry(area, c.pos());
        if (!entry) break;
        const int key = entry->key;
        pos = entry->value;
        const std::size_t length = entry->size;
        if (key == VornCmdStatusEvent::SensorStatus || key == VornCmdStatusEvent::SystemStatus) {
            Cursor v(area, pos);
            const std::uint8_t st = v.u8();
            const DateTime time = naive_from_micros(now_local_micros - back_us);
            if (key == VornCmdStatusEvent::SensorStatus) {
                SensorStatus s;
                s.time = time;
                s.ts = ts;
                s.status = toVornDeviceSensorStatus(st);
                // Two statuses bring seven more bytes of error detail. They are read whatever the
                // entry's size code says, and data that end too early throw LayoutError. For other
                // statuses the fields keep the defaults of SensorStatus.
                if (st == 12 || st == 14) {
                    s.error1 = v.u16();
                    s.error2 = v.u32();
                    s.res = v.u8();
                }
                events.emplace_back(std::move(s));
            } else {
                events.emplace_back(SystemStatus{time, ts, toVornDeviceSystemStatus(st)});
            }
        }
        // The entry's size does not include the four bytes of the time stamp before it. A size
        // code of 0 gives 2 bytes, so the next event starts 6 bytes further on. Events with other
        // keys are stepped over in the same way.
        start += length + 4;
    }
    return {std::move(events), rem};
}

std::tuple<std::optional<std::vector<StatusEvent>>, int, VornProtocolRsp>
VornProtocol::_read_status_events(std::uint32_t start_time) {
    Bytes data{VornCmdStatusSubcmd::Eventbuffer};
    put_u32(data, start_time, "start_time");
    write(ZezuVerCmd::Status, data);
    VornProtocolRsp rsp = read_pr();
    // Below five bytes there is no tick count and no remaining count, so the answer is returned
    // undecoded with an empty list instead of throwing in the decoder.
    if (rsp.error || rsp.data.size() < 5) return {std::nullopt, 0, std::move(rsp)};
    // The computer's clock is read right after the answer came in: the event times are counted
    // back from it, so a delay here would move them all.
    auto [events, rem] = decode_status_events(rsp.data, local_now_micros());
    return {std::move(events), rem, std::move(rsp)};
}

CmdResult<StatusEvents> VornProtocol::read_status_events() {
    auto first_answer = _read_status_events(0);
    auto& first = std::get<0>(first_answer);
    int remaining = std::get<1>(first_answer);
    VornProtocolRsp rsp = std::move(std::get<2>(first_answer));
    if (!first) return {std::nullopt, std::move(rsp)};
    std::vector<StatusEvent> events = std::move(*first);
    // The stamps already used as a start. Asking again with one of them would bring no progress,
    // and this set is what reveals it, also when the stamps go round in a circle.
    std::set<std::uint32_t> asked{0};
    int exchanges = 1;
    // Adds the reason to the latest answer and moves that answer into the result, so the caller
    // must return at once and not use rsp again.
    auto fail = [&](const std::string& text) -> CmdResult<StatusEvents> {
        logger().error("status events error: {}", text);
        add_error(rsp, "events", text);
        return {std::nullopt, std::move(rsp)};
    };
    while (remaining > 0) {
        if (events.empty())
            return fail(fmt::format("{} events remaining, but none delivered", remaining));
        // The next request starts from the stamp of the last event received, whichever of the two
        // event types it is.
        const std::uint32_t from = std::visit([](const auto& e) { return e.ts; }, events.back());
        if (!asked.insert(from).second)
            return fail(fmt::format("no new events after stamp {}", from));
        if (exchanges >= kMaxStatusEventExchanges)
            return fail(
                fmt::format("still events remaining after {} answers", kMaxStatusEventExchanges));
        auto [more, rem2, rsp2] = _read_status_events(from);
        ++exchanges;
        // The kept response is replaced by each new answer, so the result carries the last one. If
        // a later answer fails, the events collected before are dropped and the result is empty.
        rsp = std::move(rsp2);
        remaining = rem2;
        if (!more) return {std::nullopt, std::move(rsp)};
        events.insert(events.end(), std::make_move_iterator(more->begin()),
                      std::make_move_iterator(more->end()));
    }
    return {StatusEvents{std::move(events)}, std::move(rsp)};
}

}  // namespace vornlib
