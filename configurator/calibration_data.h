// The calibration-data file (".vcal"): one JSON object with the record type's
// identification, the identity of the sensor it was exported from, the
// calibration record in its JSON form and the calibration points of every
// channel that has some.
//
//   {"id": 101,
//    "sensor": {"serial_number": ..., "sw_number": ..., "sw_version": "..."},
//    "config": {"change_date": ..., "reserve": ..., ..., "signature": {...}},
//    "points": {"1": [{"measured": 0.0, "expected": 0.1}, ...], ...}}
//
// Written pretty-printed with two blanks per level, ASCII only, reals in
// their shortest round-trip form (NaN, Infinity, -Infinity as words), no line
// end after the last brace. Reading is all or nothing: the whole document is
// checked and the record rebuilt and packed before anything is handed back.
#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornlib/vornlib/value.h"
#include "vornlib/vornlib/vorndevice/config.h"
#include "vornlib/vornlib/vornlib.h"

namespace vornconfig::calibration_data {

/// What the file tells of the sensor it was exported from.
struct SensorIdentity {
    std::uint32_t serial_number = 0;
    std::optional<int> sw_number;
    std::string sw_version;
};

/// One channel's points in table-row order: (measured, expected).
using Points = std::vector<std::pair<double, double>>;

/// The document. `record` is taken as it is: pack it first (with or without
/// a signer) so its signature is the one to write. `points` by channel
/// number; empty lists are left out.
vornlib::Value make_document(const vornlib::DeviceCalibrationConfig_1& record,
                             const SensorIdentity& sensor, const std::map<int, Points>& points);

/// The file's text of a document.
std::string to_text(const vornlib::Value& document);

/// "id" is not 101.
class WrongIdError : public vornlib::VornLibError {
  public:
    WrongIdError() : vornlib::VornLibError("Calibration data id in unsupported") {}
};
/// "sw_number" of "sensor" is not the attached sensor's.
class WrongSensorTypeError : public vornlib::VornLibError {
  public:
    WrongSensorTypeError() : vornlib::VornLibError("Calibration data is for another sensor type") {}
};
/// Anything else: invalid JSON, a member missing (what() is its name in
/// single quotes) or of the wrong kind, a record that cannot be packed, a
/// point without "measured" or "expected", a channel the sensor lacks, a
/// channel of more points than a points file may bring (csv::kMaxPoints).
class ParseError : public vornlib::VornLibError {
  public:
    using vornlib::VornLibError::VornLibError;
};

struct Imported {
    /// Filled by from_json and packed: its signature_verification gives the
    /// file's signature and the bytes it covers.
    std::shared_ptr<vornlib::DeviceCalibrationConfig_1> record;
    /// The "points" members by their key text ("1"), each point as the two
    /// texts a table cell shows: a real in its shortest form, an integer in
    /// plain digits, a text as it stands.
    std::map<std::string, std::vector<std::pair<QString, QString>>> points;
};

/// Reads a file's text for a sensor with the software number `sw_number`
/// and, when given, `channels` channels (numbered from 1): a file whose
/// "channel_data" holds more channels, or a channel number outside 1 to
/// `channels`, is refused, since its record would carry channels no tab
/// shows. Throws WrongIdError, WrongSensorTypeError or ParseError.
Imported parse(std::string_view text, std::optional<int> sw_number,
               std::optional<int> channels = std::nullopt);

}  // namespace vornconfig::calibration_data
