// A transport for the bus-client tests: answers each request through a
// function and records what was sent.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "viewer/zezuver/zezuver.h"

namespace viewertest {

using vornviewer::zezuver::Bytes;
using vornviewer::zezuver::Result;
using vornviewer::zezuver::VornRxPkg;
using vornviewer::zezuver::VornTxPkg;

class FakeBus final : public vornviewer::zezuver::Bus {
  public:
    using Answer = std::function<Result<VornRxPkg>(const VornTxPkg&)>;
    explicit FakeBus(Answer a) : answer_(std::move(a)) {}

    void Close() override {
        if (!open_) return;
        open_ = false;
        if (onClose_) onClose_();
    }
    bool IsOpen() override { return open_; }
    void OnClose(std::function<void()> cb) override { onClose_ = std::move(cb); }
    void Open() override {}
    std::string Path() const override { return "fake/0"; }
    Result<VornRxPkg> Transfer(VornTxPkg pkg) override {
        sent.push_back(pkg);
        if (!open_) return Result<VornRxPkg>::fail("hid device closed");
        auto r = answer_(pkg);
        if (r.value) r.value->Seq = pkg.Seq;  // a well-behaved sensor echoes the number
        return r;
    }

    std::vector<VornTxPkg> sent;

  private:
    Answer answer_;
    bool open_ = true;
    std::function<void()> onClose_;
};

inline Result<VornRxPkg> ok(Bytes data, std::uint8_t status = 0) {
    VornRxPkg p;
    p.Addr = 1;
    p.Status = status;
    p.Data = std::move(data);
    return Result<VornRxPkg>::ok(std::move(p));
}

/// A paged answer: u16 count of bytes remaining from the offset, then at most
/// `page` bytes of `record` from the request's offset (the two bytes after
/// `prefix` in the request data).
inline Result<VornRxPkg> pagedAnswer(const VornTxPkg& req, std::size_t prefix, const Bytes& record,
                                     std::size_t page) {
    std::size_t off = req.Data[prefix] | (req.Data[prefix + 1] << 8);
    std::size_t rem = off < record.size() ? record.size() - off : 0;
    Bytes d = {static_cast<std::uint8_t>(rem), static_cast<std::uint8_t>(rem >> 8)};
    for (std::size_t i = 0; i < std::min(rem, page); ++i) d.push_back(record[off + i]);
    return ok(d);
}

}  // namespace viewertest

#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_core.h"

namespace viewertest {

/// A transport straight onto a simulated sensor (no threads, no HID): the
/// viewer's output report goes in, the first input report comes back parsed.
class SimBus final : public vornviewer::zezuver::Bus {
  public:
    explicit SimBus(vornsim::SensorProfile p = vornsim::default_sensor_profile())
        : sensor(std::make_shared<vornsim::SimSensor>()),
          commands(std::make_shared<vornsim::SimCommands>(std::move(p))) {
        sensor->setCommandHandler(commands);
    }
    void Close() override {
        if (!open_) return;
        open_ = false;
        if (onClose_) onClose_();
    }
    bool IsOpen() override { return open_; }
    void OnClose(std::function<void()> cb) override { onClose_ = std::move(cb); }
    void Open() override {}
    std::string Path() const override { return "sim/bus0"; }
    Result<VornRxPkg> Transfer(VornTxPkg pkg) override {
        if (!open_) return Result<VornRxPkg>::fail("hid device closed");
        Bytes report = {0};
        auto frame = pkg.Pack();
        report.insert(report.end(), frame.begin(), frame.end());
        auto out = sensor->hidOutputReport(report);
        if (out.empty()) return Result<VornRxPkg>::fail("rx timeout");
        auto p = vornviewer::zezuver::RxPkgFromData(out.front());
        if (!p) return Result<VornRxPkg>::fail("rx error");
        if (p->Seq != pkg.Seq) return Result<VornRxPkg>::fail("seq number error");
        return Result<VornRxPkg>::ok(*p);
    }

    std::shared_ptr<vornsim::SimSensor> sensor;
    std::shared_ptr<vornsim::SimCommands> commands;

  private:
    bool open_ = true;
    std::function<void()> onClose_;
};

}  // namespace viewertest
