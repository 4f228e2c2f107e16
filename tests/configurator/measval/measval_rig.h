// Test rig of the measured-value window: a real Device over the real HID
// adapter on a simulated sensor, a request log stamped with time and calling
// thread, an adapter wrapper that counts scopes and can fail its close, and a
// plain widget standing in for the main window.
#pragma once

#include <QString>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "configurator/device.h"
#include "configurator/mainwindowinterface.h"
#include "tests/sim/sim_backend.h"
#include "tests/sim/sim_commands.h"
#include "tests/sim/sim_ft4222.h"
#include "tests/sim/sim_profile.h"
#include "vornlib/vornlib/vornbusadapter/hid.h"

namespace measvaltest {

inline constexpr int kTrigger = 12;
inline constexpr int kReadCurrentData = 9;

/// A sensor with `channels` channels ("Channel <i>", short "C<i>", unit
/// "U<i>", two digits fixed, value i + 0.25 stepping by 1 per conversion)
/// and the given times.
vornsim::SensorProfile profile(int channels, int conversion_ms, int pause_ms);

/// One request as the sensor saw it.
struct Stamp {
    int cmd = 0;
    vornlib::Bytes data;
    std::chrono::steady_clock::time_point at;
    std::thread::id thread;
    /// For an ok ReadCurrentData answer: its flags nibble.
    std::optional<int> flags;
};

/// The request log of a FunctionHandler wrapped around SimCommands.
class StampLog {
  public:
    void add(Stamp s);
    std::vector<Stamp> all() const;
    std::vector<int> cmds() const;
    std::size_t count(int cmd) const;
    void clear();

  private:
    mutable std::mutex m_;
    std::vector<Stamp> v_;
};

/// A command layer that answers as `commands` and stamps every request into
/// `log` (with the flags of an ok ReadCurrentData answer). With
/// `read_answer_ms` set, a ReadCurrentData request is stamped at once and
/// answered that many milliseconds later (a slow exchange).
std::shared_ptr<vornsim::CommandHandler> stamped(
    std::shared_ptr<vornsim::SimCommands> commands, std::shared_ptr<StampLog> log,
    std::shared_ptr<std::atomic<int>> read_answer_ms = nullptr);

/// An adapter behind a wrapper: counts opened() scopes (one per read) and
/// makes close() fail with IOError while `fail_close` is set. The scope
/// closes as the wrapped adapter's does (HID: only what it opened; FT4222:
/// always).
class CountingAdapter final : public vornlib::AbstractZezuVerAdapter {
  public:
    CountingAdapter(std::shared_ptr<vornlib::AbstractZezuVerAdapter> inner, bool close_always);

    void open() override;
    vornlib::OpenedScope opened() override;
    void close() override;
    int write(int slave, std::span<const std::uint8_t> data) override;
    vornlib::Bytes read(int slave) override;
    vornlib::Bytes transfer(int slave, std::span<const std::uint8_t> data) override;
    bool is_splitted_wr_supported() const override;
    bool is_open() const override;

    std::atomic<int> scopes{0};
    std::atomic<bool> fail_close{false};

  private:
    std::shared_ptr<vornlib::AbstractZezuVerAdapter> inner_;
    bool close_always_;
};

/// How the sensor is reached: its own USB HID interface, or an FT4222 bridge
/// (whose answers are not cut to one 64-byte report, so more than 14
/// channels can be read).
enum class Bus { Hid, I2c };

struct Rig {
    /// `real_sleep`: the protocol's conversion wait really waits (after
    /// recording it); otherwise it is only recorded.
    explicit Rig(vornsim::SensorProfile p = profile(2, 20, 100), bool real_sleep = true,
                 Bus bus = Bus::Hid);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    /// Discover, Description, capabilities: what a Read gives the window.
    void read_capabilities();
    /// The conversion waits the protocol was asked for, in seconds.
    std::vector<double> sleeps() const;
    /// The protocol waits as the product does (its own wait, which a stop
    /// request ends); sleeps() records nothing from then on.
    void product_wait();

    std::shared_ptr<vornsim::SimBackend> backend = std::make_shared<vornsim::SimBackend>();
    std::shared_ptr<vornsim::SimFt4222Library> bridges =
        std::make_shared<vornsim::SimFt4222Library>();
    std::shared_ptr<vornsim::SimSensor> sensor = std::make_shared<vornsim::SimSensor>();
    std::shared_ptr<vornsim::SimCommands> commands;
    std::shared_ptr<StampLog> log = std::make_shared<StampLog>();
    /// How long the sensor takes to answer ReadCurrentData (0: at once).
    std::shared_ptr<std::atomic<int>> read_answer_ms = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<CountingAdapter> adapter;
    std::shared_ptr<vornconfig::Device> device;
    std::string path;  ///< the HID path (Bus::Hid)

  private:
    struct Sleeps {
        std::mutex m;
        std::vector<double> v;
    };
    // Shared with the protocol's sleep function, which a reader may run
    // for as long as it holds the protocol.
    std::shared_ptr<Sleeps> sleeps_ = std::make_shared<Sleeps>();
};

/// A plain widget that answers MainWindowInterface for the value window.
class TestMainWindow : public QWidget, public MainWindowInterface {
  public:
    explicit TestMainWindow(std::shared_ptr<vornconfig::Device> d = nullptr)
        : device_(std::move(d)) {}

    std::shared_ptr<vornconfig::Device> device() const override { return device_; }
    vornlib::HidEnumerator* e() const override { return nullptr; }
    const vornconfig::SensorTree& vorn_sensors() const override { return sensors_; }
    void log(const QString& txt, const std::optional<QString>& color) override;

    std::shared_ptr<vornconfig::Device> device_;
    std::vector<QString> logged;

  private:
    vornconfig::SensorTree sensors_ = vornconfig::SensorTree::object();
};

}  // namespace measvaltest
