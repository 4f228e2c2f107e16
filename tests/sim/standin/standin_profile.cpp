// From a sensor-list entry to a SimSensor: the JSON keys map one to one onto
// SensorProfile (tests/sim/sim_profile.h) and onto the core's fault queue.
#include "tests/sim/standin/standin_profile.h"

#include <blake2.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_core.h"
#include "tests/sim/sim_profile.h"

namespace vornsim::standin {
namespace {

using Json = nlohmann::ordered_json;

// Reads the keys of one JSON object, remembers which were used, and fails on
// the rest, so a misspelt key is an error instead of a silent default.
class Reader {
  public:
    // Null is refused here like any other non-object, so callers that give null a meaning must
    // test for it before they build a Reader.
    Reader(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {
        if (!obj_.is_object()) fail("expected an object");
    }

    // Asking is enough to mark the key as known, even if the value is never read afterwards. A
    // caller that finds the key present must therefore handle it, or finish() lets it pass
    // silently.
    bool has(const std::string& key) {
        seen_.insert(key);
        return obj_.contains(key);
    }
    // Call has() first: for an absent key the JSON library throws its own exception, not a
    // ConfigError.
    const Json& at(const std::string& key) {
        seen_.insert(key);
        return obj_.at(key);
    }
    std::string at_where(const std::string& key) const { return where_ + "." + key; }
    // Marks keys that are handled elsewhere, so that finish() accepts them without a look at their
    // values.
    void skip(const std::set<std::string>& keys) { seen_.insert(keys.begin(), keys.end()); }

    // An absent key leaves `out` as it was, which is how the defaults of the structs and base
    // profiles survive. A null is not absent: it fails as a non-integer. The other typed readers
    // below follow the same rule.
    template <typename T>
    void integer(const std::string& key, T& out) {
        if (has(key)) out = to_integer<T>(at(key), at_where(key));
    }
    // Whole numbers are accepted as well, so 3 and 3.0 both give 3.0f.
    void real(const std::string& key, float& out) {
        if (!has(key)) return;
        const Json& v = at(key);
        if (!v.is_number()) throw ConfigError(at_where(key) + ": expected a number");
        out = v.get<float>();
    }
    void text(const std::string& key, std::string& out) {
        if (!has(key)) return;
        const Json& v = at(key);
        if (!v.is_string()) throw ConfigError(at_where(key) + ": expected a string");
        out = v.get<std::string>();
    }
    // The new bytes replace the old value completely; an empty string clears it.
    void bytes(const std::string& key, vornlib::Bytes& out) {
        if (has(key)) out = to_bytes(at(key), at_where(key));
    }

    // Must come after the last read, since a key that is read later would still count as unknown.
    // The first unread key in file order is the one reported.
    void finish() const {
        for (const auto& [key, value] : obj_.items())
            if (!seen_.count(key)) fail("unknown key \"" + key + "\"");
    }
    // Being noreturn matters to callers such as parse_faults, which use a lookup result right
    // after a failed lookup has been sent here.
    [[noreturn]] void fail(const std::string& what) const {
        throw ConfigError(where_ + ": " + what);
    }

    template <typename T>
    static T to_integer(const Json& v, const std::string& where) {
        return json_integer<T>(v, where);
    }

    // Bytes are written as hexadecimal text; blanks between bytes are allowed.
    static vornlib::Bytes to_bytes(const Json& v, const std::string& where) {
        if (!v.is_string()) throw ConfigError(where + ": expected hexadecimal text");
        vornlib::Bytes out;
        const std::string s = v.get<std::string>();
        // The high digit waiting for its partner, or -1 between bytes. It is an int so that -1
        // stays distinct from the digit value 0.
        int hi = -1;
        for (char c : s) {
            // Separators may stand only between whole bytes: "01 2F", "01:2F" and "012F" all give
            // 01 2F, but "0 12F" fails at the blank because the digit 0 is still waiting.
            if (c == ' ' || c == ':') {
                if (hi >= 0) throw ConfigError(where + ": odd number of hexadecimal digits");
                continue;
            }
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                throw ConfigError(where + ": '" + std::string(1, c) + "' is no hexadecimal digit");
            // Maps '0'-'9' to 0-9 and both letter cases to 10-15; for 'F', 'f' - 'a' + 10 is 15.
            const int d = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
            if (hi < 0) {
                hi = d;
            } else {
                // The shift binds tighter than the OR: "a7" gives 10 << 4 | 7 = 167, or 0xA7.
                out.push_back(static_cast<std::uint8_t>(hi << 4 | d));
                hi = -1;
            }
        }
        // Catches a digit left over at the end of the text, such as the c in "abc".
        if (hi >= 0) throw ConfigError(where + ": odd number of hexadecimal digits");
        return out;
    }

  private:
    // A reference, not a copy: the JSON object must outlive the Reader, and references returned by
    // at() point into it.
    const Json& obj_;
    std::string where_;
    std::set<std::string> seen_;
};

// An object, even an empty one, makes the entry present. Keys it leaves out take the
// SimVersionEntry defaults, not those of the base profile, because the caller replaces the whole
// entry.
SimVersionEntry version_entry(const Json& v, const std::string& where) {
    SimVersionEntry e;
    if (v.is_null()) return e;  // not sent
    Reader r(v, where);
    e.present = true;
    r.integer("nb", e.nb);
    r.integer("major", e.major);
    r.integer("minor", e.minor);
    r.text("desc", e.desc);
    r.finish();
    return e;
}

// Follows the same scheme as version_entry: null returns a default SimOtp, an object marks it
// present.
SimOtp otp_entry(const Json& v, const std::string& where) {
    SimOtp o;
    if (v.is_null()) return o;
    Reader r(v, where);
    o.present = true;
    r.integer("serial", o.serial);
    r.integer("bl_sw_nb", o.bl_sw_nb);
    r.integer("app_sw_nb", o.app_sw_nb);
    r.integer("print_nb", o.print_nb);
    r.integer("hw", o.hw);
    r.finish();
    return o;
}

// Every key is optional, so {} yields a channel with the SimChannel defaults, while null is an
// error.
SimChannel channel(const Json& v, const std::string& where) {
    SimChannel c;
    Reader r(v, where);
    r.text("short", c.short_name);
    r.text("name", c.name);
    r.text("unit", c.unit);
    r.integer("display", c.display);
    r.real("value", c.value);
    r.real("step", c.step);
    r.finish();
    return c;
}

SimEvent event(const Json& v, const std::string& where) {
    SimEvent e;
    Reader r(v, where);
    r.integer("ts", e.ts);
    r.integer("key", e.key);
    r.bytes("value", e.value);
    r.finish();
    return e;
}

// Returns a reference into the Reader's object, so the list is walked without a copy. The caller
// has to check has() first.
const Json& array(Reader& r, const std::string& key) {
    const Json& v = r.at(key);
    if (!v.is_array()) throw ConfigError(r.at_where(key) + ": expected an array");
    return v;
}

// The password as the configurator sends it: BLAKE2s with a 10-byte digest
// over the UTF-8 text, salted with the serial (u32 LE in the first 4 of the
// 8 salt bytes). An empty text means no password.
vornlib::Bytes password_hash(const std::string& password, std::uint32_t serial) {
    // Returning before the hash keeps "no password" distinct from a digest: hashing an empty text
    // would also produce 10 bytes.
    if (password.empty()) return {};
    blake2s_param param;
    // The parameter block is hashed into the initial state, so every field not set below must be
    // zero, including the key length and the last four salt bytes.
    std::memset(&param, 0, sizeof param);
    // The length is part of the parameter block, so this digest differs from the first 10 bytes of
    // a 32-byte one. Fanout 1 and depth 1 select plain sequential hashing.
    param.digest_length = 10;
    param.fanout = 1;
    param.depth = 1;
    // Lowest byte first, whatever the host's byte order: serial 0x01020304 gives the salt bytes 04
    // 03 02 01.
    for (int i = 0; i < 4; ++i) param.salt[i] = static_cast<std::uint8_t>(serial >> (8 * i));
    blake2s_state state;
    // The buffer size has to agree with param.digest_length above.
    vornlib::Bytes digest(10);
    if (blake2s_init_param(&state, &param) != 0 ||
        blake2s_update(&state, reinterpret_cast<const std::uint8_t*>(password.data()),
                       password.size()) != 0 ||
        blake2s_final(&state, digest.data(), digest.size()) != 0)
        throw ConfigError("BLAKE2s failed");
    return digest;
}

// Spelling and case must match exactly. "None" is an ordinary entry that is queued like the
// others.
const std::map<std::string, FaultKind>& fault_kinds() {
    static const std::map<std::string, FaultKind> kinds{
        {"None", FaultKind::None},
        {"BadCrc", FaultKind::BadCrc},
        {"WrongSeq", FaultKind::WrongSeq},
        {"WrongAddr", FaultKind::WrongAddr},
        {"DataBitWithoutData", FaultKind::DataBitWithoutData},
        {"NoLengthByte", FaultKind::NoLengthByte},
        {"Short", FaultKind::Short},
        {"Empty", FaultKind::Empty},
        {"Truncated", FaultKind::Truncated},
        {"NoAnswer", FaultKind::NoAnswer},
    };
    return kinds;
}

// "NoAnswer" exists here and in fault_kinds() as two different enum values; the list it is written
// in, "commands" or "frame", decides which one applies.
const std::map<std::string, CmdFaultKind>& command_fault_kinds() {
    static const std::map<std::string, CmdFaultKind> kinds{
        {"Status", CmdFaultKind::Status},
        {"TransferStatus", CmdFaultKind::TransferStatus},
        {"DataLength", CmdFaultKind::DataLength},
        {"ZeroProgressPage", CmdFaultKind::ZeroProgressPage},
        {"EmptyReadData", CmdFaultKind::EmptyReadData},
        {"EventsWithoutEntries", CmdFaultKind::EventsWithoutEntries},
        {"NoAnswer", CmdFaultKind::NoAnswer},
        {"BlStatus", CmdFaultKind::BlStatus},
        {"NotReady", CmdFaultKind::NotReady},
    };
    return kinds;
}

// Collects both queues before either target is touched, so parsing can fail without leaving half
// of the faults applied.
struct FaultSettings {
    std::vector<Fault> frame;        ///< the core's fault queue, one per answer
    std::vector<CmdFault> commands;  ///< the command layer's fault queue
};

// Null gives two empty queues, and applying those clears whatever is pending. List order becomes
// queue order.
FaultSettings parse_faults(const Json& v, const std::string& where) {
    FaultSettings f;
    if (v.is_null()) return f;
    Reader r(v, where);
    if (r.has("frame")) {
        const Json& list = array(r, "frame");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string w = r.at_where("frame") + "[" + std::to_string(i) + "]";
            Reader fr(list[i], w);
            Fault fault;
            // Starts empty and matches no name in the map, which makes "kind" a required key:
            // leaving it out ends in the unknown-kind error.
            std::string kind;
            fr.text("kind", kind);
            const auto it = fault_kinds().find(kind);
            if (it == fault_kinds().end()) fr.fail("unknown fault kind \"" + kind + "\"");
            fault.kind = it->second;
            fr.integer("keep", fault.keep);
            fr.finish();
            f.frame.push_back(fault);
        }
    }
    // "round" is never read: changing it re-applies the same faults.
    r.skip({"round"});
    if (r.has("commands")) {
        const Json& list = array(r, "commands");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string w = r.at_where("commands") + "[" + std::to_string(i) + "]";
            Reader cr(list[i], w);
            CmdFault fault;
            // As for frame faults, a missing "kind" fails the lookup; the numeric keys below are
            // optional.
            std::string kind;
            cr.text("kind", kind);
            const auto it = command_fault_kinds().find(kind);
            if (it == command_fault_kinds().end()) cr.fail("unknown fault kind \"" + kind + "\"");
            fault.kind = it->second;
            cr.integer("cmd", fault.cmd);
            cr.integer("subcmd", fault.subcmd);
            cr.integer("value", fault.value);
            cr.integer("skip", fault.skip);
            cr.finish();
            f.commands.push_back(fault);
        }
    }
    r.finish();
    return f;
}

// Starts from a complete base profile and overwrites only what the entry names. The base depends
// on the product string rather than on "device_class", so e.product must be final before this
// runs.
SensorProfile parse_profile(const SimEntry& e, const std::string& where) {
    SensorProfile p = e.is_bootloader() ? bootloader_profile(e.serial) : default_sensor_profile();
    p.serial = e.serial;
    Reader r(e.json, where);
    // These keys share the object with the profile keys, and finish() would reject them if they
    // were not marked. "address" is read separately by bus_address.
    r.skip(usb_keys());
    r.skip({"address"});

    r.integer("device_class", p.device_class);
    r.integer("proto_version", p.proto_version);

    r.integer("desc_reserved", p.desc_reserved);
    r.integer("fw_major", p.fw_major);
    r.integer("fw_minor", p.fw_minor);
    r.integer("print_nb", p.print_nb);
    r.integer("sw_nb", p.sw_nb);
    r.integer("hw", p.hw);
    r.integer("desc_reserved2", p.desc_reserved2);
    r.text("sw_desc", p.sw_desc);
    // Absent keeps the base profile's entry, null replaces it with one that is not sent, and an
    // object replaces it as a whole.
    if (r.has("bootloader"))
        p.bootloader = version_entry(r.at("bootloader"), r.at_where("bootloader"));
    if (r.has("application"))
        p.application = version_entry(r.at("application"), r.at_where("application"));
    // Three cases: absent keeps the base value, null removes the uid, and an array must hold
    // exactly three integers that each fit 32 bits.
    if (r.has("uid")) {
        const Json& v = r.at("uid");
        if (v.is_null()) {
            p.uid.reset();
        } else {
            if (!v.is_array() || v.size() != 3)
                throw ConfigError(r.at_where("uid") + ": expected three integers or null");
            std::array<std::uint32_t, 3> words{};
            for (std::size_t i = 0; i < 3; ++i)
                words[i] = Reader::to_integer<std::uint32_t>(v[i], r.at_where("uid"));
            p.uid = words;
        }
    }
    if (r.has("otp")) p.otp = otp_entry(r.at("otp"), r.at_where("otp"));
    r.bytes("extra_dict", p.extra_dict);

    r.integer("hash_device_class", p.hash_device_class);
    r.integer("hash_device_class_extension", p.hash_device_class_extension);
    r.integer("class_version", p.class_version);
    r.integer("extension_class", p.extension_class);
    r.integer("lead_time_ms", p.lead_time_ms);
    r.integer("conversion_time_ms", p.conversion_time_ms);
    r.integer("pause_time_ms", p.pause_time_ms);
    r.real("current_idle", p.current_idle);
    r.real("current_cycle_cold", p.current_cycle_cold);
    r.real("current_cycle_warm", p.current_cycle_warm);
    r.text("sensor_name", p.sensor_name);
    // A given list replaces the base channels instead of extending them, so [] leaves none. 255
    // entries pass, 256 fail.
    if (r.has("channels")) {
        const Json& list = array(r, "channels");
        if (list.size() > 255) throw ConfigError(r.at_where("channels") + ": more than 255");
        p.channels.clear();
        for (std::size_t i = 0; i < list.size(); ++i)
            p.channels.push_back(
                channel(list[i], r.at_where("channels") + "[" + std::to_string(i) + "]"));
    }
    r.integer("ext_version", p.ext_version);
    r.real("sample_rate", p.sample_rate);

    r.integer("page_size", p.page_size);
    // Tested whether or not the key was given, so the value from the base profile has to satisfy
    // the limits too. 58 passes, 59 does not.
    if (p.page_size < 1 || p.page_size > 58)
        throw ConfigError(r.at_where("page_size") + ": must be 1 to 58");
    r.integer("read_piece_size", p.read_piece_size);
    if (p.read_piece_size < 1 || p.read_piece_size > 59)
        throw ConfigError(r.at_where("read_piece_size") + ": must be 1 to 59");

    // Null clears the optional and differs from 0, which is stored as a real value.
    if (r.has("now_ts")) {
        const Json& v = r.at("now_ts");
        if (v.is_null())
            p.now_ts.reset();
        else
            p.now_ts = Reader::to_integer<std::uint32_t>(v, r.at_where("now_ts"));
    }
    r.integer("tick_base", p.tick_base);
    // As with the channels, the list replaces the base events and keeps the file order.
    if (r.has("events")) {
        const Json& list = array(r, "events");
        p.events.clear();
        for (std::size_t i = 0; i < list.size(); ++i)
            p.events.push_back(
                event(list[i], r.at_where("events") + "[" + std::to_string(i) + "]"));
    }
    r.integer("events_per_answer", p.events_per_answer);
    if (p.events_per_answer < 1)
        throw ConfigError(r.at_where("events_per_answer") + ": at least 1");

    r.bytes("user_config", p.user_config);
    r.integer("user_config_id", p.user_config_id);
    r.bytes("calibration_config", p.calibration_config);
    r.integer("calibration_config_id", p.calibration_config_id);
    // Both lookups run before the conflict test. Presence alone counts, so an empty "password"
    // next to a "password_hash" is still a conflict; with neither key the base value stays.
    const bool has_hash = r.has("password_hash");
    const bool has_text = r.has("password");
    if (has_hash && has_text) r.fail("give either \"password\" or \"password_hash\", not both");
    if (has_hash) {
        r.bytes("password_hash", p.password_hash);
        // A set hash must have the digest length that password_hash() produces, written as 20
        // hexadecimal digits. Empty means no password.
        if (!p.password_hash.empty() && p.password_hash.size() != 10)
            throw ConfigError(r.at_where("password_hash") + ": must be 10 bytes or empty");
    }
    if (has_text) {
        std::string text;
        r.text("password", text);
        // The serial salts the digest, so the same text on two sensors with different serials
        // gives different hashes. A ready-made "password_hash" has to be computed for this entry's
        // serial.
        p.password_hash = password_hash(text, e.serial);
    }
    r.integer("write_end_not_ready", p.write_end_not_ready);
    r.integer("bl_flash_size", p.bl_flash_size);
    r.integer("bl_erase_time_ms", p.bl_erase_time_ms);
    r.integer("bl_program_time_ms", p.bl_program_time_ms);
    r.integer("bl_buffer_size", p.bl_buffer_size);
    r.integer("bl_flush_time_ms", p.bl_flush_time_ms);
    r.integer("bl_verify_time_ms", p.bl_verify_time_ms);
    r.integer("bl_copy_time_ms", p.bl_copy_time_ms);
    // Has to stay behind the last key read; a new profile key must be read above this line or it
    // is rejected as unknown.
    r.finish();
    return p;
}

// Reads the JSON directly because the address belongs to the SimSensor constructor, not to the
// profile. Without the key it is 1; 300 fails as out of range for one byte.
std::uint8_t bus_address(const SimEntry& e, const std::string& where) {
    if (!e.json.contains("address")) return 1;
    return Reader::to_integer<std::uint8_t>(e.json.at("address"), where + ".address");
}

// Joins the two halves of a simulated sensor so that faults reach both: frame faults go to the
// SimSensor, command faults to the SimCommands. Shared ownership is needed because the command
// handler is also handed to the sensor.
class SensorResponder final : public Responder {
  public:
    SensorResponder(std::shared_ptr<SimSensor> sensor, std::shared_ptr<SimCommands> commands)
        : sensor_(std::move(sensor)), commands_(std::move(commands)) {}

    std::vector<TimedReport> output_report(std::span<const std::uint8_t> report) override {
        return sensor_->hidOutputReportTimed(report);
    }

    // Parsing finishes before apply() starts, so a bad object throws and leaves the queues as they
    // were.
    void set_faults(const Json& faults) override { apply(parse_faults(faults, "faults")); }

    // Clears first, so leftovers from an earlier setting never mix with the new faults, and
    // applying the same settings again restarts both queues from their first entry.
    void apply(const FaultSettings& f) {
        sensor_->clearFaults();
        for (const auto& fault : f.frame) sensor_->queueFault(fault);
        commands_->clear_faults();
        for (const auto& fault : f.commands) commands_->inject(fault);
    }

  private:
    std::shared_ptr<SimSensor> sensor_;
    std::shared_ptr<SimCommands> commands_;
};

}  // namespace

// Runs the parsers that make_responder uses and drops their results; only the ConfigError matters.
// A new key parsed for the responder should be covered here too, so that a bad value shows up
// while the list is being read.
void validate_profile(const SimEntry& e, const std::string& where) {
    parse_profile(e, where);
    bus_address(e, where);
    parse_faults(e.faults, where + ".faults");
}

// Parses the entry again from its stored JSON instead of keeping the results of validation. Errors
// name the sensor by its path, since the list index is not known here.
std::unique_ptr<Responder> make_responder(const SimEntry& e) {
    const std::string where = "sensor '" + e.path + "'";
    auto sensor = std::make_shared<SimSensor>(bus_address(e, where));
    // Nothing reads the request log here, and a program may run for hours.
    sensor->setRequestLogging(false);
    // The profile goes to the command layer; the sensor itself gets only the bus address and this
    // handler.
    auto commands = std::make_shared<SimCommands>(parse_profile(e, where));
    sensor->setCommandHandler(commands);
    auto responder = std::make_unique<SensorResponder>(sensor, commands);
    // Done before the responder is returned, so the first output report already meets the
    // configured faults.
    responder->apply(parse_faults(e.faults, where + ".faults"));
    return responder;
}

}  // namespace vornsim::standin
