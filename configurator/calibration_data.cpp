/*
 * Turns a calibration record, the identity of its sensor and the channels' points into a JSON
 * value tree and text, and reads such text back. Writing goes through make_document and then
 * to_text. Reading goes through parse, which narrows down step by step: JSON syntax, record id,
 * sensor type, channel count, the record itself, then the points. The first failed step throws, so
 * a caller gets a complete Imported or none. The functions share no state and leave file access to
 * their callers.
 */
#include "configurator/calibration_data.h"

#include "configurator/csv_points.h"
#include "vornlib/vornlib/json.h"

namespace vornconfig::calibration_data {

namespace {

using vornlib::Value;
using vornlib::ValueKey;
using vornlib::ValueList;
using vornlib::ValueMap;

constexpr long long kIdentification =
    static_cast<long long>(vornlib::DeviceCalibrationConfig_1::kIdentification);

// The explicit std::string makes the key hold its text alternative; channel numbers in
// make_document use the integer one.
ValueKey key(const char* k) {
    return ValueKey(std::string(k));
}

// A member that must be there; its absence is reported by its name in
// single quotes, the way the file's readers have always named it.
const Value& member(const ValueMap& m, const char* name) {
    // The result refers into m, so the map must outlive every use of it.
    const auto it = m.find(key(name));
    if (it == m.end()) throw ParseError(std::string("'") + name + "'");
    return it->second;
}

// Numbers compare as numbers: 101 and 101.0 are the same id.
bool equals_number(const Value& v, long long n) {
    if (v.is_int()) return v.as_int() == n;
    if (v.is_double()) return v.as_double() == static_cast<double>(n);
    // Text and null match no number, so an "id" of "101" in quotes ends in WrongIdError, not
    // ParseError.
    return false;
}

QString cell_text(const Value& v, const std::string& what) {
    if (v.is_double()) return QString::fromStdString(vornlib::format_double(v.as_double()));
    if (v.is_int()) return QString::number(v.as_int());
    // Text is passed on without being parsed as a number; null, lists and objects reach the throw
    // below.
    if (v.is_text()) return QString::fromStdString(v.as_text());
    throw ParseError(what + " is not a number");
}

std::string key_text(const ValueKey& k) {
    if (const auto* s = std::get_if<std::string>(&k)) return *s;
    return std::to_string(std::get<std::int64_t>(k));
}

}  // namespace

Value make_document(const vornlib::DeviceCalibrationConfig_1& record, const SensorIdentity& sensor,
                    const std::map<int, Points>& points) {
    ValueMap ident;
    ident.insert_or_assign(key("serial_number"),
                           Value(static_cast<std::int64_t>(sensor.serial_number)));
    // An unknown software number is written as null, which parse accepts only when its own
    // sw_number is empty too.
    ident.insert_or_assign(key("sw_number"),
                           sensor.sw_number ? Value(*sensor.sw_number) : Value(nullptr));
    ident.insert_or_assign(key("sw_version"), Value(sensor.sw_version));

    ValueMap per_channel;
    for (const auto& [channel, list] : points) {
        // If every list is empty, "points" is still written, as an empty object.
        if (list.empty()) continue;
        ValueList l;
        l.reserve(list.size());
        for (const auto& [measured, expected] : list) {
            ValueMap p;
            p.insert_or_assign(key("measured"), Value(measured));
            p.insert_or_assign(key("expected"), Value(expected));
            l.emplace_back(std::move(p));
        }
        per_channel.insert_or_assign(ValueKey(static_cast<std::int64_t>(channel)),
                                     Value(std::move(l)));
    }

    ValueMap doc;
    doc.insert_or_assign(key("id"), Value(static_cast<long long>(record.identification())));
    doc.insert_or_assign(key("sensor"), Value(std::move(ident)));
    doc.insert_or_assign(key("config"), Value(record.to_json_map()));
    doc.insert_or_assign(key("points"), Value(std::move(per_channel)));
    return Value(std::move(doc));
}

std::string to_text(const Value& document) {
    return vornlib::json_dumps(document, vornlib::JsonSettings{.indent = 2});
}

Imported parse(std::string_view text, std::optional<int> sw_number, std::optional<int> channels) {
    Value js;
    try {
        // JSON errors are rethrown as ParseError, so callers need not know the JSON library's own
        // type.
        js = vornlib::json_loads(text);
    } catch (const vornlib::JsonError& e) {
        throw ParseError(e.what());
    }
    if (!js.is_map()) throw ParseError("the document is not a JSON object");
    const ValueMap& top = js.as_map();

    // Checked before any other member: {"id": 7} gives WrongIdError rather than a complaint about
    // the missing 'sensor'.
    if (!equals_number(member(top, "id"), kIdentification)) throw WrongIdError();

    const Value& sensor = member(top, "sensor");
    if (!sensor.is_map()) throw ParseError("'sensor' is not an object");
    const Value& sw = member(sensor.as_map(), "sw_number");
    // Only the software number decides. Serial number and version are not compared, so a file from
    // one sensor loads into another of the same type.
    const bool same = sw_number ? equals_number(sw, *sw_number) : sw.is_none();
    if (!same) throw WrongSensorTypeError();

    Imported out;
    out.record = std::make_shared<vornlib::DeviceCalibrationConfig_1>();
    const Value& config = member(top, "config");
    // Counted in the file: the record keeps fewer where a channel's number
    // cannot be taken.
    if (channels && config.is_map()) {
        // Looked up with find, not member, because a missing "channel_data" is left for from_json
        // to judge.
        const auto data = config.as_map().find(key("channel_data"));
        if (data != config.as_map().end() && data->second.is_map() &&
            data->second.as_map().size() > static_cast<std::size_t>(*channels))
            throw ParseError("the file holds " + std::to_string(data->second.as_map().size()) +
                             " channels, the sensor has " + std::to_string(*channels));
    }
    try {
        out.record->from_json(config);
    } catch (const std::exception& e) {
        throw ParseError(e.what());
    }
    // The count alone misses a wrong number: with two channels, a single entry numbered 3 passes
    // the size check and is refused here, as 3 > 2.
    if (channels)
        for (const auto& [n, channel] : out.record->channel_data)
            if (n < 1 || n > *channels)
                throw ParseError("the file holds channel " + std::to_string(n) +
                                 ", the sensor has " + std::to_string(*channels) + " channels");

    const auto points = top.find(key("points"));
    // Points are optional: without them, or with null, the record is returned with an empty points
    // map.
    if (points == top.end() || points->second.is_none()) return out;
    if (!points->second.is_map()) throw ParseError("'points' is not an object");
    for (const auto& [k, list] : points->second.as_map()) {
        const std::string channel = key_text(k);
        if (!list.is_list())
            throw ParseError("the points of channel " + channel + " are not a list");
        // A channel's table takes as many points as a points file may bring,
        // and no more: a table of millions of rows would hold the window for
        // seconds. Whatever a table holds is exported and imported back.
        if (list.as_list().size() > csv::kMaxPoints)
            throw ParseError("channel " + channel + " holds more than " +
                             std::to_string(csv::kMaxPoints) + " points");
        std::vector<std::pair<QString, QString>> texts;
        // Rows count from 1 in messages, so the second entry is "point 2 of channel 1".
        int row = 0;
        for (const Value& p : list.as_list()) {
            ++row;
            const std::string where = "point " + std::to_string(row) + " of channel " + channel;
            if (!p.is_map()) throw ParseError(where + " is not an object");
            const ValueMap& pm = p.as_map();
            // Works like member, but its message also says which point lacks the name.
            auto value = [&](const char* name) -> const Value& {
                const auto it = pm.find(key(name));
                if (it == pm.end()) throw ParseError(where + ": '" + name + "'");
                return it->second;
            };
            // Separate statements fix the order: if both members are missing, 'measured' is the
            // one reported.
            QString measured = cell_text(value("measured"), where + ": 'measured'");
            QString expected = cell_text(value("expected"), where + ": 'expected'");
            texts.emplace_back(std::move(measured), std::move(expected));
        }
        // A channel with an empty list still gets an entry here, unlike in make_document.
        out.points[channel] = std::move(texts);
    }
    return out;
}

}  // namespace vornconfig::calibration_data
