/*
 * Answers the sensor's bus commands from a profile held in memory, with faults mixed in on
 * request. handle() takes the lock, picks at most one queued fault and lets serve() route the
 * request by command number and device class; the fault can replace the answer beforehand, steer
 * the serving method or alter the finished answer. Paged answers are built on first use and kept
 * until the profile changes. Conversions have no timer and are brought up to date when a measuring
 * request arrives. Finished configuration writes go back into the profile, so later reads see
 * them.
 */
#include "tests/sim/sim_commands.h"

#include <algorithm>
#include <cstring>

#include "tests/sim/sim_wire.h"
#include "vornlib/vornlib/vornprotocol/crc.h"

namespace vornsim {

namespace {

using namespace wire;

// The transfers' status bytes, as the sensor firmware has them.

constexpr std::uint8_t kOk = 1;
constexpr std::uint8_t kNotReady = 3;
constexpr std::uint8_t kIdentError = 4;
constexpr std::uint8_t kPasswordError = 5;
constexpr std::uint8_t kSizeError = 6;
constexpr std::uint8_t kCrcError = 7;
constexpr std::uint8_t kDataError = 8;

constexpr std::size_t kMaxPage = 58;   // 60 data bytes less the count
constexpr std::size_t kMaxPiece = 59;  // 60 data bytes less the status byte
constexpr std::size_t kMaxRecord = 4096;

Answer ok(Bytes data) {
    Answer a;
    a.status = kBusOk;
    a.data = std::move(data);
    return a;
}

}  // namespace

SimCommands::SimCommands(SensorProfile profile) : p_(std::move(profile)) {
    for (const auto& c : p_.channels) values_.push_back(c.value);
}

SensorProfile SimCommands::profile() const {
    std::lock_guard lock(mutex_);
    return p_;
}

// Drops what was derived from the old profile; the cached paged answers must go because they are
// rebuilt only when empty. Queued faults, the reset and conversion counts, the 4-bit counter and
// the lifecycle hook carry on.
void SimCommands::set_profile(SensorProfile profile) {
    std::lock_guard lock(mutex_);
    p_ = std::move(profile);
    description_.reset();
    device_class_.reset();
    device_class_ext_.reset();
    user_ = {};
    calib_ = {};
    values_.clear();
    for (const auto& c : p_.channels) values_.push_back(c.value);
    conversion_started_.reset();
    conversions_finished_ = 0;
    bootloader_.reset();
}

void SimCommands::inject(CmdFault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

void SimCommands::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::size_t SimCommands::pending_faults() const {
    std::lock_guard lock(mutex_);
    return faults_.size();
}

Bytes SimCommands::user_config() const {
    std::lock_guard lock(mutex_);
    return p_.user_config;
}

Bytes SimCommands::calibration_config() const {
    std::lock_guard lock(mutex_);
    return p_.calibration_config;
}

Bytes SimCommands::password_hash() const {
    std::lock_guard lock(mutex_);
    return p_.password_hash;
}

int SimCommands::reset_count() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

int SimCommands::last_reset_code() const {
    std::lock_guard lock(mutex_);
    return last_reset_code_;
}

int SimCommands::conversions_started() const {
    std::lock_guard lock(mutex_);
    return conversions_started_;
}

BootloaderRecord SimCommands::bootloader() const {
    std::lock_guard lock(mutex_);
    return bootloader_.record();
}

void SimCommands::set_lifecycle_hook(std::function<void(Lifecycle, int)> hook) {
    std::lock_guard lock(mutex_);
    lifecycle_ = std::move(hook);
}

// The first matching entry decides: while its skip count runs down, the request passes without a
// fault and later entries are not looked at. With skip 2 the third matching request gets it.
const CmdFault* SimCommands::match_fault(const Request& r) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->cmd >= 0 && it->cmd != r.cmd) continue;
        if (it->subcmd >= 0 && (r.data.empty() || r.data[0] != it->subcmd)) continue;
        if (it->skip > 0) {
            --it->skip;
            return nullptr;
        }
        // Copied out because erase destroys the queue entry; the returned pointer holds its fault
        // until the next match overwrites it.
        taken_ = *it;
        faults_.erase(it);
        return &taken_;
    }
    return nullptr;
}

std::optional<Answer> SimCommands::handle(const Request& r) {
    std::lock_guard lock(mutex_);
    const CmdFault* fault = match_fault(r);
    if (fault) {
        // These two kinds return before serve(), so the request has no effect on the sensor's
        // state.
        if (fault->kind == CmdFaultKind::NoAnswer) return std::nullopt;
        if (fault->kind == CmdFaultKind::Status)
            return bus(static_cast<std::uint8_t>(fault->value));
    }
    auto a = serve(r, fault);
    if (a && fault && fault->kind == CmdFaultKind::DataLength) {
        // A cut takes bytes off the end and stops at empty: -3 on a 5-byte answer leaves 2 bytes,
        // -9 leaves none.
        if (fault->value > 0)
            a->data.insert(a->data.end(), static_cast<std::size_t>(fault->value), 0);
        else
            a->data.resize(a->data.size() - std::min<std::size_t>(a->data.size(), -fault->value));
    }
    if (a && fault && fault->kind == CmdFaultKind::TransferStatus && !a->data.empty() &&
        (r.cmd == 17 || r.cmd == 18))
        a->data[0] = static_cast<std::uint8_t>(fault->value);
    return a;
}

std::optional<Answer> SimCommands::serve(const Request& r, const CmdFault* fault) {
    // Discover and Description are answered in both modes and so come before the split; what
    // follows depends on the mode.
    const bool bootloader = p_.device_class == 1;
    switch (r.cmd) {
        case 1:
            return discover();
        case 4:
            if (r.data.size() != 3 || r.data[0] != 0) return bus(kPkgError);
            if (!description_) description_ = description_answer(p_);
            return paged(r, 1, *description_, fault);
        default:
            break;
    }
    if (bootloader) {
        if (r.cmd == 13) {
            Answer a = bootloader_.command(r, p_, fault);
            if (lifecycle_ && !r.data.empty() && r.data[0] == 10) lifecycle_(Lifecycle::Leave, 0);
            return a;
        }
        if (r.cmd == 31) return bootloader_.last_response();
        return bus(kCmdError);
    }
    switch (r.cmd) {
        case 3:
            return status(r, fault);
        case 5:
            return capabilities(r, fault);
        case 7:
            return reset(r);
        case 9:
            return read_current_data(r);
        case 12:
            return trigger();
        case 17:
            return config(r, true, fault);
        case 18:
            return config(r, false, fault);
        default:
            return bus(kCmdError);
    }
}

Answer SimCommands::discover() {
    Bytes d{p_.proto_version};
    put_u32(d, p_.serial);
    d.push_back(p_.device_class);
    return ok(std::move(d));
}

// prefix is where the offset sits in the request; callers check the request size first. The count
// includes the bytes of this page: for a 100-byte answer and page size 58, offset 58 gives count
// 42 and the last 42 bytes. An offset at or past the end gives count 0 and no bytes.
Answer SimCommands::paged(const Request& r, std::size_t prefix, const Bytes& answer,
                          const CmdFault* fault) {
    const std::size_t off = get_u16(r.data, prefix);
    const std::size_t remaining = off < answer.size() ? answer.size() - off : 0;
    // The lower bound of 1 lets a host move forward even if the profile says 0.
    std::size_t page = std::clamp<std::size_t>(p_.page_size, 1, kMaxPage);
    page = std::min(page, remaining);
    if (fault && fault->kind == CmdFaultKind::ZeroProgressPage) page = 0;
    Bytes d;
    put_u16(d, static_cast<std::uint16_t>(std::min<std::size_t>(remaining, 0xFFFF)));
    d.insert(
        d.end(),
        answer.begin() + static_cast<std::ptrdiff_t>(off < answer.size() ? off : answer.size()),
        answer.begin() +
            static_cast<std::ptrdiff_t>((off < answer.size() ? off : answer.size()) + page));
    return ok(std::move(d));
}

Answer SimCommands::capabilities(const Request& r, const CmdFault* fault) {
    if (r.data.empty()) return bus(kPkgError);
    switch (r.data[0]) {
        case 1: {
            Bytes d;
            put_u16(d, p_.hash_device_class);
            put_u16(d, p_.hash_device_class_extension);
            return ok(std::move(d));
        }
        case 2:
            if (r.data.size() != 4) return bus(kPkgError);
            if (!device_class_) device_class_ = device_class_answer(p_);
            return paged(r, 2, *device_class_, fault);
        case 3:
            if (r.data.size() != 4) return bus(kPkgError);
            if (!device_class_ext_) device_class_ext_ = device_class_extension_answer(p_);
            return paged(r, 2, *device_class_ext_, fault);
        default:
            return bus(kCmdError);
    }
}

// With now_ts set the clock stands still at that value. Otherwise it gains 32768 ticks per second
// from construction on, so half a second adds 16384, and the cast to 32 bits makes it wrap.
std::uint32_t SimCommands::ticks() const {
    if (p_.now_ts) return *p_.now_ts;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - born_)
                        .count();
    return static_cast<std::uint32_t>(p_.tick_base +
                                      static_cast<std::uint64_t>(us) * 32768 / 1000000);
}

Answer SimCommands::status(const Request& r, const CmdFault* fault) {
    if (r.data.size() != 5) return bus(kPkgError);
    if (r.data[0] != 2) return bus(kCmdError);  // only the event buffer is served
    const std::uint32_t start = get_u32(r.data, 1);
    // The comparison below is strict, so a host that passes the last stamp it got does not receive
    // that event again. The pointers stay good because p_.events does not change during the call.
    std::vector<const SimEvent*> pending;
    for (const auto& e : p_.events)
        if (start == 0 || e.ts > start) pending.push_back(&e);
    Bytes d;
    put_u32(d, ticks());
    if (fault && fault->kind == CmdFaultKind::EventsWithoutEntries) {
        d.push_back(static_cast<std::uint8_t>(fault->value > 0 ? fault->value : 1));
        return ok(std::move(d));
    }
    const std::size_t n = std::min(pending.size(), std::max<std::size_t>(p_.events_per_answer, 1));
    Bytes entries;
    std::size_t sent = 0;
    // An entry that does not fit is left whole for a later request, never split. With 10 events
    // pending, 4 allowed and room for 3, the count byte says 7.
    for (; sent < n; ++sent) {
        Bytes entry;
        put_u32(entry, pending[sent]->ts);
        const Bytes e = dictionary_entry(pending[sent]->key, pending[sent]->value);
        entry.insert(entry.end(), e.begin(), e.end());
        // One frame's data field holds the 5 header bytes and the entries.
        if (5 + entries.size() + entry.size() > 60) break;
        entries.insert(entries.end(), entry.begin(), entry.end());
    }
    // The remaining count covers what did not fit into this answer as well.
    d.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(pending.size() - sent, 255)));
    d.insert(d.end(), entries.begin(), entries.end());
    return ok(std::move(d));
}

Answer SimCommands::reset(const Request& r) {
    if (r.data.size() != 5) return bus(kPkgError);
    // The request holds the serial as u32, then the code. A wrong serial leaves the counts and the
    // hook untouched. An accepted Reset is only counted and reported; conversions and transfers
    // are not changed here.
    if (get_u32(r.data, 0) != p_.serial) return bus(kCmdError);
    ++resets_;
    last_reset_code_ = r.data[4];
    if (lifecycle_) lifecycle_(Lifecycle::Reset, last_reset_code_);
    return ok({});
}

void SimCommands::start_conversion() {
    // Closes a conversion whose time is up, so that it counts as finished before the next one
    // starts. One still running is kept: a second trigger within its time starts nothing and is
    // not counted.
    update_conversion();
    if (!conversion_started_) {
        conversion_started_ = std::chrono::steady_clock::now();
        ++conversions_started_;
    }
}

// However much time has passed, one start yields one finished conversion.
void SimCommands::update_conversion() {
    if (!conversion_started_) return;
    if (std::chrono::steady_clock::now() - *conversion_started_ <
        std::chrono::milliseconds(p_.conversion_time_ms))
        return;
    finish_conversion();
}

// Does not look at the time; the callers decide when the conversion is over. A channel with value
// 10 and step 0.5 reports 10, then 10.5, then 11.
void SimCommands::finish_conversion() {
    conversion_started_.reset();
    // The first conversion reports the profile's values, each further one
    // adds the channel's step.
    if (conversions_finished_ > 0)
        for (std::size_t i = 0; i < values_.size() && i < p_.channels.size(); ++i)
            values_[i] += p_.channels[i].step;
    ++conversions_finished_;
    // Kept to 4 bits because it shares its byte with the flags: 15 is followed by 0.
    counter_ = (counter_ + 1) & 15;
}

Answer SimCommands::read_current_data(const Request& r) {
    if (r.data.empty()) {
        start_conversion();
        // Over I2C the master reads this answer in a transaction of its own
        // after waiting the conversion time, so it holds the values of the
        // conversion the request starts. The answer is framed now, when the
        // request is written: the conversion is finished at once.
        if (r.transport == Transport::I2C) finish_conversion();
    } else {
        update_conversion();
    }
    // Taken after the conversion state was brought up to date, so it describes the sensor after
    // this request. Counter 5 with a conversion running gives the byte 0x15.
    const int flags = conversion_started_ ? 1 : 0;  // Conversion_Active
    Bytes d{static_cast<std::uint8_t>(counter_ | (flags << 4))};
    // While a conversion runs, these are still the values of the last finished one, or the
    // profile's if none has finished yet.
    for (float v : values_) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        put_u32(d, bits);
    }
    return ok(std::move(d));
}

Answer SimCommands::trigger() {
    start_conversion();
    return ok({});
}

// The two records have separate transfers and can be open side by side. Within one record an
// accepted Start drops whatever was open, so reading and writing exclude each other. Transfer
// refusals are a status byte in a kBusOk answer; requests of a wrong length get the bus status
// kPkgError.
Answer SimCommands::config(const Request& r, bool user, const CmdFault* fault) {
    if (r.data.empty()) return bus(kPkgError);
    Transfer& t = user ? user_ : calib_;
    Bytes& stored = user ? p_.user_config : p_.calibration_config;
    const std::uint16_t default_id = user ? p_.user_config_id : p_.calibration_config_id;
    const Bytes pw(r.data.begin() + 1, r.data.end());
    switch (r.data[0]) {
        case 4: {  // Read_Start [password]
            Bytes d;
            // Only the user record asks for the password on reading. The refusal keeps the 5 bytes
            // of a normal answer, with ident and length zero.
            if (user && !p_.password_hash.empty() && pw != p_.password_hash) {
                d = {kPasswordError, 0, 0, 0, 0};
                return ok(std::move(d));
            }
            t = {};
            t.reading = true;
            d.push_back(kOk);
            // The ident is the record's first two bytes; a record too short to have one reports
            // the profile's default.
            put_u16(d, stored.size() >= 2 ? get_u16(stored, 0) : default_id);
            put_u16(d, static_cast<std::uint16_t>(stored.size()));
            return ok(std::move(d));
        }
        case 5: {  // Read_Data offset
            if (r.data.size() != 3) return bus(kPkgError);
            if (!t.reading) return ok({kDataError});
            const std::size_t off = get_u16(r.data, 1);
            Bytes d{kOk};
            if (fault && fault->kind == CmdFaultKind::EmptyReadData) return ok(std::move(d));
            const std::size_t piece = std::clamp<std::size_t>(p_.read_piece_size, 1, kMaxPiece);
            // An offset at or past the end is answered Ok with no bytes, not with an error.
            if (off < stored.size()) {
                const std::size_t n = std::min(piece, stored.size() - off);
                d.insert(d.end(), stored.begin() + static_cast<std::ptrdiff_t>(off),
                         stored.begin() + static_cast<std::ptrdiff_t>(off + n));
            }
            return ok(std::move(d));
        }
        case 6:  // Read_End
            t.reading = false;
            return ok({kOk});
        case 1: {  // Write_Start ident length [password]
            if (r.data.size() < 5) return bus(kPkgError);
            const Bytes wpw(r.data.begin() + 5, r.data.end());
            // Writing asks for the password for both records, and an empty stored hash turns the
            // check off.
            if (!p_.password_hash.empty() && wpw != p_.password_hash) return ok({kPasswordError});
            const std::uint16_t ident = get_u16(r.data, 1);
            const std::uint16_t length = get_u16(r.data, 3);
            const bool ident_ok = user ? (ident == 1 || ident == 2) : ident == 101;
            if (!ident_ok) return ok({kIdentError});
            // The minimum of 4 is room for the ident and the CRC trailer with nothing between
            // them.
            if (length < 4 || length > kMaxRecord) return ok({kSizeError});
            // Reached only after the checks, so a refused Write_Start leaves an open transfer as
            // it was.
            t = {};
            t.writing = true;
            t.ident = ident;
            t.buffer.assign(length, 0);
            // One flag per byte, because chunks may come in any order and overlap; Write_End wants
            // them all set.
            t.received.assign(length, false);
            t.not_ready_left = p_.write_end_not_ready;
            return ok({kOk});
        }
        case 2: {  // Write_Data offset bytes
            if (r.data.size() < 4) return bus(kPkgError);
            if (!t.writing) return ok({kDataError});
            const std::size_t off = get_u16(r.data, 1);
            const std::size_t n = r.data.size() - 3;
            // A chunk that would run over is refused whole: with length 10, 3 bytes at offset 8
            // change nothing. The sum is formed in size_t, so a 16-bit offset cannot wrap it.
            if (off + n > t.buffer.size()) return ok({kSizeError});
            std::copy(r.data.begin() + 3, r.data.end(),
                      t.buffer.begin() + static_cast<std::ptrdiff_t>(off));
            std::fill(t.received.begin() + static_cast<std::ptrdiff_t>(off),
                      t.received.begin() + static_cast<std::ptrdiff_t>(off + n), true);
            return ok({kOk});
        }
        case 3: {  // Write_End [new password]
            if (!t.writing) return ok({kDataError});
            // With write_end_not_ready at 2, the first two Ends get kNotReady and leave the
            // transfer open; the third is judged.
            if (t.not_ready_left > 0) {
                --t.not_ready_left;
                return ok({kNotReady});
            }
            // Closed before the checks, so after a failed one the host needs a new Write_Start.
            // The stored record is then still the old one.
            t.writing = false;
            const bool complete =
                std::all_of(t.received.begin(), t.received.end(), [](bool b) { return b; });
            if (!complete) return ok({kDataError});
            // The CRC runs over the whole record including its trailer and must come out as 0. The
            // record must also begin with the ident announced in Write_Start.
            if (vornlib::Crc16::calc(t.buffer) != 0 || get_u16(t.buffer, 0) != t.ident)
                return ok({kCrcError});
            // stored refers to the profile's own record, so the next read returns the new bytes.
            // For the user record, an End without a password empties the hash, and later requests
            // are then not asked for one.
            stored = t.buffer;
            // The end step's password protects the record from now on; the
            // calibration transfer leaves the user password alone.
            if (user) p_.password_hash = pw;
            return ok({kOk});
        }
        default:
            return ok({kDataError});
    }
}

}  // namespace vornsim
