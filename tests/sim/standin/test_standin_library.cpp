// The configurator's own road to a sensor, end to end through the stand-in:
// the device library's HID adapter and command protocol over the production
// hidapi backend, which calls the real hidapi that the preloaded stand-in
// replaces.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QBuffer>
#include <QByteArray>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include "platform/hid/hidbackend.h"
#include "tests/sim/sim_bootloader.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vornprotocol/stmblprotocol.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

namespace {

// Gives each test a temporary directory of its own with a sensor list in it, and names that file
// in VORNSIM_CONFIG. Tests change the simulated hardware while running by calling write_config()
// again. The variable belongs to the whole process, so two of these tests can't share a process at
// the same time.
class StandInLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vornsim-standin-lib-XXXXXX";
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ / "sensors.json";
        setenv("VORNSIM_CONFIG", file_.c_str(), 1);
        // Two entries, of which the second differs in its product_id. The first test expects the
        // adapter list to hold only sim/hidraw4.
        write_config(R"({"sensors": [
            {"path": "sim/hidraw4", "serial": 654321, "fw_major": 0, "fw_minor": 12,
             "sw_desc": "stand-in", "page_size": 9, "conversion_time_ms": 5,
             "channels": [
               {"short": "T", "name": "Temperature", "unit": "°C", "display": 10, "value": 21.5},
               {"short": "P", "name": "Pressure", "unit": "hPa", "display": 17, "value": 1013.0}
             ]},
            {"path": "sim/other-id", "serial": 1, "product_id": 1}
        ]})");
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        unsetenv("VORNSIM_CONFIG");
    }
    void write_config(const std::string& text) {
        const auto tmp = dir_ / "sensors.json.tmp";
        {
            // The inner block closes and flushes the stream before the rename. Renaming within one
            // directory replaces the old file in one step, so a reader finds either the old list
            // or the new one, never half of it.
            std::ofstream out(tmp, std::ios::trunc);
            out << text;
        }
        std::filesystem::rename(tmp, file_);
    }

    std::filesystem::path dir_;
    std::filesystem::path file_;
};

TEST_F(StandInLibrary, ConfiguratorReadsTheSensorThroughHidapi) {
    const auto list = vornlib::ZezuVerAdapterHid::get_adapter_list(vornhid::hidapiBackend());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, "sim/hidraw4");
    EXPECT_EQ(list[0].serial_number, "654321");
    EXPECT_EQ(list[0].product_string, "Tw4");

    // The adapter is created unopened, and the result of opened() is kept in a variable until the
    // test ends, after the last command.
    auto adapter = std::make_shared<vornlib::ZezuVerAdapterHid>(vornlib::ZezuVerAdapterHid::Params{
        .path = list[0].path, .do_not_open = true, .backend = vornhid::hidapiBackend()});
    vornlib::VornProtocol proto(adapter);
    auto scope = adapter->opened();

    const auto [discover, drsp] = proto.discover(false, true);
    ASSERT_TRUE(discover) << drsp.error_str();
    EXPECT_EQ(discover->serial_nb, 654321u);
    EXPECT_EQ(discover->device_class, 2);

    // Three pages of at most 9 bytes.
    const auto [desc, desc_rsp] = proto.description();
    ASSERT_TRUE(desc) << desc_rsp.error_str();
    // Joined from fw_major 0 and fw_minor 12 of the list.
    EXPECT_EQ(desc->firmware, "0.12");
    EXPECT_EQ(desc->sw_desc, "stand-in");

    const auto [caps, caps_rsp] = proto.capabilities_device_class(2);
    ASSERT_TRUE(caps) << caps_rsp.error_str();
    // The capabilities are a variant. get_if gives null for another alternative, which the
    // assertion then reports before c2 is used.
    const auto* c2 = std::get_if<vornlib::DeviceClass2>(&*caps);
    ASSERT_NE(c2, nullptr);
    ASSERT_EQ(c2->channels.size(), 2u);
    // Channels are looked up by number from 1 in list order, while the values further down are
    // indexed from 0: values[0] belongs to channel 1, the temperature.
    EXPECT_EQ(c2->channels.at(1).name, "Temperature");
    EXPECT_EQ(c2->channels.at(2).unit, "hPa");
    EXPECT_EQ(c2->conversion_time, 5);

    const auto [values, vrsp] = proto.read_current_data(true, 0.05);
    ASSERT_TRUE(values) << vrsp.error_str();
    ASSERT_EQ(values->values.size(), 2u);
    EXPECT_FLOAT_EQ(values->values[0], 21.5);
    EXPECT_FLOAT_EQ(values->values[1], 1013.0);
}

TEST_F(StandInLibrary, UnpluggedSensorIsAnIoErrorOfTheAdapter) {
    auto adapter = std::make_shared<vornlib::ZezuVerAdapterHid>(vornlib::ZezuVerAdapterHid::Params{
        .path = std::string("sim/hidraw4"), .backend = vornhid::hidapiBackend()});
    vornlib::VornProtocol proto(adapter);
    // A successful exchange first, so that the later exceptions can only come from the changed
    // list.
    ASSERT_TRUE(proto.discover().first);

    // Emptying the list plays the part of pulling the plug while the adapter is in use.
    write_config(R"({"sensors": []})");
    EXPECT_TRUE(vornlib::ZezuVerAdapterHid::get_adapter_list(vornhid::hidapiBackend()).empty());
    EXPECT_THROW(proto.discover(), vornlib::IOError);
    // Opening again takes a different route from a command on an open handle, and must fail with
    // the same exception type.
    adapter->close();
    EXPECT_THROW(adapter->open(), vornlib::IOError);
}

// The bootloader with flash timing and an injected status, all from the
// sensor list: the answers of a busy bootloader come later through hidapi.
TEST_F(StandInLibrary, BootloaderTimingAndFaultsFromTheList) {
    // The NotReady entry with value 2 accounts for the two polls expected of Apply at the end, and
    // the BlStatus entry for the exception from Leave.
    write_config(R"({"sensors": [
        {"path": "sim/bl", "serial": 77, "product": "Tw4 Bootloader",
         "bl_erase_time_ms": 150, "bl_verify_time_ms": 250,
         "faults": {"commands": [{"kind": "BlStatus", "cmd": 13, "subcmd": 10, "value": 6},
                                 {"kind": "NotReady", "cmd": 13, "subcmd": 4, "value": 2}]}}
    ]})");
    auto adapter = std::make_shared<vornlib::ZezuVerAdapterHid>(vornlib::ZezuVerAdapterHid::Params{
        .path = std::string("sim/bl"), .backend = vornhid::hidapiBackend()});
    vornlib::StmBlProtocol proto(adapter);
    int polls = 0;
    // Counts the waits of the protocol but still sleeps, since the erase and verify times are
    // measured on the real clock. The counter is captured by reference, so the reset further down
    // takes effect here.
    proto.set_sleep_function([&polls](double s) {
        ++polls;
        std::this_thread::sleep_for(std::chrono::duration<double>(s));
    });
    const auto [d, drsp] = proto.discover(true);
    ASSERT_TRUE(d) << drsp.error_str();
    EXPECT_EQ(d->device_class, 1);

    vornlib::Bytes image(300);
    // The cast wraps at 256: bytes 0 to 255 count up, then byte 256 is 0 again and byte 299 is 43.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
    const vornlib::Bytes desc = vornsim::SimDsc::for_image(image, 0, 12, 263).pack();
    QByteArray qd(reinterpret_cast<const char*>(desc.data()), qsizetype(desc.size()));
    QByteArray qi(reinterpret_cast<const char*>(image.data()), qsizetype(image.size()));
    // QBuffer keeps a pointer to the byte array and doesn't copy it, so qd and qi must outlive the
    // buffers.
    QBuffer bd(&qd), bi(&qi);
    bd.open(QIODevice::ReadOnly);
    bi.open(QIODevice::ReadOnly);
    const auto t0 = std::chrono::steady_clock::now();
    proto.write_desc(bd, qd.size());
    proto.write_image(bi, qi.size());
    // Only a lower bound, 400 ms for erase plus verify, so a slow machine can't fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150 + 250));
    EXPECT_GE(polls, 1);  // End while verifying
    // Start again from zero so that the next count covers Apply alone.
    polls = 0;
    proto.simple_cmd(vornlib::BlCmd::Apply);
    EXPECT_EQ(polls, 2);
    EXPECT_THROW(proto.simple_cmd(vornlib::BlCmd::Leave), vornlib::StmBlErrorBlStatus);
}

}  // namespace
