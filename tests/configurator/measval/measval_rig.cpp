/*
 * Wires a simulated sensor to a real Device and records what passes between them. A request runs
 * from the Device through VornProtocol and CountingAdapter to the simulated bus, and ends in the
 * handler built by stamped(), which lets SimCommands answer and files a Stamp. The stamps and the
 * recorded waits are written from the reading thread while the test looks at them, so both lists
 * sit behind a mutex and are handed out as copies.
 */
#include "tests/configurator/measval/measval_rig.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/sim/sim_adapter.h"
#include "vornlib/vornlib/vornbusadapter/ft4222.h"
#include "vornlib/vornlib/vornprotocol/vornprotocol.h"

namespace measvaltest {

// Replaces the default channels. profile(2, 20, 100) gives C1 starting at 1.25 and C2 at 2.25. The
// times are stored in 16 bits: 60000 ms still fits, anything above 65535 would wrap.
vornsim::SensorProfile profile(int channels, int conversion_ms, int pause_ms) {
    vornsim::SensorProfile p = vornsim::default_sensor_profile();
    p.conversion_time_ms = static_cast<std::uint16_t>(conversion_ms);
    p.pause_time_ms = static_cast<std::uint16_t>(pause_ms);
    p.channels.clear();
    for (int i = 1; i <= channels; ++i) {
        const std::string n = std::to_string(i);
        p.channels.push_back({"C" + n, "Channel " + n, "U" + n, 0x0A, i + 0.25f, 1.0f});
    }
    return p;
}

void StampLog::add(Stamp s) {
    std::lock_guard lock(m_);
    v_.push_back(std::move(s));
}

std::vector<Stamp> StampLog::all() const {
    std::lock_guard lock(m_);
    return v_;
}

std::vector<int> StampLog::cmds() const {
    std::lock_guard lock(m_);
    std::vector<int> c;
    for (const Stamp& s : v_) c.push_back(s.cmd);
    return c;
}

std::size_t StampLog::count(int cmd) const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(
        std::count_if(v_.begin(), v_.end(), [cmd](const Stamp& s) { return s.cmd == cmd; }));
}

void StampLog::clear() {
    std::lock_guard lock(m_);
    v_.clear();
}

std::shared_ptr<vornsim::CommandHandler> stamped(std::shared_ptr<vornsim::SimCommands> commands,
                                                 std::shared_ptr<StampLog> log,
                                                 std::shared_ptr<std::atomic<int>> read_answer_ms) {
    // Every request stamped with its time and the thread that sent it.
    return std::make_shared<vornsim::FunctionHandler>(
        [cmds = std::move(commands), log = std::move(log),
         slow = std::move(read_answer_ms)](const vornsim::Request& r) {
            Stamp s{r.cmd, r.data, std::chrono::steady_clock::now(), std::this_thread::get_id(),
                    std::nullopt};
            std::optional<vornsim::Answer> a = cmds->handle(r);
            // Without data there is no flags byte to look at. The flags are the high nibble of the
            // first byte: 0x10 gives 1, whose lowest bit the tests check as Conversion_Active.
            if (a && r.cmd == kReadCurrentData && a->status <= 3 && !a->data.empty())
                s.flags = a->data[0] >> 4;
            // Logged before the delay, so a test can wait for the stamp and then act while the
            // answer is still outstanding.
            log->add(std::move(s));
            // The request's writer waits for the answer: the exchange is slow.
            if (slow && r.cmd == kReadCurrentData && *slow > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(slow->load()));
            return a;
        });
}

CountingAdapter::CountingAdapter(std::shared_ptr<vornlib::AbstractZezuVerAdapter> inner,
                                 bool close_always)
    : inner_(std::move(inner)), close_always_(close_always) {}

void CountingAdapter::open() {
    inner_->open();
}

// Counted before the open, so a refused open still counts as an attempt. The scope gets this
// wrapper and not the inner adapter; otherwise its close would bypass fail_close.
vornlib::OpenedScope CountingAdapter::opened() {
    ++scopes;
    const bool was_open = inner_->is_open();
    if (!was_open) inner_->open();
    return vornlib::OpenedScope(*this, close_always_ || !was_open);
}

// The inner adapter is closed before the throw, so a simulated failure does not leave the device
// open for the next read.
void CountingAdapter::close() {
    inner_->close();
    if (fail_close) throw vornlib::IOError("close failed");
}

int CountingAdapter::write(int slave, std::span<const std::uint8_t> data) {
    return inner_->write(slave, data);
}

vornlib::Bytes CountingAdapter::read(int slave) {
    return inner_->read(slave);
}

vornlib::Bytes CountingAdapter::transfer(int slave, std::span<const std::uint8_t> data) {
    return inner_->transfer(slave, data);
}

bool CountingAdapter::is_splitted_wr_supported() const {
    return inner_->is_splitted_wr_supported();
}

bool CountingAdapter::is_open() const {
    return inner_->is_open();
}

Rig::Rig(vornsim::SensorProfile p, bool real_sleep, Bus bus) {
    commands = std::make_shared<vornsim::SimCommands>(std::move(p));
    sensor->setCommandHandler(stamped(commands, log, read_answer_ms));
    sensor->setRequestLogging(false);
    if (bus == Bus::Hid) {
        path = backend->attach(sensor);
        backend->setMaxReadWait(std::chrono::milliseconds(20));
        adapter =
            std::make_shared<CountingAdapter>(vornsim::closedHidAdapter(backend, path), false);
    } else {
        constexpr std::uint32_t kLocation = 0x1234;
        bridges->addFt4222h(kLocation)->attach(sensor);
        vornlib::ZezuVerAdapterFT4222::Params params;
        params.location = kLocation;
        params.do_not_open = true;
        params.library = bridges;
        adapter = std::make_shared<CountingAdapter>(
            std::make_shared<vornlib::ZezuVerAdapterFT4222>(params), true);
    }
    auto proto = std::make_shared<vornlib::VornProtocol>(adapter);
    proto->set_sleep_function([sleeps = sleeps_, real_sleep](double s) {
        {
            // The lock ends before the sleep below, so sleeps() does not block during a long
            // conversion wait.
            std::lock_guard lock(sleeps->m);
            sleeps->v.push_back(s);
        }
        if (real_sleep && s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
    });
    device = std::make_shared<vornconfig::Device>(proto, nullptr);
}

Rig::~Rig() = default;

// A failed ASSERT returns from this function only: the calling test goes on, with the log not
// cleared.
void Rig::read_capabilities() {
    ASSERT_TRUE(device->cmd_discover());
    ASSERT_TRUE(device->cmd_description());
    ASSERT_TRUE(device->cmd_capabilities_hash());
    ASSERT_TRUE(device->cmd_capabilities());
    // Drops the setup requests, so tests count the window's own requests from zero.
    log->clear();
}

std::vector<double> Rig::sleeps() const {
    std::lock_guard lock(sleeps_->m);
    return sleeps_->v;
}

void Rig::product_wait() {
    device->protocol->set_sleep_function(nullptr);
}

// The colour is dropped; tests only look at the texts, for instance to see that an unplugged
// sensor logs none.
void TestMainWindow::log(const QString& txt, const std::optional<QString>& /*color*/) {
    logged.push_back(txt);
}

}  // namespace measvaltest
