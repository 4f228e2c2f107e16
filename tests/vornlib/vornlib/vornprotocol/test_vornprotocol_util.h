// Shared pieces of the protocol tests: a scripted adapter for byte-exact
// frames, a rig with the simulated sensor behind the real HID adapter and
// the simulated backend, a rig over the simulated FT4222 bridge, and a
// capture of the protocol's log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/sim_adapter.h"
#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_ft4222.h"
#include "tests/sim/sim_profile.h"
#include "vornlib/vornlib/log.h"
#include "vornlib/vornlib/vornbusadapter/ft4222.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"
#include "vornlib/vornlib/vornprotocol/vorncrc.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

namespace vtest {

using vornlib::Bytes;

/// A response frame as a sensor sends it (header .. CRC) for bus address `addr`.
inline Bytes rsp_frame(int status, int seq, const Bytes& data = {}, int addr = 1) {
    Bytes f;
    f.reserve(data.size() + 3);
    f.push_back(static_cast<std::uint8_t>(status | (seq << 6) | (data.empty() ? 0 : 0x20)));
    if (!data.empty()) {
        f.push_back(static_cast<std::uint8_t>(data.size()));
        for (auto b : data) f.push_back(b);
    }
    std::uint8_t reg =
        vornlib::VornCrc::update(vornlib::VornCrc::init(), static_cast<std::uint8_t>(addr));
    reg = vornlib::VornCrc::update(reg, std::span<const std::uint8_t>(f));
    f.push_back(vornlib::VornCrc::finalize(reg));
    return f;
}

/// An adapter that answers from a script: either queued frames, or a
/// responder that sees each request frame. Records every call.
class ScriptAdapter final : public vornlib::AbstractZezuVerAdapter {
  public:
    std::deque<Bytes> answers;
    /// Request frame -> answer frame; used when set and no frame is queued.
    std::function<Bytes(const Bytes&)> responder;
    std::vector<Bytes> writes;
    std::vector<std::string> calls;  ///< "write", "read"
    bool split = false;
    int write_result = -2;  ///< -2: the frame length

    void open() override { open_ = true; }
    vornlib::OpenedScope opened() override {
        const bool was = open_;
        open_ = true;
        return vornlib::OpenedScope(*this, !was);
    }
    void close() override { open_ = false; }
    int write(int, std::span<const std::uint8_t> d) override {
        writes.emplace_back(d.begin(), d.end());
        calls.push_back("write");
        return write_result == -2 ? static_cast<int>(d.size()) : write_result;
    }
    Bytes read(int) override {
        calls.push_back("read");
        if (!answers.empty()) {
            Bytes a = answers.front();
            answers.pop_front();
            return a;
        }
        if (responder && !writes.empty()) return responder(writes.back());
        return {};
    }
    Bytes transfer(int slave, std::span<const std::uint8_t> d) override {
        write(slave, d);
        return read(slave);
    }
    bool is_splitted_wr_supported() const override { return split; }
    bool is_open() const override { return open_; }

    /// Data bytes of request `i` (after header and length byte).
    Bytes request_data(std::size_t i) const {
        const Bytes& w = writes.at(i);
        if (w.size() <= 3 || !(w[0] & 0x20)) return {};
        return Bytes(w.begin() + 2, w.end() - 1);
    }
    int request_cmd(std::size_t i) const { return writes.at(i)[0] & 0x1F; }

  private:
    bool open_ = false;
};

/// A responder that answers every request Ok with the given data, echoing
/// the request's sequence number.
inline std::function<Bytes(const Bytes&)> echo(std::function<Bytes(const Bytes& req)> data,
                                               int status = 0) {
    return [data, status](const Bytes& req) {
        return rsp_frame(status, (req[0] >> 6) & 3, data(req));
    };
}

/// The protocol's log lines while it lives (level Debug on the protocol
/// logger, or on the logger named).
class LogCapture {
  public:
    explicit LogCapture(std::string logger = "vornlib.vornlib.vornprotocol.vornprotocol")
        : logger_(std::move(logger)) {
        handler_ = std::make_shared<vornlog::FunctionHandler>([this](const vornlog::Record& r) {
            std::lock_guard lock(mutex_);
            lines_.push_back(vornlog::levelName(r.level) + ":" + r.message);
        });
        auto& l = vornlog::getLogger(logger_);
        l.setLevel(vornlog::Level::Debug);
        l.addHandler(handler_);
    }
    ~LogCapture() {
        auto& l = vornlog::getLogger(logger_);
        l.removeHandler(handler_);
        l.setLevel(vornlog::Level::NotSet);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& part) const {
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines()) s += l + "\n";
        return s;
    }

  private:
    std::string logger_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::shared_ptr<vornlog::FunctionHandler> handler_;
};

/// The simulated sensor behind the real HID adapter and the simulated backend.
struct HidRig {
    std::shared_ptr<vornsim::SimBackend> backend = std::make_shared<vornsim::SimBackend>();
    std::shared_ptr<vornsim::SimSensor> sensor = std::make_shared<vornsim::SimSensor>();
    std::shared_ptr<vornsim::SimCommands> commands;
    std::shared_ptr<vornlib::ZezuVerAdapterHid> adapter;
    std::unique_ptr<vornlib::VornProtocol> proto;
    std::vector<double> sleeps;

    explicit HidRig(vornsim::SensorProfile p = vornsim::default_sensor_profile()) {
        commands = std::make_shared<vornsim::SimCommands>(std::move(p));
        sensor->setCommandHandler(commands);
        const std::string path = backend->attach(sensor);
        backend->setMaxReadWait(std::chrono::milliseconds(30));
        adapter = vornsim::closedHidAdapter(backend, path);
        adapter->open();
        proto = std::make_unique<vornlib::VornProtocol>(adapter);
        // Write-end polls and measuring waits are recorded, not slept.
        proto->set_sleep_function([this](double s) { sleeps.push_back(s); });
    }
};

/// The simulated sensor as I2C slave of the simulated FT4222 bridge, behind
/// the real FT4222 adapter.
struct I2cRig {
    std::shared_ptr<vornsim::SimFt4222Library> lib = std::make_shared<vornsim::SimFt4222Library>();
    std::shared_ptr<vornsim::SimSensor> sensor = std::make_shared<vornsim::SimSensor>(1);
    std::shared_ptr<vornsim::SimCommands> commands;
    std::shared_ptr<vornlib::ZezuVerAdapterFT4222> adapter;
    std::unique_ptr<vornlib::VornProtocol> proto;
    std::vector<double> sleeps;

    explicit I2cRig(vornsim::SensorProfile p = vornsim::default_sensor_profile(),
                    bool wakeup = false) {
        commands = std::make_shared<vornsim::SimCommands>(std::move(p));
        sensor->setCommandHandler(commands);
        auto bridge = lib->addFt4222h(0x1234);
        bridge->attach(sensor);
        // A protocol told to wake its sensor talks to one that sleeps.
        sensor->setWakeupReads(wakeup);
        vornlib::ZezuVerAdapterFT4222::Params params;
        params.description = "FT4222 A";
        params.do_not_open = true;
        params.library = lib;
        adapter = std::make_shared<vornlib::ZezuVerAdapterFT4222>(params);
        adapter->open();
        proto = std::make_unique<vornlib::VornProtocol>(adapter, 1, wakeup);
        proto->set_sleep_function([this](double s) { sleeps.push_back(s); });
    }
};

}  // namespace vtest
