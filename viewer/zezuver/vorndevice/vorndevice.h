// The viewer's record of one identified sensor: serial number, name, channel
// count, description and capability record, and the bus client it was read
// through. Made once by the device handler, never changed afterwards, so any
// task may read it without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "viewer/zezuver/records.h"
#include "viewer/zezuver/zezuver.h"

namespace vornviewer::vorndevice {

using zezuver::Bytes;

/// Formats a 32-bit float with one of the viewer's printf-style value formats:
///   "%0.<d>f": fixed, correctly rounded to d decimals (21.456, "%0.2f" -> "21.46");
///   "%0.<d>e": one digit, point, d decimals, e, sign, at least two exponent
///              digits (1234.56, "%0.3e" -> "1.235e+03");
///   "%g" (and anything else): the shortest digits that read back as the same
///              float32, in exponent form when the decimal exponent is below -4
///              or at least 6 (3.1415927 -> "3.1415927", 1234567 -> "1.234567e+06",
///              0.00001 -> "1e-05").
/// Not-a-number prints "NaN", infinities "+Inf" and "-Inf".
std::string formatValue(const std::string& fmt, float v);

class VornDevice {
  public:
    /// Identifies the sensor on `fb` (Discover, Description, Capabilities);
    /// none when any of them gives none or the class is not 2. Logs the record
    /// at info level. An identification that lost an answer (no answer, a
    /// wrong sequence number) is made again, kIdentifyPause apart, at most
    /// kIdentifyAttempts times in all; then one error line names the device
    /// path and what failed. Ends early (none) when the bus disconnects.
    static std::shared_ptr<const VornDevice> CreateVornDevice(std::shared_ptr<zezuver::Zezuver> fb);
    static constexpr int kIdentifyAttempts = 4;  ///< the first and three more
    static constexpr std::chrono::seconds kIdentifyPause{1};

    std::uint32_t Serial = 0;  ///< bit 31 cleared
    std::uint8_t CapClass = 0;
    std::string Name;
    std::uint8_t NbChannels = 0;
    zezuver::Description Description;

    /// "v%d.%d (%s)": SwMajor, SwMinor, SwDesc.
    std::string SwVersString() const;
    /// The 4 hash bytes; none when the hash answer was too short.
    std::optional<Bytes> CapClassHash() const;
    /// Channel data by 0-based key; empty text without a class-2 record or key.
    std::string ChName(std::uint8_t ch) const;
    std::string ChUnit(std::uint8_t ch) const;
    std::string ChFmt(std::uint8_t ch) const;
    /// The value as text with the channel's format ("%g" for a key the record
    /// does not hold); empty text without a capability record.
    std::string FmtChValue(std::uint8_t ch, float v) const;
    std::chrono::milliseconds ConversionTime() const;
    std::chrono::milliseconds PauseTime() const;
    /// The device path of the bus client's transport.
    std::string Address() const;
    /// The capability record's JSON; empty when there is none or it cannot be encoded.
    Bytes CapabilitiesAsJson() const;
    /// {"Serial":..,"CapClass":..,"Name":"..","NbChannels":..,"Description":{...}}
    /// (the MQTT device message); none when it cannot be encoded.
    std::optional<std::string> MarshalJSON() const;
    void writeJson(json::Writer& w) const;

    const std::optional<zezuver::CapabilitiesClass>& cap() const { return cap_; }
    const std::shared_ptr<zezuver::Zezuver>& fb() const { return fb_; }

    /// For tests and decoders: a record from already decoded parts.
    VornDevice(std::shared_ptr<zezuver::Zezuver> fb, std::optional<zezuver::CapabilitiesClass> cap)
        : cap_(std::move(cap)), fb_(std::move(fb)) {}

  private:
    /// One identification: the record, or none; when none because an answer
    /// was lost, `lost` names the command and the error ("Description: rx timeout").
    static std::shared_ptr<VornDevice> identifyOnce(const std::shared_ptr<zezuver::Zezuver>& fb,
                                                    std::string& lost);
    std::optional<zezuver::CapabilitiesClass> cap_;
    std::shared_ptr<zezuver::Zezuver> fb_;
};

/// One buffered sample of the fast mode.
struct FastModeValue {
    std::chrono::system_clock::time_point Time{};
    std::vector<float> Value;
};

/// Streams buffered samples (ReadNewData) of one device. The viewer never
/// starts it; kept for completeness of the device record.
class FastMode {
  public:
    explicit FastMode(std::shared_ptr<const VornDevice> d) : d_(std::move(d)) {}
    ~FastMode() { Stop(); }
    void Start();
    /// Ends the loop within one read or pause.
    void Stop();
    /// Takes the next sample, waiting at most `timeout`.
    std::optional<FastModeValue> Next(std::chrono::milliseconds timeout);

    /// Time of a sample: the record's time minus ((recordTs - sampleTs) mod
    /// 65536) x 31.25 us.
    static std::chrono::system_clock::time_point sampleTime(std::chrono::system_clock::time_point t,
                                                            std::uint32_t recordTs,
                                                            std::uint16_t sampleTs);

  private:
    void loop();
    std::shared_ptr<const VornDevice> d_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<FastModeValue> ch_;  // room for 10
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace vornviewer::vorndevice
