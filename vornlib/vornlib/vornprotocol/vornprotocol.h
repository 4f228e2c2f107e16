// The configurator's command protocol over one bus adapter: request framing
// with the 2-bit sequence number and CRC-8, the response checks, every
// sensor command except the bootloader's, paged reads, the compact tag
// dictionary, chunked configuration transfers with passwords, and the retry
// wrapper.
//
// Results, the same for every caller:
//  - identification and measuring commands: CmdResult<R>, a pair of the
//    answer record (nullopt when the answer is missing or reports a problem)
//    and the VornProtocolRsp of the last response;
//  - reset and trigger: FlagResult, a pair of the success flag and the response;
//  - read_user_config: the record, or PasswordRefused; every other problem
//    throws (VornProtocolError, or the records' CrcError/DataError/ConfigError);
//  - read_calibration_config: the record; every problem throws;
//  - the configuration writes: WriteResult (Written, WrongPassword, Failed).
//
// A sensor that does not answer never throws: the empty frame of a read
// time-out becomes a response with the error-map entry "rx". Answers whose
// data do not have the length a fixed layout requires throw LayoutError.
//
// The protocol opens and closes nothing: callers run each command inside the
// adapter's `opened` scope. One protocol object serves one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "vornlib/vornlib/value.h"
#include "vornlib/vornlib/vornbusadapter/vornbusadapter.h"
#include "vornlib/vornlib/vorndevice/config.h"
#include "vornlib/vornlib/vorndevice/enums.h"
#include "vornlib/vornlib/vornprotocol/abstractvornprotocol.h"

namespace vornlib {

/// First data byte of a Capabilities request.
struct VornCmdCapabilitiesSubcmd {
    enum Value : int { Hash = 1, DeviceClass = 2, DeviceClassExtension = 3 };
    static std::optional<Value> from_int(int nb);
    static std::string_view name(int nb);
};

// ---------------------------------------------------------------------------
// Answer records. Plain immutable values; to_value() gives the named record
// (fields in declaration order) for the pretty printer.
// ---------------------------------------------------------------------------

struct DiscoverRsp {
    std::uint8_t proto_version = 0;
    std::uint32_t serial_nb = 0;
    std::uint8_t device_class = 0;  ///< a VornDeviceClass number, kept plain
    Value to_value() const;
};

struct CapabilitiesRspHash {
    std::uint16_t device_class = 0;
    std::uint16_t device_class_extension = 0;
    Value to_value() const;
};

struct DeviceClassExt2 {
    std::uint8_t version = 0;
    double sample_rate = 0;  ///< from f32
    Value to_value() const;
};

struct DeviceClassExtUnknown {
    Bytes data;
    Value to_value() const;
};

using DeviceClassExtRecord = std::variant<DeviceClassExt2, DeviceClassExtUnknown>;

/// "bootloader" entry of the Description dictionary.
struct Bootloader {
    std::uint16_t nb = 0;
    std::string version;  ///< "major.minor"
    std::string desc;
    Value to_value() const;
};

/// "application" entry of the Description dictionary (same fields as Bootloader).
struct Application {
    std::uint16_t nb = 0;
    std::string version;
    std::string desc;
    Value to_value() const;
};

/// "otp-1" entry of the Description dictionary.
struct Otp_1 {
    std::uint32_t serial = 0;
    std::uint16_t bl_sw_nb = 0;
    std::uint16_t app_sw_nb = 0;
    std::uint16_t print_nb = 0;
    std::uint8_t hw = 0;
    Value to_value() const;
};

/// A dictionary value: one of the records, or the "uid-96" text.
using DescriptionEntry = std::variant<Bootloader, Application, Otp_1, std::string>;

struct Description {
    std::uint8_t reserved = 0;
    std::string firmware;  ///< "major.minor", both decimal
    std::uint16_t print_nb = 0;
    std::uint16_t sw_nb = 0;
    std::uint8_t hw = 0;
    std::uint16_t reserved2 = 0;
    std::string sw_desc;
    /// Keys in order of first appearance; a repeated key keeps its place and
    /// takes the later value.
    OrderedMap<std::string, DescriptionEntry> dict;
    Value to_value() const;
};

/// One channel of the class-2 capability record. `short` is a C++ keyword:
/// the field is short_ here and "short" in the record's fields.
struct DeviceClass2_Channels {
    std::string short_;
    std::string name;
    std::string unit;
    DisplayAccuracy display_accuracy;  ///< fmt by the capability rule (capability_display_accuracy)
    Value to_value() const;
};

struct DeviceClass2 {
    std::uint8_t version = 0;
    std::uint8_t extension_class = 0;
    std::uint8_t nb_of_channels = 0;
    std::uint16_t lead_time = 0;        ///< ms
    std::uint16_t conversion_time = 0;  ///< ms
    std::uint16_t pause_time = 0;       ///< ms
    double current_idle = 0;            ///< from f32
    double current_cycle_cold = 0;
    double current_cycle_warm = 0;
    std::string sensor_name;
    /// Channel number (1 for the first) -> channel, ascending.
    std::map<int, DeviceClass2_Channels> channels;
    Value to_value() const;
};

struct DeviceClassUnknown {
    Bytes data;
    Value to_value() const;
};

using DeviceClassRecord = std::variant<DeviceClass2, DeviceClassUnknown>;

struct ReadCurrentDataRsp {
    int counter = 0;  ///< 0..15
    int flags =
        0;  ///< VornCmdReadCurrentDataFlags bits (1 Conversion_Active, 2 Warning_Error, 4, 8)
    std::vector<double> values;  ///< channel 1 first, from f32
    Value to_value() const;
};

struct SensorStatus {
    DateTime time;  ///< local wall-clock time of the event, no zone
    std::uint32_t ts = 0;
    VornDeviceSensorStatus status = VornDeviceSensorStatus::Unknown;
    std::optional<std::uint16_t> error1;
    std::optional<std::uint32_t> error2;
    std::optional<std::uint8_t> res;
    Value to_value() const;
};

struct SystemStatus {
    DateTime time;
    std::uint32_t ts = 0;
    VornDeviceSystemStatus status = VornDeviceSystemStatus::Unknown;
    Value to_value() const;
};

using StatusEvent = std::variant<SensorStatus, SystemStatus>;

struct StatusEvents {
    std::vector<StatusEvent> events;
    Value to_value() const;
};

/// Answer of a Read_Start step (ReadUserConfigStart, ReadCalibrationConfigStart).
struct ConfigStartRsp {
    std::string_view type;  ///< the record type's name
    int status = 0;
    int id = 0;
    int size = 0;
    Value to_value() const;
};

/// Answer of a Read_Data step (ReadUserConfigData, ReadCalibrationConfigData):
/// data only when every piece was read with Ok.
struct ConfigDataRsp {
    std::string_view type;
    int status = 0;
    std::optional<Bytes> data;
    /// The record bytes appear as "<N record bytes>", never in the clear.
    Value to_value() const;
};

/// Answer of the other steps (Read_End, Write_Start, Write_Data, Write_End).
struct ConfigStatusRsp {
    std::string_view type;
    int status = 0;
    Value to_value() const;
};

using ReadUserConfigStart = ConfigStartRsp;
using ReadCalibrationConfigStart = ConfigStartRsp;
using ReadUserConfigData = ConfigDataRsp;
using ReadCalibrationConfigData = ConfigDataRsp;
using ReadUserConfigEnd = ConfigStatusRsp;
using ReadCalibrationConfigEnd = ConfigStatusRsp;
using WriteUserConfigStart = ConfigStatusRsp;
using WriteCalibrationConfigStart = ConfigStatusRsp;
using WriteUserConfigData = ConfigStatusRsp;
using WriteCalibrationConfigData = ConfigStatusRsp;
using WriteUserConfigEnd = ConfigStatusRsp;
using WriteCalibrationConfigEnd = ConfigStatusRsp;

// ---------------------------------------------------------------------------
// Result types
// ---------------------------------------------------------------------------

template <typename R>
using CmdResult = std::pair<std::optional<R>, VornProtocolRsp>;
using FlagResult = std::pair<bool, VornProtocolRsp>;

/// read_user_config's answer when the sensor refuses the password.
struct PasswordRefused {
    friend bool operator==(const PasswordRefused&, const PasswordRefused&) = default;
};
/// The record (never null) or PasswordRefused.
using UserConfigResult = std::variant<std::shared_ptr<DeviceConfig>, PasswordRefused>;
inline bool password_refused(const UserConfigResult& r) {
    return std::holds_alternative<PasswordRefused>(r);
}

/// Outcome of a configuration write.
enum class WriteResult {
    Written,        ///< every chunk and the end step answered Ok
    WrongPassword,  ///< the start step answered Password_Error: nothing was written
    Failed,         ///< anything else (no usable answer, a refused chunk, end not Ok)
};
std::string_view to_string(WriteResult r);

/// The capability decoder's display accuracy of a display byte: digits bits
/// 0-2, mode bits 3-4; fmt "0.{d}f" (mode 1), "0.{d}e" (mode 2), "g" (0, 3).
DisplayAccuracy capability_display_accuracy(std::uint8_t byte);

// ---------------------------------------------------------------------------
// The protocol
// ---------------------------------------------------------------------------

/// A measuring exchange ended by its caller's stop request during the
/// conversion wait or a retry pause; nothing was read or sent after it.
class MeasuringStopped : public VornLibError {
  public:
    using VornLibError::VornLibError;
};

// discover, write, read and read_pr take further (defaulted) arguments than
// the base's; the base's versions stay reachable through the base.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
class VornProtocol : public AbstractVornProtocol {
  public:
    /// The per-object retry override: a field that is set and not 0 replaces
    /// the wrapper's own setting.
    struct RetryOpt {
        std::optional<double> nb;
        std::optional<double> delay;
        std::optional<double> backoff;
    };
    /// Settings of one retry wrapper.
    struct RetrySettings {
        double nb_tries = 0;
        double delay = 0.2;
        double backoff = 1;
    };

    /// Result of the frame checks of one response (what read() logs and returns).
    struct FrameCheck {
        int status = 0;
        int seq = 0;
        int crc = 0;  ///< received CRC byte (0 for an empty frame)
        bool crc_ok = false;
        Bytes data;
        std::optional<VornErrorMap> error;
    };

    /// Most exchanges one status-event read makes before it gives up.
    static constexpr int kMaxStatusEventExchanges = 256;

    /// Throws std::invalid_argument "Adapter is not an instance of
    /// AbstractZezuVerAdapter" for a null adapter.
    explicit VornProtocol(std::shared_ptr<AbstractZezuVerAdapter> adapter, int address = 1,
                          bool wakeup = false, bool write_no_length_byte = false);

    const std::shared_ptr<AbstractZezuVerAdapter>& adapter() const { return adapter_; }
    void adapter(std::shared_ptr<AbstractZezuVerAdapter> a);

    void set_retry_obj(std::optional<double> nb = std::nullopt,
                       std::optional<double> delay = std::nullopt,
                       std::optional<double> backoff = std::nullopt);
    const RetryOpt& get_retry_obj() const { return _retry_opt; }

    /// One raw byte read from the bus address to wake the sensor, through
    /// the adapter's raw read (HID and FT4222 adapters); dropped.
    void _wakeup();

    bool write(int cmd, const Bytes& data = {}) override { return write(cmd, data, false); }
    bool write(int cmd, const Bytes& data, bool wakeup);
    VornReadResult read() override { return read(false); }
    VornReadResult read(bool wakeup);
    VornProtocolRsp read_pr() override { return read_pr(false); }
    VornProtocolRsp read_pr(bool wakeup);

    /// Replaces the base's discover (which gives the decoder's three values).
    CmdResult<DiscoverRsp> discover(bool bootloader = false, bool enable_config = false,
                                    bool force_wakeup = false);

    VornReadResult _get_description(int off = 0);
    CmdResult<Description> description();
    CmdResult<CapabilitiesRspHash> capabilities_hash();
    VornReadResult _get_device_class(int cmd, int ver, int off = 0);

    /// Validates and returns wrapper settings: std::invalid_argument "backoff
    /// must be greater than 1", "nb_tries must be 0 or greater", "delay must
    /// be greater than 0", checked in this order.
    static RetrySettings _retry(double nb_tries = 0, double delay = 0.2, double backoff = 1);

    CmdResult<DeviceClassRecord> capabilities_device_class(int dev_class);
    CmdResult<DeviceClassExtRecord> capabilities_device_class_extension(int dev_class_ext);
    FlagResult reset(std::int64_t serial, int code = 10);
    /// A stop requested on `stop` ends the conversion wait at once (also when
    /// asked before it) and the exchange with MeasuringStopped, before the
    /// answer is read; the same in a pause between retried tries, before the
    /// next try sends anything.
    CmdResult<ReadCurrentDataRsp> read_current_data(bool trigger = true, double delay = 0.0,
                                                    const std::stop_token& stop = {});

    CmdResult<ConfigStartRsp> read_user_config_start(
        const std::optional<Bytes>& password = std::nullopt);
    CmdResult<ConfigStartRsp> read_calibration_config_start();
    CmdResult<ConfigStartRsp> _read_x_config_start(
        std::string_view name, int cmd, const std::optional<Bytes>& password = std::nullopt);
    CmdResult<ConfigDataRsp> read_user_config_data(int to_read, int offset = 0);
    CmdResult<ConfigDataRsp> read_calibration_config_data(int to_read, int offset = 0);
    CmdResult<ConfigDataRsp> _read_x_config_data(std::string_view name, int cmd, int to_read,
                                                 int offset = 0);
    CmdResult<ConfigStatusRsp> read_user_config_end();
    CmdResult<ConfigStatusRsp> read_calibration_config_end();
    CmdResult<ConfigStatusRsp> _read_x_config_end(std::string_view name, int cmd);

    UserConfigResult read_user_config(const std::optional<Bytes>& password = std::nullopt);
    std::shared_ptr<DeviceConfig> read_calibration_config();

    CmdResult<ConfigStatusRsp> write_user_config_start(
        int ident, int length, const std::optional<Bytes>& password = std::nullopt);
    CmdResult<ConfigStatusRsp> write_calibration_config_start(
        int ident, int length, const std::optional<Bytes>& password = std::nullopt);
    CmdResult<ConfigStatusRsp> _write_x_config_start(
        std::string_view name, int cmd, int ident, int length,
        const std::optional<Bytes>& password = std::nullopt);
    CmdResult<ConfigStatusRsp> write_user_config_data(const Bytes& config);
    CmdResult<ConfigStatusRsp> write_calibration_config_data(const Bytes& config);
    CmdResult<ConfigStatusRsp> _write_x_config_data(std::string_view name, int cmd,
                                                    const Bytes& config);
    CmdResult<ConfigStatusRsp> write_user_config_end(
        const std::optional<Bytes>& password = std::nullopt, double timeout = 1.0);
    CmdResult<ConfigStatusRsp> write_calibration_config_end(
        const std::optional<Bytes>& password = std::nullopt, double timeout = 1.0);
    CmdResult<ConfigStatusRsp> _write_x_config_end(
        std::string_view name, int cmd, const std::optional<Bytes>& password = std::nullopt,
        double timeout = 1.0);

    /// Packs the record (its errors pass; nothing is sent before packing
    /// succeeds), then start, data chunks and end.
    WriteResult write_user_config(DeviceConfig& config,
                                  const std::optional<Bytes>& old_password = std::nullopt,
                                  const std::optional<Bytes>& new_password = std::nullopt);
    WriteResult write_calibration_config(DeviceConfig& config,
                                         const std::optional<Bytes>& old_password = std::nullopt,
                                         const std::optional<Bytes>& new_password = std::nullopt);
    /// Why the last of these two writes gave Failed: the step that ended it
    /// and the sensor's status name or the answer's wire errors
    /// ("Write_End: Size_Error", "Write_Data: rx: no answer"); empty after
    /// any other result.
    const std::string& write_failure() const { return write_failure_; }

    /// One Eventbuffer exchange: (events or nullopt, remaining, response).
    std::tuple<std::optional<std::vector<StatusEvent>>, int, VornProtocolRsp> _read_status_events(
        std::uint32_t start_time = 0);
    CmdResult<StatusEvents> read_status_events();

    FlagResult trigger(std::optional<int> cmd = std::nullopt);

    // --- Pure decoders (no I/O; also the fuzz entry points) -------------------

    /// The checks of one response frame of bus address `addr` against the
    /// expected sequence number; never throws.
    static FrameCheck check_frame(int addr, int expected_seq, std::span<const std::uint8_t> frame);
    /// The joined Description answer. LayoutError for missing bytes,
    /// TextDecodeError for text that is not UTF-8.
    static Description decode_description(std::span<const std::uint8_t> answer);
    /// The joined class-2 capability answer; errors as decode_description.
    static DeviceClass2 decode_device_class2(std::span<const std::uint8_t> answer);
    /// The data of one Eventbuffer answer (at least 5 bytes): the events and
    /// the remaining count; `now_local_micros` is the local wall-clock time
    /// the answer is dated to, in microseconds since 1970-01-01 00:00:00.
    /// LayoutError for a status or detail field cut short.
    static std::pair<std::vector<StatusEvent>, int> decode_status_events(
        std::span<const std::uint8_t> data, std::int64_t now_local_micros);

    /// How the protocol waits (write-end polls, the measuring delay, retry
    /// pauses). Tests and benchmarks put a recorder or a no-op in; the default
    /// sleeps the calling thread.
    void set_sleep_function(std::function<void(double seconds)> fn);

  protected:
    /// Waits through the sleep function (the bootloader protocol's polls and
    /// pauses go through it too).
    void sleep(double seconds);
    /// As sleep(), ended early by a stop request on `stop`; false when it was
    /// stopped. A sleep function put in by a test is not cut short: the
    /// request is looked at before and after it.
    bool sleep(double seconds, const std::stop_token& stop);

  private:
    int new_seq();
    VornProtocolRsp make_rsp(int status, Bytes data, std::optional<VornErrorMap> error) const;
    /// The retry wrapper; a stop requested on `stop` ends a pause between
    /// tries at once with MeasuringStopped, before the next try sends.
    template <typename F>
    auto retry_call(std::string_view qualname, const RetrySettings& settings, F&& fn,
                    const std::stop_token& stop = {});

    std::shared_ptr<AbstractZezuVerAdapter> adapter_;
    int seq_nb_ = 0;
    int addr_ = 1;
    bool wakeup_ = false;
    bool write_no_length_byte_ = false;
    RetryOpt _retry_opt;
    std::function<void(double)> sleep_fn_;
    // The last request's command and sub-command decide how its answer's
    // data are shown (record bytes of a Read_Data answer stay masked).
    bool mask_answer_ = false;
    std::string write_failure_;
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

}  // namespace vornlib
