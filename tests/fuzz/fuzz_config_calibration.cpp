// Fuzz target: the DeviceCalibrationConfig_1 decoder (packed without a signature generator).
#include "tests/fuzz/record_decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzrec::fuzzRecord<vornlib::DeviceCalibrationConfig_1>(
        data, size, [](vornlib::DeviceCalibrationConfig_1& r) { return r.pack(nullptr); });
}
