// Fuzz target: the DeviceUserConfig_2 decoder.
#include "tests/fuzz/record_decoder_fuzz.h"

// Supplies the record type and its argument-free pack to fuzzRecord, which does the round-trip
// checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzrec::fuzzRecord<vornlib::DeviceUserConfig_2>(
        data, size, [](vornlib::DeviceUserConfig_2& r) { return r.pack(); });
}
