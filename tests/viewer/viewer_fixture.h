// Shared fixture of the viewer's in-process tests: simulated sensors behind
// the HID seam, captured log and console lines, and a wait helper.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid/hidbackend.h"
#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_core.h"
#include "viewer/log.h"

namespace viewertest {

/// Waits until `cond` holds, at most `limit`; true when it held.
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

/// The message of a log line as it stands in the line: a quoted value
/// without its quotes, escapes kept.
inline std::string msgOf(const std::string& line) {
    const auto at = line.find(" msg=");
    if (at == std::string::npos) return {};
    if (line[at + 5] != '"') return line.substr(at + 5, line.find(' ', at + 5) - at - 5);
    const auto end = line.find("\" file=", at);
    return line.substr(at + 6, end - at - 6);
}

/// The log lines written, from any thread, while it lives.
class CapturedLog {
  public:
    CapturedLog() {
        old_ = vornviewer::setLogSink([this](std::string_view l) {
            std::lock_guard<std::mutex> g(mu_);
            lines_.emplace_back(l);
        });
    }
    ~CapturedLog() { vornviewer::setLogSink(old_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }

  private:
    vornviewer::LogSink old_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

class ViewerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backend = std::make_shared<vornsim::SimBackend>();
        previousBackend_ = vornhid::setCurrentBackend(backend);
        oldLog_ = vornviewer::setLogSink([this](std::string_view l) { add(logLines_, l); });
        oldOut_ = vornviewer::setStdoutSink([this](std::string_view l) { add(outLines_, l); });
        oldLevel_ = vornviewer::logLevel();
        vornviewer::setLogLevel(vornviewer::LogLevel::Debug);
    }
    void TearDown() override {
        backend->removeAll();
        settle();
        vornviewer::setLogLevel(oldLevel_);
        vornviewer::setStdoutSink(oldOut_);
        vornviewer::setLogSink(oldLog_);
        vornhid::setCurrentBackend(previousBackend_);
    }
    /// Gives the threads of removed devices time to end (overridden by tests
    /// that know what to wait for).
    virtual void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

    /// A sensor with the command set of `p`, attached under its serial number.
    struct Attached {
        std::shared_ptr<vornsim::SimSensor> sensor;
        std::shared_ptr<vornsim::SimCommands> commands;
        std::string path;
    };
    Attached attach(vornsim::SensorProfile p = vornsim::default_sensor_profile(),
                    std::string product = "Tw4", std::string path = {}) {
        Attached a;
        a.sensor = std::make_shared<vornsim::SimSensor>();
        a.commands = std::make_shared<vornsim::SimCommands>(p);
        a.sensor->setCommandHandler(a.commands);
        a.path = backend->attach(
            a.sensor, vornsim::SimBackend::sensorInfo(path, std::to_string(p.serial), product));
        return a;
    }

    std::vector<std::string> logLines() {
        std::lock_guard<std::mutex> g(mu_);
        return logLines_;
    }
    std::vector<std::string> outLines() {
        std::lock_guard<std::mutex> g(mu_);
        return outLines_;
    }
    int countLog(const std::string& needle) {
        int n = 0;
        for (const auto& l : logLines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }
    int countOut(const std::string& needle) {
        int n = 0;
        for (const auto& l : outLines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }

    std::shared_ptr<vornsim::SimBackend> backend;

  private:
    void add(std::vector<std::string>& v, std::string_view l) {
        std::lock_guard<std::mutex> g(mu_);
        v.emplace_back(l);
    }
    std::shared_ptr<vornhid::Backend> previousBackend_;
    vornviewer::LogSink oldLog_;
    vornviewer::LogSink oldOut_;
    vornviewer::LogLevel oldLevel_ = vornviewer::LogLevel::Warning;
    std::mutex mu_;
    std::vector<std::string> logLines_;
    std::vector<std::string> outLines_;
};

}  // namespace viewertest
