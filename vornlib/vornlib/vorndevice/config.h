// Configuration records of the sensors: the user configuration (versions 1
// and 2) and the calibration configuration (version 1), their channel
// records and small parts, with their binary forms (little-endian, CRC-16/ARC
// trailer low byte first), their text forms and their JSON form.
//
// Reading a record from a sensor:
//     std::shared_ptr<DeviceConfig> rec = DeviceConfig::unpack(bytes);
//   checks the trailer first (CrcError), then the identification
//   (DataError / ConfigError) and hands the bytes to the record type.
// An empty record of an announced type:
//     DeviceConfig::by_identification(2)   // new DeviceUserConfig_2
// Writing: rec->identification() and rec->pack().
//
// Every record derives from Items: one fixed, ordered field list that
// items(), the text forms (to_text / to_representation), to_json and the
// pretty printer (formatter.h, through to_value()) all walk. Field names in
// those forms are the record's own ("short", "display_accuracy"); C++
// member names follow them except `short_` (a keyword).
//
// Coefficients are doubles in memory and are narrowed to the nearest float
// (ties to even) only when packed; floats read from a record are widened
// without change.
//
// Records are plain mutable values used by one thread at a time; the whole
// records are handed around as std::shared_ptr<DeviceConfig>.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vornlib/vornlib/json.h"
#include "vornlib/vornlib/value.h"
#include "vornlib/vornlib/vornlib.h"

namespace vornlog {
class Logger;
}

namespace vornlib {

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------

/// The CRC-16 residue over a whole record is not 0. what() is "Crc Error".
class CrcError : public VornLibError {
  public:
    CrcError() : VornLibError("Crc Error") {}
};

/// A record's bytes cannot be parsed; the message names what failed
/// ("could not parse 'name'", "crc position error", ...).
class DataError : public VornLibError {
  public:
    using VornLibError::VornLibError;
};

/// The identification is not the expected one ("Wrong identification") or
/// not a known one ("Unknown identification").
class ConfigError : public VornLibError {
  public:
    using VornLibError::VornLibError;
};

/// A record cannot be packed: a text of more than 255 bytes, a time stamp
/// outside t0 .. t0 + 2^32 - 1 s, a number outside its field, a finite
/// coefficient beyond the float range, an unfilled calibration range.
/// Nothing is returned, so nothing is sent.
class PackError : public VornLibError {
  public:
    using VornLibError::VornLibError;
};

/// pack() of a record with a channel number outside 0..127: it would spill
/// into the active bit of the header byte and read back as another channel.
class ChannelNumberError : public PackError {
  public:
    using PackError::PackError;
};

/// A record-level text (name, user, description, ...) is not valid UTF-8.
/// Deliberately neither DataError nor ConfigError.
class TextDecodeError : public VornLibError {
  public:
    using VornLibError::VornLibError;
};

/// DeviceConfig::pack itself: "Subclasses should implement this".
class NotImplementedError : public VornLibError {
  public:
    using VornLibError::VornLibError;
};

/// _checkType: the value is not of the expected kind (no message).
class TypeCheckError : public VornLibError {
  public:
    TypeCheckError() : VornLibError("") {}
};

// ---------------------------------------------------------------------------
// Identifications
// ---------------------------------------------------------------------------

/// The first u16 of every configuration record.
enum class DeviceConfigId : int { UserConfig_1 = 1, UserConfig_2 = 2, CalibrationConfig_1 = 101 };

constexpr bool operator==(DeviceConfigId id, long long nb) noexcept {
    return static_cast<long long>(id) == nb;
}

/// Logger of the configuration module, "vornlib.vornlib.vorndevice.config";
/// every from_json writes its warnings there.
vornlog::Logger& config_logger();

// ---------------------------------------------------------------------------
// Items: the fixed, ordered field list and the forms built on it
// ---------------------------------------------------------------------------

class Items : public ValueSource {
  public:
    ~Items() override = default;

    /// Short type name printed by the forms ("ChannelConfig").
    virtual std::string type_name() const = 0;
    /// Qualified name ("DeviceCalibrationConfig_1.ChannelConfig"): prefix of
    /// every import warning.
    virtual std::string class_name() const = 0;
    /// (field name, value) of every declared field, in declaration order.
    virtual ValueFields items() const = 0;

    /// The record as an items record Value (for the pretty printer).
    Value to_value() const override;

    /// "DisplayAccuracy:: digits: 2, mode: 1, fmt: '0.2f'". A non-empty
    /// `password` shows kPasswordMask.
    std::string to_text() const;
    /// "DisplayAccuracy(digits=2, mode=1, fmt='0.2f')".
    std::string to_representation() const;

    /// The JSON value of the record (to_json with _first false): a map from
    /// field name to JSON value. Nested records become maps, date-times ISO
    /// texts, bytes Base64 texts, maps keep their order.
    ValueMap to_json_map() const;

    /// JSON text of the record, no refresh (to_json with pack false).
    std::string to_json(const JsonSettings& settings = {}) const;

    enum class JsonPack { Own };
    /// Refreshes through the record's own pack first (to_json with pack
    /// true); a record type without pack just converts.
    std::string to_json(JsonPack own, const JsonSettings& settings = {});
    /// Refreshes by calling `pack` first (the calibration window's export
    /// passes a lambda that packs with or without its signer). Its result is
    /// not used; a NaiveDateTimeError from it is ignored like a type error,
    /// every other error leaves to_json.
    std::string to_json(const std::function<void()>& pack, const JsonSettings& settings = {});

  protected:
    /// The refresh of to_json(JsonPack::Own); types with a pack override it.
    virtual void pack_for_json() {}
};

/// Module helper: converts one field value by the JSON value rules.
Value _to_json(const Value& v);
/// Throws TypeCheckError unless `obj` is of one of `kinds`.
void _checkType(const Value& obj, std::initializer_list<Value::Kind> kinds);
/// Reads an ISO 8601 date-time ("2000-01-01T00:00:00+00:00", with or
/// without fraction, "Z", blank instead of T, hours[:minutes[:seconds]]).
/// Throws std::invalid_argument.
DateTime _datetimeFromIsoFormat(std::string_view s);

// ---------------------------------------------------------------------------
// DisplayAccuracy
// ---------------------------------------------------------------------------

/// Display format of a channel; on the wire one byte: digits in bits 0-2,
/// mode in bits 3-4 (1 fixed, 2 exponent, 0 and 3 general). `fmt` is the
/// format text whoever decoded the byte derived; the configuration records'
/// rule is decode() below, the capability decoder of the protocol has a
/// rule of its own and fills `fmt` itself. pack() ignores `fmt`.
class DisplayAccuracy : public Items {
  public:
    std::int64_t digits = 0;
    std::int64_t mode = 0;
    std::optional<std::string> fmt;

    DisplayAccuracy() = default;
    DisplayAccuracy(std::int64_t digits, std::int64_t mode,
                    std::optional<std::string> fmt = std::nullopt)
        : digits(digits), mode(mode), fmt(std::move(fmt)) {}

    /// (digits AND 7) OR ((mode AND 3) << 3): out-of-range values are cut.
    std::uint8_t pack_byte() const;
    /// pack_byte() as a one-byte string.
    Bytes pack() const { return Bytes{pack_byte()}; }

    /// The configuration records' decoding of a display byte: bits 5-7
    /// ignored; fmt "0.{d}f" (mode 1), "0.{d}e" (mode 2), "g" (mode 0/3,
    /// digits 0), "0.{d}g" (mode 0/3, digits 1-7).
    static DisplayAccuracy decode(std::uint8_t byte);
    /// The format text of decode() for digits 0-7 and mode 0-3.
    static std::string record_format(int digits, int mode);

    /// Import: "digits" and "mode" integers (true/false pass as 1/0),
    /// "fmt" text or null (null stores none, without a warning).
    void from_json(const Value& js);
    /// Parses `text` first; a JsonError leaves at once. (Every from_json
    /// also takes a Value holding JSON text, and std::string / const char*.)
    void from_json(std::string_view text);
    void from_json(const std::string& text) { from_json(std::string_view(text)); }
    void from_json(const char* text) { from_json(std::string_view(text)); }

    std::string type_name() const override { return "DisplayAccuracy"; }
    std::string class_name() const override { return "DisplayAccuracy"; }
    ValueFields items() const override;

    friend bool operator==(const DisplayAccuracy& a, const DisplayAccuracy& b) {
        return a.digits == b.digits && a.mode == b.mode && a.fmt == b.fmt;
    }

  protected:
    void pack_for_json() override { (void)pack(); }
};

// ---------------------------------------------------------------------------
// Channel base (_ChannelConfig of the design; a name starting with an
// underscore and a capital is not ours to use in C++)
// ---------------------------------------------------------------------------

class ChannelConfigBase : public Items {
  public:
    bool active = false;
    std::string short_;  ///< field "short"
    std::string name;
    std::string unit;
    DisplayAccuracy display_accuracy;

    /// Import of the five base keys "active", "short", "name", "unit",
    /// "display_accuracy" (the latter updates display_accuracy in place).
    /// A derived type's import runs this and then its own keys.
    virtual void from_json(const Value& js);
    void from_json(std::string_view text);
    void from_json(const std::string& text) { from_json(std::string_view(text)); }
    void from_json(const char* text) { from_json(std::string_view(text)); }

    std::string type_name() const override { return "_ChannelConfig"; }
    std::string class_name() const override { return "_ChannelConfig"; }
    ValueFields items() const override;

  protected:
    void base_from_json(const Value& js);
};

// ---------------------------------------------------------------------------
// ConversionFactors (version-1 channels)
// ---------------------------------------------------------------------------

/// Three coefficient groups of a version-1 channel, keyed by the power of
/// the term; a missing index stands for its default (1.0 at index 1, 0.0
/// elsewhere). Packed as one presence byte (base bits 0-1, adjusting 2-5,
/// display 6-7) and one f32 per coefficient that differs from its default.
class ConversionFactors : public Items {
  public:
    std::map<std::int64_t, double> base;
    std::map<std::int64_t, double> adjusting;
    std::map<std::int64_t, double> display;

    ConversionFactors() = default;
    ConversionFactors(std::map<std::int64_t, double> base, std::map<std::int64_t, double> adjusting,
                      std::map<std::int64_t, double> display)
        : base(std::move(base)), adjusting(std::move(adjusting)), display(std::move(display)) {}

    /// The conversion-factor block. Throws PackError for a finite value
    /// beyond the float range or an index outside its group (0-1, 0-3, 0-1).
    Bytes pack() const;

    std::string type_name() const override { return "ConversionFactors"; }
    std::string class_name() const override { return "ConversionFactors"; }
    ValueFields items() const override;

  protected:
    void pack_for_json() override { (void)pack(); }
};

/// The nearest float (ties to even), as a coefficient is stored: NaN and the
/// infinities pass as such; a finite value whose nearest float would be
/// infinite (magnitude 2^128 - 2^103 and up) throws PackError, since the
/// sensor would read an infinity. Values between FLT_MAX and that bound give
/// FLT_MAX with their sign.
float to_f32(double d);

/// Default of a coefficient at `index`: 1.0 at index 1, 0.0 elsewhere.
constexpr double coefficient_default(std::int64_t index) {
    return index == 1 ? 1.0 : 0.0;
}

// ---------------------------------------------------------------------------
// DeviceConfig: base of the three whole records
// ---------------------------------------------------------------------------

class DeviceConfig : public Items {
  public:
    /// The records' epoch, 2000-01-01 00:00:00 UTC; default of every date.
    static constexpr DateTime t0{};

    /// The record type's identification (0 on DeviceConfig itself).
    virtual DeviceConfigId identification() const { return static_cast<DeviceConfigId>(0); }

    /// Checks CRC-16 over all of `data` (CrcError), reads the identification
    /// (DataError "could not parse identification"), makes the record with
    /// by_identification (ConfigError "Unknown identification") and fills it
    /// with its unpack_from. Errors of the record type pass unchanged.
    static std::shared_ptr<DeviceConfig> unpack(std::span<const std::uint8_t> data);

    /// A new empty record: 1 DeviceUserConfig_1, 2 DeviceUserConfig_2,
    /// 101 DeviceCalibrationConfig_1; else ConfigError "Unknown identification".
    static std::shared_ptr<DeviceConfig> by_identification(long long id);

    /// One length byte and the UTF-8 bytes of `str`, cut to `max_len` bytes
    /// when given. The cut backs off to the last whole UTF-8 character, so a
    /// text we write always reads back. Throws PackError above 255 bytes.
    static Bytes _pack_str(std::string_view str, std::optional<std::size_t> max_len = std::nullopt);

    /// The whole binary record, trailer included. On DeviceConfig itself:
    /// NotImplementedError "Subclasses should implement this".
    virtual Bytes pack();

    /// The record type's own unpack (the design's per-record `unpack`,
    /// renamed because C++ cannot hold it beside the static one): fills this
    /// record from one whole binary record, trailer included, without
    /// checking the trailer value, and returns *this. DataError /
    /// ConfigError / TextDecodeError as the record type specifies.
    virtual DeviceConfig& unpack_from(std::span<const std::uint8_t> data);

    std::string type_name() const override { return "DeviceConfig"; }
    std::string class_name() const override { return "DeviceConfig"; }
    ValueFields items() const override { return {}; }

  protected:
    void pack_for_json() override { (void)pack(); }
};

// ---------------------------------------------------------------------------
// DeviceUserConfig_2
// ---------------------------------------------------------------------------

class DeviceUserConfig_2 : public DeviceConfig {
  public:
    static constexpr DeviceConfigId kIdentification = DeviceConfigId::UserConfig_2;

    class ChannelConfig : public ChannelConfigBase {
      public:
        /// a0 + x * a1; exactly the keys "a0", "a1" in this order.
        OrderedMap<std::string, double> conversion_factors{{"a0", 0.0}, {"a1", 1.0}};

        std::string type_name() const override { return "ChannelConfig"; }
        std::string class_name() const override { return "DeviceUserConfig_2.ChannelConfig"; }
        ValueFields items() const override;
    };

    DateTime change_date = t0;
    std::int64_t reserve = 0;  ///< u32 on the wire, carried through
    std::string name;
    Bytes password;  ///< raw hash bytes (or empty), never text
    std::string user;
    OrderedMap<std::int64_t, ChannelConfig> channel_data;
    std::string description;
    std::uint16_t crc = 0;  ///< trailer as last unpacked

    DeviceConfigId identification() const override { return kIdentification; }
    /// Sorts channel_data by channel number first (that stays).
    Bytes pack() override;
    DeviceUserConfig_2& unpack_from(std::span<const std::uint8_t> data) override;

    std::string type_name() const override { return "DeviceUserConfig_2"; }
    std::string class_name() const override { return "DeviceUserConfig_2"; }
    ValueFields items() const override;
};

// ---------------------------------------------------------------------------
// DeviceUserConfig_1
// ---------------------------------------------------------------------------

class DeviceUserConfig_1 : public DeviceConfig {
  public:
    static constexpr DeviceConfigId kIdentification = DeviceConfigId::UserConfig_1;

    /// Not derived from the channel base: it repeats the five base fields
    /// and has no JSON import.
    class ChannelConfig : public Items {
      public:
        bool active = false;
        std::string short_;  ///< field "short"
        std::string name;
        std::string unit;
        DisplayAccuracy display_accuracy;
        ConversionFactors conversion_factors;
        /// Resulting polynomial, index 0-7 -> coefficient; defaults as in
        /// ConversionFactors.
        std::map<std::int64_t, double> res_conv_factors;

        std::string type_name() const override { return "ChannelConfig"; }
        std::string class_name() const override { return "DeviceUserConfig_1.ChannelConfig"; }
        ValueFields items() const override;
    };

    DateTime change_date = t0;
    DateTime adjusting_date = t0;
    std::string name;
    std::string password;  ///< password text carried in the record
    std::string adjusting_user;
    OrderedMap<std::int64_t, ChannelConfig> channel_data;
    std::string description;
    std::uint16_t crc = 0;

    DeviceConfigId identification() const override { return kIdentification; }
    Bytes pack() override;
    DeviceUserConfig_1& unpack_from(std::span<const std::uint8_t> data) override;

    std::string type_name() const override { return "DeviceUserConfig_1"; }
    std::string class_name() const override { return "DeviceUserConfig_1"; }
    ValueFields items() const override;
};

// ---------------------------------------------------------------------------
// DeviceCalibrationConfig_1
// ---------------------------------------------------------------------------

class DeviceCalibrationConfig_1 : public DeviceConfig {
  public:
    static constexpr DeviceConfigId kIdentification = DeviceConfigId::CalibrationConfig_1;
    /// UTF-8 bytes of `description` that pack keeps.
    static constexpr std::size_t MaxDescriptionLength = 200;

    /// The signature field: type byte, length byte, at most 66 value bytes.
    class Signature : public Items {
      public:
        static constexpr std::size_t MaxSignatureLength = 66;

        std::int64_t typ = 0;  ///< 0 none, 1 Ed25519 of the calibration window
        Bytes value;

        Signature() = default;
        Signature(std::int64_t typ, Bytes value) : typ(typ), value(std::move(value)) {}

        /// typ, min(len, 66), first 66 bytes. PackError when typ is not 0-255.
        Bytes pack() const;
        /// "typ" integer, "value" Base64 text (padding checked).
        void from_json(const Value& js);
        void from_json(std::string_view text);
        void from_json(const std::string& text) { from_json(std::string_view(text)); }
        void from_json(const char* text) { from_json(std::string_view(text)); }

        std::string type_name() const override { return "Signature"; }
        std::string class_name() const override { return "DeviceCalibrationConfig_1.Signature"; }
        ValueFields items() const override;

        friend bool operator==(const Signature& a, const Signature& b) {
            return a.typ == b.typ && a.value == b.value;
        }

      protected:
        void pack_for_json() override { (void)pack(); }
    };

    class ChannelConfig : public ChannelConfigBase {
      public:
        /// a0 + a1 x + a2 x^2 + a3 x^3; exactly these keys in this order.
        OrderedMap<std::string, double> conversion_factors{
            {"a0", 0.0}, {"a1", 1.0}, {"a2", 0.0}, {"a3", 0.0}};
        /// Both must be numbers before the record is packed.
        OrderedMap<std::string, std::optional<double>> calibration_range{{"start", std::nullopt},
                                                                         {"end", std::nullopt}};

        /// The five base keys, then "conversion_factors" and
        /// "calibration_range" (reals only: 1.0 passes, 1 does not).
        void from_json(const Value& js) override;
        using ChannelConfigBase::from_json;

        std::string type_name() const override { return "ChannelConfig"; }
        std::string class_name() const override {
            return "DeviceCalibrationConfig_1.ChannelConfig";
        }
        ValueFields items() const override;
    };

    /// Gets bytes 0 .. S-1 of the record being packed (identification to
    /// description) and returns the signature to store.
    using SignatureGenerator = std::function<Signature(const Bytes& signed_bytes)>;

    /// Installed generator for the lifetime of the scope; the previous one
    /// comes back when the scope ends, normally or by an exception.
    class SignatureGeneratorScope {
      public:
        SignatureGeneratorScope(const SignatureGeneratorScope&) = delete;
        SignatureGeneratorScope& operator=(const SignatureGeneratorScope&) = delete;
        SignatureGeneratorScope(SignatureGeneratorScope&& other) noexcept;
        SignatureGeneratorScope& operator=(SignatureGeneratorScope&&) = delete;
        ~SignatureGeneratorScope();

      private:
        friend class DeviceCalibrationConfig_1;
        SignatureGeneratorScope(DeviceCalibrationConfig_1& rec, SignatureGenerator fn);
        DeviceCalibrationConfig_1* rec_;
        SignatureGenerator previous_;
    };

    DateTime change_date = t0;
    std::int64_t reserve = 0;  ///< u32 on the wire
    std::string name;
    std::string calibrator;
    DateTime validity = t0;
    OrderedMap<std::int64_t, ChannelConfig> channel_data;
    std::string description;
    Signature signature;

    DeviceConfigId identification() const override { return kIdentification; }

    /// Packs with the installed generator (the default `false` of the
    /// design). Sorts channel_data first (that stays); a generator that runs
    /// replaces `signature` with its result. A generator that throws leaves
    /// `signature` unchanged and pack fails with its error.
    Bytes pack() override;
    /// Packs with `generator` instead of the installed one; an empty
    /// function (nullptr: the design's none) packs the current signature.
    Bytes pack(const SignatureGenerator& generator);

    /// Installs `fn` (may be empty) until the returned scope ends.
    [[nodiscard]] SignatureGeneratorScope signature_generator(SignatureGenerator fn);

    /// (signature, the first _s_offset bytes of _raw): the signed bytes of
    /// the record as last read or imported.
    std::pair<Signature, Bytes> signature_verification() const;

    DeviceCalibrationConfig_1& unpack_from(std::span<const std::uint8_t> data) override;

    /// Import of the JSON form; afterwards _raw and _s_offset come from
    /// pack(nullptr). A failure of that final pack leaves from_json (the
    /// imported fields stay, _raw and _s_offset keep their values).
    void from_json(const Value& js);
    void from_json(std::string_view text);
    void from_json(const std::string& text) { from_json(std::string_view(text)); }
    void from_json(const char* text) { from_json(std::string_view(text)); }

    std::string type_name() const override { return "DeviceCalibrationConfig_1"; }
    std::string class_name() const override { return "DeviceCalibrationConfig_1"; }
    ValueFields items() const override;

    // Working fields outside the field list (no form shows them).
    std::uint16_t _crc = 0;
    Bytes _raw;
    std::size_t _s_offset = 0;
    const SignatureGenerator& _sg() const { return sg_; }

  private:
    Bytes pack_with(const SignatureGenerator* generator);
    SignatureGenerator sg_;
};

}  // namespace vornlib
