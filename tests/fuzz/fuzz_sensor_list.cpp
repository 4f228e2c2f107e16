// Downloaded sensor lists, random and the built-in one with byte edits: the
// text read as the main window reads it (a nesting depth of at most 64), its
// "models" merged into the built-in list, then the lookups the windows make
// for a sensor (the model by software number, its name, the newest
// compatible firmware). Nothing but a handled exception, and the merge keeps
// only models and variants that serve them.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <span>
#include <stdexcept>
#include <string>

#include "configurator/helper.h"
#include "configurator/vorn_sensors.h"
#include "tests/fuzz/edits.h"

// The fuzz program's own site: no server is ever asked.
namespace vornconfig {
const char* const VORN_SENSORS_SERVER = "https://fuzz.invalid";
const char* const VORN_SENSORS_REMOTE_FILE =
    "https://fuzz.invalid/transfer/vorn-sensors/vorn-sensors.json";
const char* const VORN_SENSORS_CA_PEM = "";
}  // namespace vornconfig

using vornconfig::SensorTree;

namespace {

// What the firmware offer reads of a model, as the dialogs read it.
void offer(const SensorTree& models, long long sw, std::int64_t print_nb) {
    const SensorTree* model = vornconfig::getNode(models, "*.firmware.number", SensorTree(sw));
    if (!model) return;
    try {
        (void)model->value("name", std::string());
        for (const char* current : {"0", "0.11", "99.99.99"}) {
            const SensorTree* v =
                vornconfig::findNewVersion(model->at("firmware").at("variants"), current, print_nb);
            if (v) (void)v->at("version").get<std::string>();
        }
    } catch (const std::exception&) {
        // A found node that is no model: the windows show the text.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Odd first byte: the built-in list as the server would send it, with
    // the rest of the input as byte edits; even: the rest as the text.
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    std::string text;
    if (data[0] & 1) {
        static const std::string builtin = vornconfig::vorn_sensors().dump(1);
        text = builtin;
        fuzzedit::apply(text, in);
    } else {
        text = fuzzedit::text(in);
    }
    SensorTree doc;
    try {
        doc = vornconfig::parse_sensor_list(text);
    } catch (const std::exception&) {
        return 0;
    }
    if (!doc.is_object() || !doc.contains("models")) return 0;
    SensorTree models = vornconfig::vorn_sensors().at("models");
    (void)vornconfig::merge_models(models, doc.at("models"));

    // Every model kept serves the lookups: a name, an integer firmware
    // number and only variants with a version, print numbers and an address.
    std::set<long long> numbers;
    std::set<std::int64_t> prints{0};
    for (const auto& [key, model] : models.items()) {
        const SensorTree& fw = model.at("firmware");
        (void)model.at("name").get_ref<const std::string&>();
        numbers.insert(fw.at("number").get<long long>());
        for (const SensorTree& v : fw.at("variants")) {
            (void)vornconfig::compareVersion(v.at("version").get_ref<const std::string&>(), "0");
            (void)v.at("url").get_ref<const std::string&>();
            for (const SensorTree& p : v.at("compatible_print_numbers"))
                prints.insert(p.get<std::int64_t>());
        }
    }
    // A few of each: every lookup walks the whole list.
    int looked = 0;
    for (const long long sw : numbers)
        for (const std::int64_t p : prints)
            if (looked++ < 64) offer(models, sw, p);
    return 0;
}
