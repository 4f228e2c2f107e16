// Fuzz target: the DeviceUserConfig_1 decoder.
#include "tests/fuzz/record_decoder_fuzz.h"

// Feeds the input to fuzzRecord, whose lambda packs this record type without any arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzrec::fuzzRecord<vornlib::DeviceUserConfig_1>(
        data, size, [](vornlib::DeviceUserConfig_1& r) { return r.pack(); });
}
