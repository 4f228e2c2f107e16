// USB port text from sysfs, against the fixture tree next to this file.
#include <gtest/gtest.h>

#include <filesystem>

#include "vornlib/vornlib/utils/hid_enumerator.h"

using vornlib::_format_port_linux;

namespace {

const std::filesystem::path kSys =
    std::filesystem::path(__FILE__).parent_path() / "fixtures" / "sys";

}  // namespace

TEST(FormatPort, Linux) {
    struct Row {
        const char* path;
        const char* port;
    };
    const std::vector<Row> rows{
        {"/dev/hidraw3", "1-1.2"},
        {"/dev/hidraw13", "1-1.3"},
        {"/dev/hidraw9", ""},  // no such node in sysfs
        {"hidraw3", "1-1.2"},  // no "/": the whole path is the node name
        {"3-2:1.0", "3-2"},    // libusb bus-port:config.interface
        {"1-1.2:1.0", "1-1.2"},
        {"hidraw1-2:1.0", ""},     // holds "hidraw": never parsed as a libusb path
        {"000a:0010:00", "10-4"},  // bus 10, device 16
        {"0001:0010:00", "1-4"},   // bus 1, device 16: not the 10-* directories
        {"000a:0002:00", "10-1"},
        {"0001:0063:00", ""},   // no devnum file holds 99
        {"000a:0010", "10-4"},  // bus and device only: the interface plays no part
        {"000a:zz:00", ""},     // not hexadecimal
        {"000a", ""},           // no device field
        {"nonsense", ""},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(_format_port_linux(r.path, kSys), r.port) << r.path;
}

TEST(FormatPort, MissingSysfsGivesEmptyText) {
    EXPECT_EQ(_format_port_linux("/dev/hidraw3", kSys / "nowhere"), "");
    EXPECT_EQ(_format_port_linux("000a:0010:00", kSys / "nowhere"), "");
}

TEST(FormatPort, InForceOnThisSystem) {
#if defined(__linux__)
    EXPECT_EQ(vornlib::format_port("/dev/hidraw3", kSys), "1-1.2");
#else
    EXPECT_EQ(vornlib::format_port("/dev/hidraw3", kSys), "");
#endif
}

TEST(HidDeviceHash, IsOrderFreeAndTellsPairsApart) {
    using vornlib::unordered_pair_hash;
    EXPECT_EQ(unordered_pair_hash("/dev/hidraw3", "123"),
              unordered_pair_hash("123", "/dev/hidraw3"));
    EXPECT_NE(unordered_pair_hash("/dev/hidraw3", "123"),
              unordered_pair_hash("/dev/hidraw4", "123"));
    EXPECT_NE(unordered_pair_hash("/dev/hidraw3", "123"),
              unordered_pair_hash("/dev/hidraw3", "124"));
    EXPECT_NE(unordered_pair_hash("a", "a"), unordered_pair_hash("b", "b"));
}
