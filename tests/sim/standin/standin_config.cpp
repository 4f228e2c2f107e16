/*
 * Turns the JSON text of the sensor list into SimEntry values, all or nothing: a problem in any
 * entry throws ConfigError and no partial list is returned. parse_config checks the outer shape
 * and hands each array element to parse_entry, which fills the USB fields, builds the identity
 * string and then runs validate_profile on the result. That last call reads the stored JSON and
 * the product string, so both must be set before it.
 */
#include "tests/sim/standin/standin_config.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "tests/sim/sim_profile.h"
#include "tests/sim/standin/standin_profile.h"

namespace vornsim::standin {
namespace {

using Json = nlohmann::ordered_json;

template <typename T>
T integer(const Json& v, const std::string& where) {
    return json_integer<T>(v, where);
}

std::string text(const Json& v, const std::string& where) {
    if (!v.is_string()) throw ConfigError(where + ": expected a string");
    return v.get<std::string>();
}

SimEntry parse_entry(const Json& j, std::size_t index) {
    const std::string where = "sensors[" + std::to_string(index) + "]";
    if (!j.is_object()) throw ConfigError(where + ": expected an object");
    SimEntry e;
    e.json = j;
    if (!j.contains("serial")) throw ConfigError(where + ": \"serial\" is missing");
    e.serial = integer<std::uint32_t>(j.at("serial"), where + ".serial");
    // The default path comes from the serial, so serial 1234 gives "vornsim/1234". Two entries
    // with the same serial therefore need at least one explicit path, or parse_config rejects the
    // second as a duplicate.
    e.path = j.contains("path") ? text(j.at("path"), where + ".path")
                                : "vornsim/" + std::to_string(e.serial);
    if (j.contains("usb_serial")) e.usb_serial = text(j.at("usb_serial"), where + ".usb_serial");
    if (e.path.empty()) throw ConfigError(where + ".path: must not be empty");
    if (j.contains("product")) {
        e.product = text(j.at("product"), where + ".product");
    } else if (j.contains("device_class")) {
        // Without a product string the device class decides, as for the
        // in-process sensors: class 1 is the sensor in its bootloader.
        SensorProfile p;
        p.device_class = integer<std::uint8_t>(j.at("device_class"), where + ".device_class");
        e.product = usb_product_string(p);
    }
    if (j.contains("manufacturer"))
        e.manufacturer = text(j.at("manufacturer"), where + ".manufacturer");
    if (j.contains("vendor_id"))
        e.vendor_id = integer<std::uint16_t>(j.at("vendor_id"), where + ".vendor_id");
    if (j.contains("product_id"))
        e.product_id = integer<std::uint16_t>(j.at("product_id"), where + ".product_id");
    if (j.contains("release_number"))
        e.release_number =
            integer<std::uint16_t>(j.at("release_number"), where + ".release_number");
    if (j.contains("usage_page"))
        e.usage_page = integer<std::uint16_t>(j.at("usage_page"), where + ".usage_page");
    if (j.contains("usage")) e.usage = integer<std::uint16_t>(j.at("usage"), where + ".usage");
    if (j.contains("interface_number"))
        e.interface_number = integer<int>(j.at("interface_number"), where + ".interface_number");
    // An absent key leaves the field null, which parse_faults reads as no faults.
    if (j.contains("faults")) e.faults = j.at("faults");
    // Erasing works on a copy because e.json must keep the faults. Converting to nlohmann::json
    // sorts the keys at every level, so {"serial":5,"path":"a"} and {"path":"a","serial":5} give
    // the same identity; erasing an absent key does nothing.
    Json rest = j;
    rest.erase("faults");
    // Key order carries no meaning: the sorted form decides.
    e.identity = nlohmann::json(rest).dump();
    // Every other key belongs to the sensor profile; mapping it here rejects a
    // bad profile before the running table is touched.
    validate_profile(e, where);
    return e;
}

}  // namespace

// Case does not matter and the word may stand anywhere in the string. The result selects the base
// profile in parse_profile.
bool SimEntry::is_bootloader() const {
    std::string p = product;
    std::transform(p.begin(), p.end(), p.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return p.find("bootloader") != std::string::npos;
}

// Keys that parse_entry consumes and parse_profile must skip. "device_class" is left out on
// purpose of the lookup: the profile parser reads it too.
const std::set<std::string>& usb_keys() {
    static const std::set<std::string> keys{
        "path",       "serial",         "usb_serial", "product", "manufacturer",     "vendor_id",
        "product_id", "release_number", "usage_page", "usage",   "interface_number", "faults"};
    return keys;
}

std::vector<SimEntry> parse_config(const std::string& text_in) {
    Json root;
    try {
        root = Json::parse(text_in);
    } catch (const Json::exception& ex) {
        throw ConfigError(std::string("not valid JSON: ") + ex.what());
    }
    if (!root.is_object()) throw ConfigError("the top level must be an object");
    for (const auto& [key, value] : root.items()) {
        if (key != "sensors") throw ConfigError("unknown top-level key \"" + key + "\"");
    }
    std::vector<SimEntry> out;
    // A missing list is a valid empty one, whereas "sensors": null fails the array check below.
    if (!root.contains("sensors")) return out;
    const Json& list = root.at("sensors");
    if (!list.is_array()) throw ConfigError("\"sensors\" must be an array");
    // Holds the final paths, defaults included, so an explicit "vornsim/7" also collides with a
    // pathless entry of serial 7.
    std::set<std::string> paths;
    for (std::size_t i = 0; i < list.size(); ++i) {
        SimEntry e = parse_entry(list[i], i);
        if (!paths.insert(e.path).second)
            throw ConfigError("sensors[" + std::to_string(i) + "]: path \"" + e.path +
                              "\" is listed twice");
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace vornsim::standin
