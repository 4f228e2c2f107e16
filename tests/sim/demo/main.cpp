// A short run of the device library against one simulated sensor: raw
// request frames through the USB HID adapter and the answers as they come
// back, checked the way the response decoder checks them.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_commands.h"
#include "vornlib/vornlib/formatter.h"
#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vornprotocol/abstractvornprotocol.h"
#include "vornlib/vornlib/vornprotocol/vorncrc.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

namespace {

using vornlib::Bytes;
using vornlib::VornCrc;
using vornlib::ZezuVerCmd;
using vornlib::ZezuVerStatus;

constexpr int kAddr = 1;

// Puts a space before each byte but the first: {0x21, 0x0a} gives "21 0a".
std::string hex(const Bytes& b) {
    std::string out;
    for (auto x : b) out += fmt::format("{}{:02x}", out.empty() ? "" : " ", x);
    return out.empty() ? "(none)" : out;
}

// Request frame: header (cmd | data bit | seq << 6), [length, data], CRC over address and frame.
Bytes frame(int cmd, int seq, const Bytes& data) {
    // The sequence number has only the top two bits, so seq must be 0 to 3: 3 << 6 is 0xC0, while
    // 4 << 6 would be cut off by the cast. cmd must stay below 0x20 to leave the data bit alone.
    Bytes f{static_cast<std::uint8_t>(cmd | (seq << 6) | (data.empty() ? 0 : 0x20))};
    if (!data.empty()) {
        // The length is one byte, so data may hold at most 255 bytes.
        f.push_back(static_cast<std::uint8_t>(data.size()));
        f.insert(f.end(), data.begin(), data.end());
    }
    // The address goes into the CRC but not into the frame; the adapter gets it separately in
    // write.
    f.push_back(
        VornCrc::finalize(VornCrc::update(VornCrc::init(), static_cast<std::uint8_t>(kAddr), f)));
    return f;
}

// Sends one request and prints the reply field by field. A wrong sequence number or CRC is only
// reported as "error", so the run goes on to the next case.
void exchange(vornlib::ZezuVerAdapterHid& adapter, const char* title, int cmd, int seq,
              const Bytes& data = {}) {
    Bytes req = frame(cmd, seq, data);
    fmt::print("\n{}\n  >>> {} ({}), seq {}: {}\n", title, cmd,
               vornlib::AbstractVornProtocol::cmd_str(cmd), seq, hex(req));
    int n = adapter.write(kAddr, req);
    Bytes rsp = adapter.read(kAddr);
    fmt::print("  write count {}, <<< {}\n", n, hex(rsp));
    // Must come before the header is taken apart, since rsp[0] does not exist in an empty reply.
    if (rsp.empty()) {
        fmt::print("  no answer\n");
        return;
    }
    // The reply header is laid out like the request's: 0x41 gives status 1 (low five bits) and
    // sequence number 1 (top two bits).
    int status = rsp[0] & 0x1F;
    int rseq = rsp[0] >> 6;
    Bytes payload;
    // Drops header and length in front and the CRC at the end: the nine-byte Discover reply leaves
    // six data bytes. A reply of two bytes or fewer carries no data.
    if (rsp.size() > 2) payload.assign(rsp.begin() + 2, rsp.end() - 1);
    // Running the CRC over the reply with its own CRC byte leaves the fixed value Magic when both
    // agree. The expected address goes in first, so an answer made for another address shows up
    // here as a CRC error.
    std::uint8_t reg = VornCrc::update(VornCrc::init(), static_cast<std::uint8_t>(kAddr), rsp);
    fmt::print("  status {} ({}), seq {} ({}), data {} :: crc {}\n", status,
               vornlib::AbstractVornProtocol::status_str(status), rseq,
               rseq == seq ? "ok" : "error", hex(payload), reg == VornCrc::Magic ? "ok" : "error");
}

}  // namespace

int main() {
    try {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep printed lines and log lines in order
        vornlog::basicConfig(vornlog::Level::Info);
        auto backend = std::make_shared<vornsim::SimBackend>();
        // A handle takes this limit over when it is opened, so it has to be set before the adapter
        // opens. It keeps the case without an answer short.
        backend->setMaxReadWait(std::chrono::milliseconds(50));
        auto sensor = std::make_shared<vornsim::SimSensor>(kAddr);
        // A tiny command set: Discover answers protocol 2, serial 123456, device class 2.
        sensor->setCommandHandler(std::make_shared<vornsim::FunctionHandler>(
            [](const vornsim::Request& r) -> std::optional<vornsim::Answer> {
                // The serial number is four bytes, lowest first: 40 E2 01 00 is 0x0001E240 =
                // 123456.
                if (r.cmd == ZezuVerCmd::Discover)
                    return vornsim::Answer{
                        ZezuVerStatus::Ok, {0x02, 0x40, 0xE2, 0x01, 0x00, 0x02}, {}, {}};
                // Any command but Discover ends here, which is what the Version exchange below
                // shows.
                return vornsim::Answer{ZezuVerStatus::Cmd_Error, {}, {}, {}};
            }));
        std::string path = backend->attach(sensor, "123456");
        fmt::print("simulated sensor attached at {}\n", path);
        for (const auto& d : vornlib::ZezuVerAdapterHid::get_adapter_list(backend))
            fmt::print("  enumerated: {} {:04x}:{:04x} serial {} product '{}'\n", d.path,
                       d.vendor_id, d.product_id, d.serial_number, d.product_string);

        vornlib::ZezuVerAdapterHid adapter({.path = path, .do_not_open = true, .backend = backend});
        {
            // The adapter was made closed; this object holds it open until the block ends, and the
            // line printed after the block shows the result.
            auto scope = adapter.opened();
            exchange(adapter, "Discover", ZezuVerCmd::Discover, 1);
            exchange(adapter, "Version (not in this command set)", ZezuVerCmd::Version, 2);
            // Faults are queued before the exchange they are meant for, because the sensor already
            // makes its answer during the write.
            sensor->queueFault(vornsim::FaultKind::WrongSeq);
            exchange(adapter, "Discover, answer with a wrong sequence number", ZezuVerCmd::Discover,
                     3);
            sensor->queueFault(vornsim::FaultKind::WrongAddr);
            // Sequence numbers wrap after 3, so this exchange uses 0.
            exchange(adapter, "Discover, answer from another address", ZezuVerCmd::Discover, 0);
            sensor->queueFault(vornsim::FaultKind::NoAnswer);
            exchange(adapter, "Discover, no answer", ZezuVerCmd::Discover, 1);
        }
        fmt::print("\nadapter open after the scope: {}\n", adapter.is_open() ? "yes" : "no");

        // The command protocol against a sensor with the whole command set.
        auto full = std::make_shared<vornsim::SimSensor>(kAddr);
        full->setCommandHandler(std::make_shared<vornsim::SimCommands>());
        // Both sensors share address and serial number, but attach gives each a fresh path
        // (sim/hidraw0, then sim/hidraw1), and the adapter picks its device by path.
        auto full_adapter =
            std::make_shared<vornlib::ZezuVerAdapterHid>(vornlib::ZezuVerAdapterHid::Params{
                .path = backend->attach(full, "123456"), .do_not_open = true, .backend = backend});
        vornlib::VornProtocol protocol(full_adapter);
        {
            auto scope = full_adapter->opened();
            // Generic because each command returns its own result type; they share the pair form,
            // with an optional-like value first and the error second.
            auto show = [](const char* title, const auto& result) {
                if (result.first)
                    fmt::print("\n{}\n{}\n", title, vornlib::pretty(result.first->to_value()));
                else
                    fmt::print("\n{} failed: {}\n", title, result.second.error_str());
            };
            show("Discover", protocol.discover(false, true));
            show("Description", protocol.description());
            show("Capabilities hash", protocol.capabilities_hash());
            auto caps = protocol.capabilities_device_class(2);
            if (caps.first)
                fmt::print(
                    "\nCapabilities Device Class\n{}\n",
                    vornlib::pretty(std::get<vornlib::DeviceClass2>(*caps.first).to_value()));
        }
        return 0;
    } catch (const std::exception& e) {
        // Exceptions from the set-up and from the commands end up here and turn into exit code 1.
        std::fprintf(stderr, "vorn-simdemo: %s\n", e.what());
        return 1;
    }
}
