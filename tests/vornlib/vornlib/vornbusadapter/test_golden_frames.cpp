// Golden vectors: every worked frame of the frame checksum, the request
// encoder's layout and the USB HID adapter's report handling, in one table.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tests/sim/sim_backend.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vornprotocol/vorncrc.h"

using namespace vornlib;

namespace {

// Checks fixed input and output bytes for the CRC, the request layout and the HID adapter. A
// single table holds the rows, and each row's kind selects the branch of the one test that
// interprets its fields. The HID rows share one adapter and one simulated sensor, so a write row
// clears the sensor's request log first, and a read row injects the report that it then reads
// back.
enum class Kind {
    Crc,        ///< in: data; out: the one CRC byte of calc(data)
    CrcUpdate,  ///< in: data; out: the register after update from init, before finalize
    Request,    ///< addr, in: request frame without CRC; out: the whole frame as sent
    HidWrite,   ///< addr, in: request frame; out: the output report handed to the HID library
    HidRead,    ///< in: input report (zero-padded to 64 bytes); out: the adapter's frame
};

// The meaning of in and out depends on the kind. The address counts only for the Request and
// HidWrite rows; the others set it to 0 and do not use it.
struct Golden {
    const char* what;
    Kind kind;
    std::uint8_t addr;
    Bytes in;
    Bytes out;
    bool passes_decoder_crc_for_addr1 = true;  // HidRead rows: residue test with bus address 1
};

// Copies the characters without the terminating zero, which would otherwise enter the CRC.
Bytes ascii(const char* s) {
    return Bytes(s, s + std::char_traits<char>::length(s));
}

const std::vector<Golden>& table() {
    // The first two rows show the last step of the CRC: the register 0x20 with all bits inverted
    // is 0xDF. In the HID read rows the first report byte is left out of the frame but still
    // enters its CRC. For the report 01 20 02 11 22 99, the length 02 ends the data after 22, so
    // 99 is dropped and the CRC F1 is appended.
    static const std::vector<Golden> rows{
        {"check value of 123456789", Kind::Crc, 0, ascii("123456789"), {0xDF}},
        {"register after 123456789", Kind::CrcUpdate, 0, ascii("123456789"), {0x20}},
        {"empty sequence", Kind::Crc, 0, {}, {0x00}},
        {"single value 0", Kind::Crc, 0, {0x00}, {0xBD}},
        {"parts 01 02, 3, 04 05",
         Kind::Crc,
         0,
         {1, 2, 3, 4, 5},
         {VornCrc::calc(Bytes{1, 2, 3, 4, 5})}},
        {"first Discover, no data, address 1", Kind::Request, 1, {0x41}, {0x41, 0x67}},
        {"first Discover, data 03, address 1",
         Kind::Request,
         1,
         {0x61, 0x01, 0x03},
         {0x61, 0x01, 0x03, 0x2F}},
        {"second request, Capabilities with 01",
         Kind::Request,
         1,
         {0xA5, 0x01, 0x01},
         {0xA5, 0x01, 0x01, 0x75}},
        {"Discover for address 2",
         Kind::Request,
         2,
         {0x41},
         {0x41, VornCrc::finalize(
                    VornCrc::update(VornCrc::init(), std::uint8_t{2}, std::uint8_t{0x41}))}},
        {"write to slave 1",
         Kind::HidWrite,
         1,
         {0x61, 0x01, 0x03, 0x2F},
         {0x01, 0x01, 0x61, 0x01, 0x03, 0x2F}},
        {"write Discover to slave 1", Kind::HidWrite, 1, {0x41, 0x67}, {0x01, 0x01, 0x41, 0x67}},
        {"report without data", Kind::HidRead, 0, {0x01, 0x00, 0xC1}, {0x00, 0xC1, 0xB2}},
        {"report with two data bytes",
         Kind::HidRead,
         0,
         {0x01, 0x20, 0x02, 0x11, 0x22, 0x99},
         {0x20, 0x02, 0x11, 0x22, 0xF1}},
        {"report without data from address 2",
         Kind::HidRead,
         0,
         {0x02, 0x00, 0xC1},
         {0x00, 0xC1, VornCrc::calc(Bytes{0x02, 0x00, 0xC1})},
         false},
        {"report with data from address 2",
         Kind::HidRead,
         0,
         {0x02, 0x20, 0x02, 0x11, 0x22, 0x99},
         {0x20, 0x02, 0x11, 0x22, VornCrc::calc(Bytes{0x02, 0x20, 0x02, 0x11, 0x22})},
         false},
    };
    return rows;
}

// Expects a frame that includes its CRC byte. The result equals Magic when that CRC was formed
// with the same address.
std::uint8_t residue(std::uint8_t addr, const Bytes& frame) {
    return VornCrc::update(VornCrc::init(), addr, frame);
}

}  // namespace

TEST(GoldenFrames, EveryRow) {
    auto backend = std::make_shared<vornsim::SimBackend>();
    auto sensor = std::make_shared<vornsim::SimSensor>(1);
    sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
        [](const vornsim::Request&) -> std::optional<vornsim::Answer> { return std::nullopt; }));
    const std::string path = backend->attach(sensor);
    ZezuVerAdapterHid adapter({.path = path, .backend = backend});

    for (const auto& g : table()) {
        SCOPED_TRACE(g.what);
        switch (g.kind) {
            case Kind::Crc:
                EXPECT_EQ(VornCrc::calcb(g.in), g.out);
                break;
            case Kind::CrcUpdate:
                EXPECT_EQ(VornCrc::update(VornCrc::init(), g.in), g.out.at(0));
                break;
            case Kind::Request: {
                Bytes frame = g.in;
                // The address goes into the CRC first but is not put into the frame: for address
                // 1, 0x41 becomes 0x41 0x67.
                frame.push_back(VornCrc::finalize(VornCrc::update(VornCrc::init(), g.addr, g.in)));
                EXPECT_EQ(frame, g.out);
                EXPECT_EQ(residue(g.addr, g.out), VornCrc::Magic);
                break;
            }
            case Kind::HidWrite: {
                sensor->clearRequests();
                // The count returned is that of the frame, not of the longer report: 4 for 61 01
                // 03 2F, whose report has 6 bytes.
                EXPECT_EQ(adapter.write(g.addr, g.in), static_cast<int>(g.in.size()));
                auto reqs = sensor->requests();
                ASSERT_EQ(reqs.size(), 1u);
                // The report is put together again from the address and the raw bytes that the
                // sensor received, behind a fixed 0x01.
                Bytes report{0x01, reqs[0].addr};
                report.insert(report.end(), reqs[0].raw.begin(), reqs[0].raw.end());
                EXPECT_EQ(report, g.out);
                break;
            }
            case Kind::HidRead: {
                Bytes report = g.in;
                report.resize(64, 0);
                ASSERT_TRUE(backend->injectInputReport(path, report));
                // The read asks for address 1 even when the report came from address 2. The
                // adapter returns such a frame without an error, and only the residue shows the
                // mismatch.
                Bytes frame = adapter.read(1);
                EXPECT_EQ(frame, g.out);
                // Comparing with the flag tests both directions: rows marked false must fail the
                // CRC check for address 1.
                EXPECT_EQ(residue(1, frame) == VornCrc::Magic, g.passes_decoder_crc_for_addr1);
                break;
            }
        }
    }
}
