// Answer records of the viewer's sensor commands, the byte reader with its
// compact-dictionary walker, and the JSON forms of the capability and
// description records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "viewer/json.h"

namespace vornviewer::zezuver {

/// Device classes of the Discover answer.
enum VornDeviceClass : std::uint8_t { Bootloader_1 = 1, Sensor_1 = 2, Hub_1 = 3 };

struct Discover {
    std::uint8_t Version = 0;
    std::uint32_t Serial = 0;
    std::uint8_t Class = 0;
};

/// Value of dictionary key 1, filed under "Bootloader".
struct DescriptionBootloader {
    std::uint16_t SwNumber = 0;
    std::uint16_t SwMinor = 0;
    std::uint16_t SwMajor = 0;
    std::string Desc;
};

struct Description {
    std::uint16_t SwMinor = 0;
    std::uint16_t SwMajor = 0;
    std::uint16_t PrintNumber = 0;
    std::uint16_t SwNumber = 0;
    std::uint8_t HwConfig = 0;
    std::uint16_t ProdData = 0;
    std::string SwDesc;
    /// Only "Bootloader" is ever filed.
    std::map<std::string, DescriptionBootloader> Dict;

    /// {"SwMinor":..,"SwMajor":..,"PrintNumber":..,"SwNumber":..,"HwConfig":..,
    ///  "ProdData":..,"SwDesc":"..","Dict":{"Bootloader":{"SwNumber":..,
    ///  "SwMinor":..,"SwMajor":..,"Desc":".."}}}
    void writeJson(json::Writer& w) const;
};

struct DisplayAccuracy {
    std::uint8_t Digits = 0;  ///< bits 0-2
    std::uint8_t Mode = 0;    ///< bits 3-4
    std::string Fmt;          ///< "%0.<d>f" (mode 1), "%0.<d>e" (mode 2), else "%g"

    static DisplayAccuracy fromByte(std::uint8_t b);
};

struct CapabilitiesClass2Channel {
    std::string Short;
    std::string Name;
    std::string Unit;
    DisplayAccuracy DispAccuracy;
};

struct CapabilitiesClass2 {
    std::uint8_t Version = 0;
    std::uint8_t Extension = 0;
    std::uint8_t NumberOfChannels = 0;
    std::uint16_t LeadTime = 0;        ///< ms
    std::uint16_t ConversionTime = 0;  ///< ms
    std::uint16_t PauseTime = 0;       ///< ms
    float IdleCurrent = 0;
    float CycleCurrentWarm = 0;
    float CycleCurrentCold = 0;
    std::string Name;
    /// Keyed 0 .. NumberOfChannels - 1.
    std::map<std::uint8_t, CapabilitiesClass2Channel> Channels;

    void writeJson(json::Writer& w) const;
};

struct CapabilitiesClass {
    /// First 4 data bytes of the hash answer; none when it had fewer.
    std::optional<std::vector<std::uint8_t>> Hash;
    std::uint8_t Class = 0;
    /// The class-2 record (the only kind the viewer makes).
    std::optional<CapabilitiesClass2> Value;
    std::uint8_t ExtClass = 0;  ///< never set; ExtValue is always null

    const CapabilitiesClass2* GetCapabilitiesClass2() const { return Value ? &*Value : nullptr; }
    /// {"hash":"AQIDBA==" or null,"class":2,"value":{...},"ext_class":0,"ext_value":null};
    /// none when a float is not finite.
    std::optional<std::string> MarshalJSON() const;
    void writeJson(json::Writer& w) const;
};

struct ReadCurrentData {
    std::uint8_t Counter = 0;  ///< low 4 bits of byte 0
    std::uint8_t Flags = 0;    ///< high 4 bits of byte 0
    std::vector<float> Value;

    /// "0011 (ConversionActive|WarningError)", "0000".
    std::string FlagsStr() const;
};

struct NewDataSample {
    std::uint16_t Ts = 0;
    std::vector<float> Value;
};

struct ReadNewData {
    std::chrono::system_clock::time_point Time{};  ///< write time of the request
    std::uint32_t Ts = 0;
    std::vector<NewDataSample> Data;
};

/// Byte reader over one answer's data.
class Reader {
  public:
    explicit Reader(std::vector<std::uint8_t> data) : data_(std::move(data)) {}

    std::optional<std::uint8_t> ReadUint8();
    /// Little-endian. A field cut short is end of data (none): missing bytes
    /// are never filled with zeros.
    std::optional<std::uint16_t> ReadUint16();
    std::optional<std::uint32_t> ReadUint32();
    std::optional<float> ReadFloat32();
    /// Length byte L, then L bytes. None when fewer than L bytes remain (an
    /// empty text at the very end of the data is complete).
    std::optional<std::string> ReadPString();

    using DictHandler = std::function<void(Reader&)>;
    /// Walks compact-dictionary entries to the end of the data, calling the
    /// handler of each entry's key with the reader on its first value byte.
    void CompactDictParser(const std::map<std::uint8_t, DictHandler>& handlers);

    std::size_t pos() const { return pos_; }
    void setPos(std::size_t p) { pos_ = p; }
    std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }

  private:
    std::optional<std::uint32_t> readLE(int width);
    std::vector<std::uint8_t> data_;
    std::size_t pos_ = 0;
};

inline Reader NewReader(std::vector<std::uint8_t> data) {
    return Reader(std::move(data));
}

/// Decoders of the answers' data (the commands use them; exposed for tests).
std::optional<Discover> decodeDiscover(const std::vector<std::uint8_t>& data);
std::optional<Description> decodeDescription(const std::vector<std::uint8_t>& data);
std::optional<CapabilitiesClass2> decodeCapabilitiesClass2(const std::vector<std::uint8_t>& data);
std::optional<ReadCurrentData> decodeReadCurrentData(const std::vector<std::uint8_t>& data);
std::optional<ReadNewData> decodeReadNewData(const std::vector<std::uint8_t>& data,
                                             std::uint8_t channels);

}  // namespace vornviewer::zezuver
