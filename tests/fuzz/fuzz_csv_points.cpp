// Random point files: the whole road from a file's bytes to its text pairs
// gives pairs or a csv::Error (never another exception, a crash or a hang),
// and the pieces under it (detection on the sample, the reader, the number
// test) hold the same on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "configurator/csv_points.h"

namespace csv = vornconfig::csv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        (void)csv::read_points(bytes);
    } catch (const csv::Error&) {
    }

    std::u32string text;
    try {
        text = csv::decode_text(bytes);
    } catch (const csv::Error&) {
        return 0;
    }
    const std::u32string_view sample = std::u32string_view(text).substr(0, csv::kSampleLength);
    csv::Dialect dialect;
    try {
        dialect = csv::sniff(sample);
        (void)csv::has_header(sample);
    } catch (const csv::Error&) {
        // No delimiter found: the reader still takes the default dialect.
    }
    try {
        for (const csv::Record& r : csv::read(text, dialect)) {
            if (r.line < 1) __builtin_trap();
            for (const std::u32string& f : r.fields) (void)csv::is_number(f);
        }
    } catch (const csv::Error&) {
    }
    return 0;
}
