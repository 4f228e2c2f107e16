// Runs against the REAL hidapi headers and library, with the stand-in
// preloaded (CTest sets LD_PRELOAD): what a program linked against hidapi
// sees of the simulated sensors.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "vornlib/vornlib/vornprotocol/crc.h"
#include "vornlib/vornlib/vornprotocol/vorncrc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The configurator's output report: report 1, address, frame with its CRC.
Bytes configurator_report(std::uint8_t header, const Bytes& data = {}) {
    // The leading bytes are the report number and bus address 1. Called with 0x41 and no data, the
    // result is 01 01 41 and one CRC byte.
    Bytes r{0x01, 0x01, header};
    if (!data.empty()) {
        // Bit 0x20 of the header announces a length byte and data, so callers pass only command
        // and sequence number: 0x41 with the data {0x01} goes out as 0x61, 0x01, 0x01. Without
        // data neither the bit nor the length byte is sent.
        r[2] |= 0x20;
        r.push_back(static_cast<std::uint8_t>(data.size()));
        r.insert(r.end(), data.begin(), data.end());
    }
    // The CRC starts at the address, so the report number is skipped. It is computed before
    // push_back runs, while the span still points into valid storage.
    r.push_back(vornlib::VornCrc::calc(std::span<const std::uint8_t>(r.data() + 1, r.size() - 1)));
    return r;
}

// The first argument is taken by value, so the caller's vector stays as it was and the result can
// be assigned back to it.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Python's hashlib as the oracle of the configurator's password hash.
Bytes python_password_hash(const std::string& password, std::uint32_t serial) {
    // The salt is the serial as four little-endian bytes and four zeros: serial 1000 gives e8 03
    // 00 00 00 00 00 00. The password is pasted into a Python literal inside a quoted shell
    // argument, so it must be plain text without quotes, backslashes or shell characters.
    const std::string cmd = "/usr/bin/python3 -c \"import hashlib; print(hashlib.blake2s(b'" +
                            password + "', digest_size=10, salt=(" + std::to_string(serial) +
                            ").to_bytes(4, 'little') + bytes(4)).hexdigest())\"";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[64] = {};
    // The line is read before pclose ends the stream. If Python prints nothing, the function
    // returns an empty vector, which the caller catches by checking for ten bytes.
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    Bytes out;
    // Walks the text in pairs of hex digits. Twenty digits and a newline have length 21, so the
    // loop ends at i = 20 with ten bytes and the newline is never parsed.
    for (std::size_t i = 0; got && i + 1 < std::strlen(buf); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(buf + i, 2), nullptr, 16)));
    return out;
}

// A null pointer gives an empty string. Each wide character is cut to one char, which suits only
// the ASCII text these tests compare.
std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w && *w; ++w) s.push_back(static_cast<char>(*w));
    return s;
}

// A private sensor list for one test; VORNSIM_CONFIG points at it.
class StandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vornsim-standin-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ / "sensors.json";
        // Only the variable is set here. The list file does not exist until a test calls
        // write_config, which MissingFileMeansNoSensors relies on.
        setenv("VORNSIM_CONFIG", file_.c_str(), 1);
    }
    void TearDown() override {
        // A failed ASSERT leaves the test body early, but TearDown still runs, so handles recorded
        // in open_ are closed on that path too.
        for (hid_device* d : open_) hid_close(d);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        unsetenv("VORNSIM_CONFIG");
    }

    // Written to a side file and renamed, as tests that change the list of a
    // running program should do, so no reader sees half a file.
    void write_config(const std::string& text) {
        // The side file lies in the same directory and so on the same file system, which lets the
        // rename replace the old list in one step.
        const auto tmp = dir_ / "sensors.json.tmp";
        {
            // The inner block ends the stream's life, so the text is flushed and the file closed
            // before the rename. Otherwise a reader could find the new list empty or cut short.
            std::ofstream out(tmp, std::ios::trunc);
            out << text;
        }
        std::filesystem::rename(tmp, file_);
    }

    hid_device* open(const std::string& path) {
        hid_device* d = hid_open_path(path.c_str());
        // Only a successful open is recorded. A null result goes back to the caller, since several
        // tests expect the open to fail.
        if (d) open_.push_back(d);
        return d;
    }

    void close(hid_device* d) {
        // The handle leaves the list first, or TearDown would close it a second time.
        std::erase(open_, d);
        hid_close(d);
    }

    // The default ids are those the first two entries of kTwoSensors show, and 0 matches any id.
    // The paths are copied out before the enumeration is freed. No match gives an empty vector.
    std::vector<std::string> enumerate_paths(unsigned short vid = 0x0483,
                                             unsigned short pid = 0xA364) {
        std::vector<std::string> out;
        hid_device_info* head = hid_enumerate(vid, pid);
        for (auto* d = head; d; d = d->next) out.emplace_back(d->path);
        hid_free_enumeration(head);
        return out;
    }

    // One request and its answer; empty when none came within a second.
    Bytes exchange(hid_device* d, const Bytes& report) {
        // hid_write counts the report number too, so success means the full size of the report,
        // for example 3 for 00 01 41.
        if (hid_write(d, report.data(), report.size()) != static_cast<int>(report.size()))
            return {};
        Bytes in(64);
        const int n = hid_read_timeout(d, in.data(), in.size(), 1000);
        // A timeout (0) and a read error (-1) both end as an empty result. Tests that must tell
        // them apart call hid_read_timeout themselves.
        if (n <= 0) return {};
        // The size is kept as received, so a shortened answer can be told from a full one of 64
        // bytes.
        in.resize(static_cast<std::size_t>(n));
        return in;
    }

    std::filesystem::path dir_;
    std::filesystem::path file_;
    // Handles that TearDown closes. One opened by a direct hid_open call must be added by hand.
    std::vector<hid_device*> open_;
};

// The third entry's product id 4660 is 0x1234, so a search for 0483:A364 finds the first two only,
// while a search with wildcards finds all three.
const char* kTwoSensors = R"({"sensors": [
    {"path": "sim/hidraw3", "serial": 123456},
    {"path": "sim/hidraw7", "serial": 2000001, "product": "Tw4 bootloader"},
    {"path": "sim/other", "serial": 9, "product_id": 4660}
]})";

TEST(StandInLoaded, EveryHidapiEntryPointBindsToTheStandIn) {
    // The program is linked against libhidapi-hidraw; with the stand-in
    // preloaded, every symbol must resolve to it, or a call would reach
    // /dev/hidraw.
    const std::vector<std::pair<const char*, void*>> entry_points{
        {"hid_init", reinterpret_cast<void*>(&hid_init)},
        {"hid_exit", reinterpret_cast<void*>(&hid_exit)},
        {"hid_enumerate", reinterpret_cast<void*>(&hid_enumerate)},
        {"hid_free_enumeration", reinterpret_cast<void*>(&hid_free_enumeration)},
        {"hid_open", reinterpret_cast<void*>(&hid_open)},
        {"hid_open_path", reinterpret_cast<void*>(&hid_open_path)},
        {"hid_write", reinterpret_cast<void*>(&hid_write)},
        {"hid_read_timeout", reinterpret_cast<void*>(&hid_read_timeout)},
        {"hid_read", reinterpret_cast<void*>(&hid_read)},
        {"hid_set_nonblocking", reinterpret_cast<void*>(&hid_set_nonblocking)},
        {"hid_send_feature_report", reinterpret_cast<void*>(&hid_send_feature_report)},
        {"hid_get_feature_report", reinterpret_cast<void*>(&hid_get_feature_report)},
        {"hid_get_input_report", reinterpret_cast<void*>(&hid_get_input_report)},
        {"hid_close", reinterpret_cast<void*>(&hid_close)},
        {"hid_get_manufacturer_string", reinterpret_cast<void*>(&hid_get_manufacturer_string)},
        {"hid_get_product_string", reinterpret_cast<void*>(&hid_get_product_string)},
        {"hid_get_serial_number_string", reinterpret_cast<void*>(&hid_get_serial_number_string)},
        {"hid_get_device_info", reinterpret_cast<void*>(&hid_get_device_info)},
        {"hid_get_indexed_string", reinterpret_cast<void*>(&hid_get_indexed_string)},
        {"hid_error", reinterpret_cast<void*>(&hid_error)},
        {"hid_version", reinterpret_cast<void*>(&hid_version)},
        {"hid_version_str", reinterpret_cast<void*>(&hid_version_str)},
    };
    for (const auto& [name, addr] : entry_points) {
        Dl_info info{};
        // dladdr reports failure with 0, and dli_fname would then still be null, so the check has
        // to stop the test before the name is used.
        ASSERT_NE(dladdr(addr, &info), 0) << name;
        EXPECT_NE(std::string(info.dli_fname).find("vornsim-hidapi"), std::string::npos)
            << name << " resolves to " << info.dli_fname
            << " (run with LD_PRELOAD=<libvornsim-hidapi.so>)";
    }
    // The version text from the headers this program was built with must equal the one the
    // preloaded library gives at run time.
    EXPECT_STREQ(hid_version_str(), HID_API_VERSION_STR);
}

TEST_F(StandIn, EnumerateListsTheFileInOrderWithTheUsbIdentity) {
    write_config(kTwoSensors);
    EXPECT_EQ(hid_init(), 0);
    hid_device_info* head = hid_enumerate(0x0483, 0xA364);
    // These two checks are assertions because the lines below follow both pointers. The third node
    // must be missing, as that entry has another product id.
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->next, nullptr);
    EXPECT_STREQ(head->path, "sim/hidraw3");
    EXPECT_EQ(head->vendor_id, 0x0483);
    EXPECT_EQ(head->product_id, 0xA364);
    EXPECT_EQ(narrow(head->serial_number), "123456");
    EXPECT_EQ(narrow(head->product_string), "Tw4");
    EXPECT_FALSE(narrow(head->manufacturer_string).empty());
    EXPECT_EQ(head->bus_type, HID_API_BUS_USB);
    EXPECT_STREQ(head->next->path, "sim/hidraw7");
    EXPECT_EQ(narrow(head->next->serial_number), "2000001");
    EXPECT_EQ(narrow(head->next->product_string), "Tw4 bootloader");
    hid_free_enumeration(head);

    EXPECT_EQ(enumerate_paths(0, 0),
              (std::vector<std::string>{"sim/hidraw3", "sim/hidraw7", "sim/other"}));
    EXPECT_EQ(enumerate_paths(0x0483, 0x1234), (std::vector<std::string>{"sim/other"}));
    // The vendor id still filters when the product id is a wildcard: 0x1234 is a product id in
    // this list, not a vendor id.
    EXPECT_TRUE(enumerate_paths(0x1234, 0).empty());
    // An enumeration without matches returns null, so callers pass null here in normal use and it
    // must be accepted.
    hid_free_enumeration(nullptr);
    EXPECT_EQ(hid_exit(), 0);
}

// One way to write the same request; the name labels a failure in the loop over the forms.
struct ReportForm {
    const char* name;
    Bytes request;
};

TEST_F(StandIn, DiscoverAnswersBothOutputReportForms) {
    write_config(kTwoSensors);
    // Discover with sequence number 1, without data and with the data byte 3;
    // the configurator sends report 1 with the CRC byte, the viewer report 0
    // without it.
    const std::vector<ReportForm> forms{
        {"configurator, no data", {0x01, 0x01, 0x41, 0x67}},
        {"configurator, built", configurator_report(0x41)},
        {"configurator, enable_config", {0x01, 0x01, 0x61, 0x01, 0x03, 0x2F}},
        {"viewer, no data", {0x00, 0x01, 0x41}},
        {"viewer, one data byte", {0x00, 0x01, 0x61, 0x01, 0x03}},
    };
    hid_device* d = open("sim/hidraw3");
    // A failed open leaves no handle to ask, so its error text is read with a null device.
    ASSERT_NE(d, nullptr) << narrow(hid_error(nullptr));
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        const Bytes a = exchange(d, f.request);
        // The frame takes only ten bytes (three of header, six of data, one CRC), but the input
        // report has its full fixed size.
        ASSERT_EQ(a.size(), 64u);
        EXPECT_EQ(a[0], 0x01);  // bus address
        // 0x60 is 0x20 for the data bit and 1 << 6 for the sequence number, which the sensor
        // copies from the request. The low five bits hold the status, here 0.
        EXPECT_EQ(a[1], 0x60);  // status Ok, data bit, sequence number 1
        ASSERT_EQ(a[2], 6);
        // proto_version 2, serial 123456 (0x0001E240) little-endian, class 2
        EXPECT_EQ(Bytes(a.begin() + 3, a.begin() + 9), (Bytes{0x02, 0x40, 0xE2, 0x01, 0x00, 0x02}));
        // The CRC byte closes address, header, length and data.
        EXPECT_EQ(vornlib::VornCrc::update(vornlib::VornCrc::init(),
                                           std::span<const std::uint8_t>(a.data(), 10)),
                  vornlib::VornCrc::Magic);
        // The bytes after the frame are zero padding, so nothing from an earlier answer may show
        // through.
        EXPECT_TRUE(std::all_of(a.begin() + 10, a.end(), [](std::uint8_t b) { return b == 0; }));
    }

    // The bootloader's Discover answer carries device class 1.
    hid_device* bl = open("sim/hidraw7");
    ASSERT_NE(bl, nullptr);
    const Bytes a = exchange(bl, configurator_report(0x41, {0x01}));
    ASSERT_EQ(a.size(), 64u);
    // The data starts at index 3 and the class is its sixth byte, hence index 8. The entry in the
    // list names no device_class key.
    EXPECT_EQ(a[8], 1);
}

TEST_F(StandIn, OpenByIdsAndSerialAndTheDeviceStrings) {
    write_config(kTwoSensors);
    hid_device* d = hid_open(0x0483, 0xA364, L"2000001");
    ASSERT_NE(d, nullptr);
    // Opened past the fixture's helper, so the handle is recorded here for TearDown to close.
    open_.push_back(d);
    wchar_t buf[64];
    ASSERT_EQ(hid_get_serial_number_string(d, buf, 64), 0);
    EXPECT_EQ(narrow(buf), "2000001");
    ASSERT_EQ(hid_get_product_string(d, buf, 64), 0);
    EXPECT_EQ(narrow(buf), "Tw4 bootloader");
    ASSERT_EQ(hid_get_manufacturer_string(d, buf, 64), 0);
    EXPECT_FALSE(narrow(buf).empty());
    // The length counts the terminator, so a buffer of 3 holds two characters: "Tw4 bootloader"
    // becomes "Tw". A cut string still counts as success.
    ASSERT_EQ(hid_get_product_string(d, buf, 3), 0);  // cut to the buffer
    EXPECT_EQ(narrow(buf), "Tw");
    // hidapi keeps ownership of this structure with the open device, so it must not be passed to
    // hid_free_enumeration.
    hid_device_info* info = hid_get_device_info(d);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->path, "sim/hidraw7");
    // Indexed strings and feature reports must fail with -1, and the second failure must leave an
    // error text on the handle.
    EXPECT_EQ(hid_get_indexed_string(d, 1, buf, 64), -1);
    EXPECT_EQ(hid_send_feature_report(d, reinterpret_cast<const unsigned char*>("\0"), 1), -1);
    EXPECT_NE(narrow(hid_error(d)), "Success");

    // Without a serial the first match in file order is opened, which is the entry with serial
    // 123456.
    hid_device* first = hid_open(0x0483, 0xA364, nullptr);
    ASSERT_NE(first, nullptr);
    open_.push_back(first);
    ASSERT_EQ(hid_get_serial_number_string(first, buf, 64), 0);
    EXPECT_EQ(narrow(buf), "123456");

    EXPECT_EQ(hid_open(0x0483, 0xA364, L"555"), nullptr);
    EXPECT_EQ(open("sim/nothing"), nullptr);
    EXPECT_NE(narrow(hid_error(nullptr)).find("sim/nothing"), std::string::npos);
}

// "usb_serial" gives the USB string apart from the bus serial: a second
// sensor can show the first one's port and string.
TEST_F(StandIn, UsbSerialStringApartFromTheBusSerial) {
    write_config(
        R"({"sensors": [{"path": "sim/hidraw3", "serial": 654321, "usb_serial": "123456"}]})");
    hid_device_info* head = hid_enumerate(0x0483, 0xA364);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(narrow(head->serial_number), "123456");
    hid_free_enumeration(head);
    hid_device* d = hid_open(0x0483, 0xA364, L"123456");
    ASSERT_NE(d, nullptr);
    open_.push_back(d);
    wchar_t buf[64];
    ASSERT_EQ(hid_get_serial_number_string(d, buf, 64), 0);
    EXPECT_EQ(narrow(buf), "123456");
    // The bus serial must not work as a USB string. Matching uses only what enumeration shows,
    // here 123456.
    EXPECT_EQ(hid_open(0x0483, 0xA364, L"654321"), nullptr);
}

TEST_F(StandIn, ReadsWithoutAnAnswerTimeOutOrReturnAtOnce) {
    write_config(kTwoSensors);
    hid_device* d = open("sim/hidraw3");
    ASSERT_NE(d, nullptr);
    unsigned char buf[64];
    // Timeout 0 polls and 20 waits briefly. Both return 0, because having no report yet is not an
    // error; -1 is kept for a failed device.
    EXPECT_EQ(hid_read_timeout(d, buf, sizeof buf, 0), 0);
    EXPECT_EQ(hid_read_timeout(d, buf, sizeof buf, 20), 0);
    // hid_read blocks by default, so without this switch the next line would wait forever, as no
    // request is outstanding.
    ASSERT_EQ(hid_set_nonblocking(d, 1), 0);
    EXPECT_EQ(hid_read(d, buf, sizeof buf), 0);

    // A short buffer gets the start of the report.
    const unsigned char discover[] = {0x00, 0x01, 0x41};
    ASSERT_EQ(hid_write(d, discover, sizeof discover), 3);
    EXPECT_EQ(hid_read_timeout(d, buf, 8, 1000), 8);
    EXPECT_EQ(buf[1], 0x60);

    // An empty or oversized report never reaches the sensor.
    EXPECT_EQ(hid_write(d, discover, 0), -1);
    // A 64-byte report with its report number makes 65 bytes, so 66 is one byte too many.
    std::vector<unsigned char> big(66, 0);
    EXPECT_EQ(hid_write(d, big.data(), big.size()), -1);
    EXPECT_NE(narrow(hid_error(d)), "Success");
}

TEST_F(StandIn, SensorRemovedWhileOpenFailsReadsAndWrites) {
    write_config(kTwoSensors);
    hid_device* d = open("sim/hidraw3");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(exchange(d, {0x00, 0x01, 0x41}).size(), 64u);

    // A read already waiting ends with -1 once the sensor leaves the file.
    int waiting_result = 0;
    std::thread reader([&] {
        unsigned char buf[64];
        waiting_result = hid_read_timeout(d, buf, sizeof buf, 5000);
    });
    // Gives the reader time to enter its wait, so the removal meets a read in progress. The 5000
    // ms limit is far longer, so a removal that goes unnoticed shows up as 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_config(R"({"sensors": [{"path": "sim/hidraw7", "serial": 2000001}]})");
    reader.join();
    EXPECT_EQ(waiting_result, -1);

    unsigned char buf[64];
    EXPECT_EQ(hid_read_timeout(d, buf, sizeof buf, 1000), -1);
    EXPECT_NE(narrow(hid_error(d)).find("disconnected"), std::string::npos) << narrow(hid_error(d));
    const unsigned char discover[] = {0x00, 0x01, 0x41};
    EXPECT_EQ(hid_write(d, discover, sizeof discover), -1);
    EXPECT_NE(narrow(hid_error(d)).find("disconnected"), std::string::npos);
    // Strings read from the closed device stay what they were.
    wchar_t s[32];
    EXPECT_EQ(hid_get_serial_number_string(d, s, 32), 0);
    EXPECT_EQ(narrow(s), "123456");

    EXPECT_EQ(enumerate_paths(), (std::vector<std::string>{"sim/hidraw7"}));
    EXPECT_EQ(open("sim/hidraw3"), nullptr);

    // Plugged in again: a new device; the old handle stays dead.
    write_config(kTwoSensors);
    hid_device* again = open("sim/hidraw3");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(exchange(again, {0x00, 0x01, 0x41}).size(), 64u);
    // The entry is the same again, path and serial included, yet the old handle must not come back
    // to life. A program has to open the path anew.
    EXPECT_EQ(hid_write(d, discover, sizeof discover), -1);
}

TEST_F(StandIn, SensorAddedWhileRunningLeavesTheOthersAttached) {
    write_config(R"({"sensors": [{"path": "sim/a", "serial": 11}]})");
    hid_device* a = open("sim/a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(exchange(a, {0x00, 0x01, 0x41}).size(), 64u);

    write_config(
        R"({"sensors": [{"path": "sim/a", "serial": 11}, {"path": "sim/b", "serial": 22}]})");
    EXPECT_EQ(enumerate_paths(), (std::vector<std::string>{"sim/a", "sim/b"}));
    hid_device* b = open("sim/b");
    ASSERT_NE(b, nullptr);
    Bytes ans = exchange(b, {0x00, 0x01, 0x41});
    ASSERT_EQ(ans.size(), 64u);
    // Index 4 is the lowest byte of the little-endian serial, after the protocol version at index
    // 3. Serials below 256 can therefore be checked with one byte.
    EXPECT_EQ(ans[4], 22);
    // The handle opened before the change is still the same device.
    ans = exchange(a, {0x00, 0x01, 0x81});
    ASSERT_EQ(ans.size(), 64u);
    EXPECT_EQ(ans[4], 11);
}

TEST_F(StandIn, SameEntryWithItsKeysReorderedStaysAttached) {
    write_config(R"({"sensors": [{"path": "sim/a", "serial": 11, "sw_nb": 3,
        "faults": {"frame": [{"kind": "NoAnswer"}], "round": 1}}]})");
    hid_device* a = open("sim/a");
    ASSERT_NE(a, nullptr);
    // The fault costs the full one-second timeout of exchange. Once used up it must not return,
    // which is what makes a second application of the same faults visible below.
    EXPECT_TRUE(exchange(a, {0x00, 0x01, 0x41}).empty());  // the fault used up
    write_config(R"({"sensors": [{"faults": {"round": 1, "frame": [{"kind": "NoAnswer"}]},
        "sw_nb": 3, "serial": 11, "path": "sim/a"}]})");
    ASSERT_EQ(enumerate_paths().size(), 1u);
    // Neither replugged (the handle would be dead) nor its faults applied
    // again (there would be no answer).
    EXPECT_EQ(exchange(a, {0x00, 0x01, 0x41}).size(), 64u);
}

TEST_F(StandIn, ChangedEntryIsReplugged) {
    write_config(R"({"sensors": [{"path": "sim/a", "serial": 11}]})");
    hid_device* a = open("sim/a");
    ASSERT_NE(a, nullptr);
    write_config(R"({"sensors": [{"path": "sim/a", "serial": 12}]})");
    // The path is still listed, so a path comparison alone would miss the change. The new serial
    // makes it another device.
    ASSERT_EQ(enumerate_paths(), (std::vector<std::string>{"sim/a"}));
    unsigned char buf[64];
    // Timeout 0 is enough: a dead handle fails at once with -1, where a live one without an answer
    // would give 0.
    EXPECT_EQ(hid_read_timeout(a, buf, sizeof buf, 0), -1);
    hid_device* again = open("sim/a");
    ASSERT_NE(again, nullptr);
    const Bytes ans = exchange(again, {0x00, 0x01, 0x41});
    ASSERT_EQ(ans.size(), 64u);
    EXPECT_EQ(ans[4], 12);
}

TEST_F(StandIn, BrokenFileKeepsTheSensorsAsTheyWere) {
    write_config(kTwoSensors);
    hid_device* d = open("sim/hidraw3");
    ASSERT_NE(d, nullptr);
    // The rename delivers this file whole, but its JSON text stops in the middle of a key. The
    // last good list must stay in force, with open handles still working.
    write_config(R"({"sensors": [{"path": "sim/hidraw3", "ser)");
    EXPECT_EQ(enumerate_paths().size(), 2u);
    EXPECT_EQ(exchange(d, {0x00, 0x01, 0x41}).size(), 64u);
}

TEST_F(StandIn, MissingFileMeansNoSensors) {
    EXPECT_TRUE(enumerate_paths(0, 0).empty());
    // An absent list gives no devices and also leaves an error text, so a program can tell it from
    // a list that is empty.
    EXPECT_NE(narrow(hid_error(nullptr)), "Success");
    unsetenv("VORNSIM_CONFIG");
    EXPECT_TRUE(enumerate_paths(0, 0).empty());
}

TEST_F(StandIn, BadSensorListsAttachNothing) {
    // Each text has one defect. Some sit at a limit: 4294967296 is 2^32, one more than 32 bits can
    // hold, and "0a 1" has three hex digits.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"not JSON", "sensors: none"},
        {"top level is a list", R"([{"serial": 1}])"},
        {"unknown top-level key", R"({"sensor": []})"},
        {"serial missing", R"({"sensors": [{"path": "sim/a"}]})"},
        {"serial too big", R"({"sensors": [{"path": "sim/a", "serial": 4294967296}]})"},
        {"serial as text", R"({"sensors": [{"path": "sim/a", "serial": "11"}]})"},
        {"unknown key", R"({"sensors": [{"path": "sim/a", "serial": 1, "seriel": 2}]})"},
        {"unknown profile key", R"({"sensors": [{"serial": 1, "fw_mayor": 2}]})"},
        {"page size 0", R"({"sensors": [{"serial": 1, "page_size": 0}]})"},
        {"odd hex", R"({"sensors": [{"serial": 1, "user_config": "0a 1"}]})"},
        {"channel key", R"({"sensors": [{"serial": 1, "channels": [{"unti": "%"}]}]})"},
        {"fault kind", R"({"sensors": [{"serial": 1, "faults": {"frame": [{"kind": "Bad"}]}}]})"},
        {"command fault key",
         R"({"sensors": [{"serial": 1, "faults": {"commands": [{"kind": "Status", "cnd": 1}]}}]})"},
        {"short password hash", R"({"sensors": [{"serial": 1, "password_hash": "0102"}]})"},
        {"same path twice",
         R"({"sensors": [{"path": "sim/a", "serial": 1}, {"path": "sim/a", "serial": 2}]})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // A fresh file per case, so each starts from no sensors.
        write_config(R"({"sensors": []})");
        // Confirms that the empty list has been taken in. A rejected file keeps the sensors as
        // they were, so sensors left from before would spoil the next check.
        EXPECT_TRUE(enumerate_paths(0, 0).empty());
        write_config(text);
        EXPECT_TRUE(enumerate_paths(0, 0).empty());
    }
    // The default path is derived from the serial, the default product
    // string from the device class.
    write_config(R"({"sensors": [{"serial": 77}, {"serial": 78, "device_class": 1}]})");
    hid_device_info* head = hid_enumerate(0x0483, 0xA364);
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->next, nullptr);
    // The second entry differs from the first in class 1 and gets the other product string, though
    // neither entry has a "product" key.
    EXPECT_STREQ(head->path, "vornsim/77");
    EXPECT_EQ(narrow(head->product_string), "Tw4");
    EXPECT_EQ(narrow(head->next->product_string), "Tw4 bootloader");
    hid_free_enumeration(head);
}

TEST_F(StandIn, ProfileKeysShapeTheAnswers) {
    write_config(R"({"sensors": [
        {"path": "sim/a", "serial": 305419896, "proto_version": 3, "device_class": 7,
         "address": 5}]})");
    hid_device* d = open("sim/a");
    ASSERT_NE(d, nullptr);
    // Another bus address is not this sensor's: no answer.
    const unsigned char to_1[] = {0x00, 0x01, 0x41};
    // The write itself succeeds and returns 3. A wrong bus address shows only in the missing
    // answer, as on a real bus.
    ASSERT_EQ(hid_write(d, to_1, sizeof to_1), 3);
    unsigned char buf[64];
    EXPECT_EQ(hid_read_timeout(d, buf, sizeof buf, 50), 0);
    const Bytes a = exchange(d, {0x00, 0x05, 0x41});
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a[0], 5);
    // The serial 305419896 is 0x12345678, sent lowest byte first as 78 56 34 12, between protocol
    // version 3 and class 7.
    EXPECT_EQ(Bytes(a.begin() + 3, a.begin() + 9), (Bytes{0x03, 0x78, 0x56, 0x34, 0x12, 0x07}));
}

TEST_F(StandIn, FaultsApplyToTheRunningSensorWithoutReplugging) {
    // The "frame" faults form a queue and each request uses up one entry: the first gets no
    // answer, the second an answer cut to 2 bytes, the third a normal one.
    const std::string with_faults = R"({"sensors": [{"path": "sim/a", "serial": 1,
        "faults": {"frame": [{"kind": "NoAnswer"}, {"kind": "Short", "keep": 2}]}}]})";
    write_config(with_faults);
    hid_device* d = open("sim/a");
    ASSERT_NE(d, nullptr);
    const Bytes discover{0x00, 0x01, 0x41};
    EXPECT_TRUE(exchange(d, discover).empty());    // NoAnswer
    EXPECT_EQ(exchange(d, discover).size(), 2u);   // Short
    EXPECT_EQ(exchange(d, discover).size(), 64u);  // queue used up

    // A changed "faults" object replaces the queue of the sensor that runs.
    write_config(R"({"sensors": [{"path": "sim/a", "serial": 1,
        "faults": {"frame": [{"kind": "BadCrc"}]}}]})");
    ASSERT_EQ(enumerate_paths().size(), 1u);  // the change is seen at the latest here
    Bytes a = exchange(d, discover);
    ASSERT_EQ(a.size(), 64u);
    // A bad CRC leaves the length at 64, so only the CRC run over the ten frame bytes reveals the
    // fault.
    EXPECT_NE(vornlib::VornCrc::update(vornlib::VornCrc::init(),
                                       std::span<const std::uint8_t>(a.data(), 10)),
              vornlib::VornCrc::Magic);
    EXPECT_EQ(exchange(d, discover).size(), 64u);

    // The same faults once more: a new "round" makes the change visible.
    write_config(R"({"sensors": [{"path": "sim/a", "serial": 1,
        "faults": {"round": 2, "frame": [{"kind": "BadCrc"}]}}]})");
    ASSERT_EQ(enumerate_paths().size(), 1u);
    a = exchange(d, discover);
    ASSERT_EQ(a.size(), 64u);
    EXPECT_NE(vornlib::VornCrc::update(vornlib::VornCrc::init(),
                                       std::span<const std::uint8_t>(a.data(), 10)),
              vornlib::VornCrc::Magic);
}

TEST_F(StandIn, EnumerationExchangesAndFileChangesFromSeveralThreads) {
    // The configurator enumerates on a worker thread while its GUI thread
    // talks to a sensor; the test meanwhile plugs a second sensor in and out.
    const std::string with_b =
        R"({"sensors": [{"path": "sim/a", "serial": 11}, {"path": "sim/b", "serial": 22}]})";
    const std::string without_b = R"({"sensors": [{"path": "sim/a", "serial": 11}]})";
    write_config(with_b);
    hid_device* a = open("sim/a");
    ASSERT_NE(a, nullptr);
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        // Every round frees the list it got. The result may hold one or two sensors depending on
        // the file at that moment, so it is not checked here.
        while (!done) {
            hid_device_info* head = hid_enumerate(0x0483, 0xA364);
            hid_free_enumeration(head);
            ++polls;
        }
    });
    // Successes are counted instead of asserted in the loop: a fatal assertion would return while
    // the poller is still joinable, and destroying such a thread ends the process.
    int good = 0;
    for (int i = 0; i < 300; ++i) {
        // The list changes every 15 rounds, 20 times in all: round 0 takes sim/b away, round 15
        // brings it back, and so on. Only this thread writes, so the shared side file name causes
        // no clash.
        if (i % 15 == 0) write_config((i / 15) % 2 ? with_b : without_b);
        // The sequence number runs through 0 to 3 in the top two bits, so i = 3 gives 0xC1. The
        // answer must carry the same number, which exposes an answer that belongs to an earlier
        // request.
        const Bytes ans = exchange(a, {0x00, 0x01, static_cast<std::uint8_t>(0x01 | (i & 3) << 6)});
        if (ans.size() == 64 && ans[4] == 11 && ans[1] >> 6 == (i & 3)) ++good;
    }
    // The flag has to be set before join, as the poller's loop ends on nothing else.
    done = true;
    poller.join();
    EXPECT_EQ(good, 300);
    EXPECT_GT(polls.load(), 0);
}

TEST_F(StandIn, TraceFileShowsWhatTheProgramDid) {
    const auto log = dir_ / "trace.jsonl";
    // Set before the first hidapi call of this test, so that the attach event is in the log too.
    setenv("VORNSIM_LOG", log.c_str(), 1);
    write_config(R"({"sensors": [{"path": "sim/a", "serial": 11}]})");
    hid_device* a = open("sim/a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(exchange(a, {0x00, 0x01, 0x41}).size(), 64u);
    // Closing through the helper puts the close event before the later changes and keeps TearDown
    // from closing the handle again.
    close(a);
    // Changed faults are applied to the running sensor, which the trace tells.
    write_config(R"({"sensors": [{"path": "sim/a", "serial": 11,
                                  "faults": {"frame": [{"kind": "NoAnswer"}]}}]})");
    EXPECT_EQ(enumerate_paths(), std::vector<std::string>{"sim/a"});
    write_config(R"({"sensors": []})");
    EXPECT_TRUE(enumerate_paths().empty());
    unsetenv("VORNSIM_LOG");

    std::ifstream in(log);
    std::vector<std::string> events;
    std::string line, write_report, answer_report;
    while (std::getline(in, line)) {
        // The log holds one JSON object per line, so each line is parsed by itself.
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j.at("path"), "sim/a");
        EXPECT_EQ(j.at("pid"), static_cast<long>(getpid()));
        events.push_back(j.at("event"));
        if (j.at("event") == "write") write_report = j.at("report");
        if (j.at("event") == "answer") answer_report = j.at("report");
    }
    EXPECT_EQ(events, (std::vector<std::string>{"attach", "open", "write", "answer", "close",
                                                "faults", "remove"}));
    EXPECT_EQ(write_report, "00 01 41");
    // Nine bytes as two digits with single spaces take 9 * 3 - 1 = 26 characters. The serial 11
    // shows as 0b 00 00 00.
    EXPECT_EQ(answer_report.substr(0, 26), "01 60 06 02 0b 00 00 00 02");
    // The whole padded report is logged: 64 pairs of digits and 63 spaces make 191 characters.
    EXPECT_EQ(answer_report.size(), 64u * 3 - 1);
}

TEST_F(StandIn, TheReadmeExampleIsAWorkingSensorList) {
    // The example in tests/sim/README.md is the first json block after the
    // format's heading; it must stay a list the stand-in takes.
    std::ifstream in(VORNSIM_README);
    ASSERT_TRUE(in) << VORNSIM_README;
    std::string line, block;
    bool heading = false, inside = false;
    while (std::getline(in, line)) {
        // rfind with position 0 tests only whether the line begins with the heading. The flags
        // make the order matter: heading, opening fence, then lines up to the closing fence.
        if (line.rfind("### The sensor list format", 0) == 0)
            heading = true;
        else if (heading && !inside && line == "```json")
            inside = true;
        else if (inside && line == "```")
            break;
        else if (inside)
            block += line + "\n";
    }
    // Catches a renamed heading or a missing block, which would otherwise appear as a puzzling
    // empty sensor list.
    ASSERT_FALSE(block.empty());
    write_config(block);
    EXPECT_EQ(enumerate_paths(), (std::vector<std::string>{"sim/hidraw0", "sim/hidraw1"}));
    hid_device* d = open("sim/hidraw0");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(exchange(d, {0x00, 0x01, 0x41}).empty());  // the example's NoAnswer fault
    EXPECT_EQ(exchange(d, {0x00, 0x01, 0x41}).size(), 64u);
}

// The answer data of a configurator-form exchange (empty on any failure).
class Configurator {
  public:
    explicit Configurator(hid_device* d) : d_(d) {}
    Bytes request(std::uint8_t cmd, const Bytes& data = {}) {
        // The number is stepped before use and wraps in two bits, so requests carry 1, 2, 3, 0 and
        // then 1 again.
        seq_ = (seq_ + 1) & 3;
        // The command must fit in the low five bits. Command 4 as the first request gives 0x44,
        // and configurator_report turns it into 0x64 when there is data.
        const Bytes report = configurator_report(static_cast<std::uint8_t>(cmd | seq_ << 6), data);
        if (hid_write(d_, report.data(), report.size()) != static_cast<int>(report.size()))
            return {};
        Bytes in(64);
        // Anything but a full report counts as failure and leaves status_ at its previous value.
        if (hid_read_timeout(d_, in.data(), in.size(), 1000) != 64) return {};
        // The status is stored before the data bit is checked, so an answer that carries only an
        // error status can still be read through status().
        status_ = in[1] & 0x1F;
        if (!(in[1] & 0x20)) return {};
        // The length byte at index 2 bounds the slice, which drops the CRC and the padding.
        return Bytes(in.begin() + 3, in.begin() + 3 + in[2]);
    }
    std::uint8_t status() const { return status_; }

  private:
    hid_device* d_;
    std::uint8_t seq_ = 0;
    // The value before the first full answer. It cannot be mistaken for a real status, since those
    // are masked to five bits.
    std::uint8_t status_ = 0xFF;
};

TEST_F(StandIn, PagedDescriptionComesFromTheProfile) {
    write_config(R"({"sensors": [{"path": "sim/a", "serial": 5, "page_size": 7,
        "fw_major": 1, "fw_minor": 2, "sw_desc": "from the file", "bootloader": null,
        "uid": null}]})");
    hid_device* d = open("sim/a");
    ASSERT_NE(d, nullptr);
    Configurator c(d);
    Bytes joined;
    std::uint16_t off = 0;
    // The limit only stops an endless loop if the remaining count never runs out. The 26 bytes
    // here need four pages of 7, 7, 7 and 5.
    for (int page = 0; page < 20; ++page) {
        const Bytes a = c.request(
            4, {0x00, static_cast<std::uint8_t>(off), static_cast<std::uint8_t>(off >> 8)});
        ASSERT_GE(a.size(), 2u);
        // The first two bytes give, low byte first, what is left from this offset on, this page
        // included: 26, 19, 12, then 5. The last page is the one that covers that count.
        const std::size_t remaining = a[0] | a[1] << 8;
        joined.insert(joined.end(), a.begin() + 2, a.end());
        // The two count bytes are not part of the description, so the offset moves on by the
        // page's data alone.
        off = static_cast<std::uint16_t>(off + a.size() - 2);
        if (a.size() - 2 >= remaining) break;
        EXPECT_EQ(a.size() - 2, 7u);
    }
    // A block of 13 bytes holds the numbers and is followed by the 13 characters of the text. With
    // "bootloader" and "uid" null, nothing more may follow.
    ASSERT_EQ(joined.size(), 13u + 13u);
    EXPECT_EQ(joined[1] | joined[2] << 8, 2);  // minor
    EXPECT_EQ(joined[3] | joined[4] << 8, 1);  // major
    EXPECT_EQ(std::string(joined.begin() + 13, joined.end()), "from the file");
}

TEST_F(StandIn, StoredRecordsAndPasswordLiveAsLongAsTheEntry) {
    const std::string one = R"({"sensors": [{"path": "sim/a", "serial": 1000,
        "password": "secret"}]})";
    write_config(one);
    hid_device* d = open("sim/a");
    ASSERT_NE(d, nullptr);
    Configurator c(d);
    constexpr std::uint8_t kUserConfig = 17, kOk = 1, kPasswordError = 5;

    const Bytes hash = python_password_hash("secret", 1000);
    ASSERT_EQ(hash.size(), 10u);
    // Ten zero bytes stand for a wrong hash. at(0) throws on an empty answer, so a lost exchange
    // fails the test instead of reading past the end.
    EXPECT_EQ(c.request(kUserConfig, cat({4}, Bytes(10, 0))).at(0), kPasswordError);
    EXPECT_EQ(c.request(kUserConfig, cat({4}, hash)).at(0), kOk);
    ASSERT_EQ(c.request(kUserConfig, {6}).at(0), kOk);

    // Write a 6-byte record (ident 2, two bytes, CRC-16 trailer), ending the
    // protection (Write_End without a new hash).
    Bytes record{0x02, 0x00, 0xAB, 0xCD};
    // The trailer is computed over the first four bytes and makes the record 6 bytes long, the
    // length announced in the next request as 06 00.
    record = cat(record, vornlib::Crc16::calcb(record));
    EXPECT_EQ(c.request(kUserConfig, cat({1, 0x02, 0x00, 0x06, 0x00}, hash)).at(0), kOk);
    EXPECT_EQ(c.request(kUserConfig, cat({2, 0x00, 0x00}, record)).at(0), kOk);
    EXPECT_EQ(c.request(kUserConfig, {3}).at(0), kOk);

    // Another sensor comes and goes: this one keeps what it stored.
    write_config(R"({"sensors": [{"path": "sim/a", "serial": 1000, "password": "secret"},
        {"path": "sim/b", "serial": 2000}]})");
    // The enumeration ensures that the list with sim/b is really taken in. Without it the file
    // could go from one list back to the same one unnoticed.
    ASSERT_EQ(enumerate_paths().size(), 2u);
    write_config(one);
    ASSERT_EQ(enumerate_paths().size(), 1u);
    // The request carries no hash and is still answered, because the write ended the protection.
    // The answer gives the status, then ident 2 and length 6 of the stored record.
    EXPECT_EQ(c.request(kUserConfig, {4}), (Bytes{kOk, 0x02, 0x00, 0x06, 0x00}));
    EXPECT_EQ(c.request(kUserConfig, {5, 0x00, 0x00}), cat({kOk}, record));
    EXPECT_EQ(c.request(kUserConfig, {6}).at(0), kOk);

    // Unplugged and plugged in again, it starts from its profile.
    write_config(R"({"sensors": []})");
    // The removal must be seen before the entry returns. If only the restored list were read,
    // nothing would have changed and the sensor would keep its record.
    ASSERT_TRUE(enumerate_paths().empty());
    write_config(one);
    hid_device* again = open("sim/a");
    ASSERT_NE(again, nullptr);
    Configurator c2(again);
    // The same request without a hash is refused again: the password from the entry is back in
    // force and the earlier write is gone.
    EXPECT_EQ(c2.request(kUserConfig, {4}).at(0), kPasswordError);
}

TEST_F(StandIn, CommandFaultsComeFromTheFile) {
    write_config(R"({"sensors": [{"path": "sim/a", "serial": 1, "faults": {"commands": [
        {"kind": "Status", "cmd": 1, "value": 14}]}}]})");
    hid_device* d = open("sim/a");
    ASSERT_NE(d, nullptr);
    Configurator c(d);
    // The injected status comes in an answer without the data bit, so the data is empty while
    // status() reports 14. That tells it from a lost answer, which would leave 0xFF.
    EXPECT_TRUE(c.request(1).empty());
    EXPECT_EQ(c.status(), 14);
    // The fault counts for one request. The next one gets the normal six data bytes and status 0.
    EXPECT_EQ(c.request(1).size(), 6u);
    EXPECT_EQ(c.status(), 0);
}

}  // namespace
