// Cold start of the configurator: from a new process to the main window's
// first finished frame. The program (the product, vornconfigurator) runs
// offscreen under the hidapi stand-in with one simulated sensor; each run is
// one process, killed once its first frame is painted. The median of the 20
// repetitions is the figure.
//
// VORN_BENCH_PLATFORM=xcb starts both sides on the X server of DISPLAY
// instead of offscreen.
//
// The first frame is told by first_frame.cpp, a small preloaded library
// without Qt of its own that notes the first QBackingStore::endPaint(); no
// test plugin is loaded, so each side pays for nothing but itself.
//
// The yardstick is the same start of a program that shows one empty
// QMainWindow (empty_main_window.cpp), in the same environment less the
// stand-in, which it has no use for. The side by side benchmark starts the
// two in turn, 20 times each, and reports both medians and their ratio, so a
// loaded machine weighs on both alike.
//
// BM_TestDriverOnEmptyMainWindow gives what the end-to-end tests' driver
// plugin adds to a start: the yardstick with and without it, in turn.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

fs::path scratch() {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/bench-cold-start-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        fs::path d(tmpl);
        std::ofstream(d / "sensors.json")
            << R"({"sensors": [{"path": "sim/hidraw0", "serial": 123456}]})";
        fs::create_directories(d / "run");
        fs::permissions(d / "run", fs::perms::owner_all);
        return d;
    }();
    return dir;
}

/// What a start loads besides the program itself.
struct Loads {
    bool stand_in = false;  ///< the hidapi stand-in with one simulated sensor
    bool driver = false;    ///< the end-to-end tests' driver plugin
};
constexpr Loads kProduct{true, false};
constexpr Loads kYardstick{false, false};

// Seconds from spawning `program` to its first finished frame.
double one_start(std::string program, Loads loads) {
    const fs::path dir = scratch();
    // The driver connects to its socket inside the QApplication constructor
    // and waits for that; a listening socket is enough (the kernel accepts).
    std::optional<Fd> listener;
    const std::string sock_path = (dir / "driver.sock").string();
    if (loads.driver) {
        fs::remove(sock_path);
        listener.emplace(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        sock_path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        if (bind(listener->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listener->fd, 1) != 0)
            throw std::runtime_error("cannot listen on " + sock_path);
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Fd frame(ends[0]);
    std::optional<Fd> frame_w(std::in_place, ends[1]);

    std::string preload = VORN_BENCH_FIRST_FRAME;
    if (loads.stand_in) preload = std::string(VORN_BENCH_PRELOAD) + ":" + preload;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("LD_PRELOAD=") && !v.starts_with("QT_PLUGIN_PATH=") &&
            !v.starts_with("QT_QPA_GENERIC_PLUGINS="))
            env.emplace_back(v);
    }
    // Offscreen unless VORN_BENCH_PLATFORM names another (xcb, under an X
    // server, which both sides then connect to).
    const char* platform = std::getenv("VORN_BENCH_PLATFORM");
    env.push_back(std::string("QT_QPA_PLATFORM=") +
                  (platform && *platform ? platform : "offscreen"));
    env.push_back("LD_PRELOAD=" + preload);
    env.push_back("VORN_FIRST_FRAME_FD=3");
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    if (loads.stand_in) env.push_back("VORNSIM_CONFIG=" + (dir / "sensors.json").string());
    if (loads.driver) {
        env.push_back("QT_PLUGIN_PATH=" VORN_BENCH_PLUGIN_DIR);
        env.push_back("QT_QPA_GENERIC_PLUGINS=vorndriver:" + sock_path);
    }
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, frame_w->fd, 3);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    frame_w.reset();  // the child holds the only writing end now
    if (rc != 0) throw std::runtime_error("cannot start " + program);

    const auto finish = [pid] {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    };
    std::int64_t ns = 0;
    std::size_t got = 0;
    while (got < sizeof ns) {
        pollfd p{frame.fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) break;
        const ssize_t n = read(frame.fd, reinterpret_cast<char*>(&ns) + got, sizeof ns - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    finish();
    if (got != sizeof ns) throw std::runtime_error("no first frame reported by " + program);
    // Both clocks are CLOCK_MONOTONIC.
    const std::chrono::steady_clock::time_point t1{std::chrono::nanoseconds(ns)};
    return std::chrono::duration<double>(t1 - t0).count();
}

void start_to_first_frame(benchmark::State& state, const char* program, Loads loads) {
    for (auto _ : state) {
        try {
            state.SetIterationTime(one_start(program, loads));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

void BM_ColdStartToFirstFrame(benchmark::State& state) {
    start_to_first_frame(state, VORN_BENCH_PROGRAM, kProduct);
}
BENCHMARK(BM_ColdStartToFirstFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

// The yardstick alone.
void BM_EmptyMainWindowToFirstFrame(benchmark::State& state) {
    start_to_first_frame(state, VORN_BENCH_YARDSTICK, kYardstick);
}
BENCHMARK(BM_EmptyMainWindowToFirstFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `pairs` rounds of starts in turn: the yardstick `first` goes before the
// others in one round and after them in the next, so neither always follows
// the other. The seconds of each start, `first`'s at index 0, then the others'
// in their order.
std::vector<std::vector<double>> in_turn(int pairs, const std::function<double()>& first,
                                         const std::vector<std::function<double()>>& others) {
    std::vector<std::vector<double>> times(others.size() + 1);
    for (int i = 0; i < pairs; ++i) {
        if (i % 2) times[0].push_back(first());
        for (std::size_t k = 0; k < others.size(); ++k) times[k + 1].push_back(others[k]());
        if (!(i % 2)) times[0].push_back(first());
    }
    return times;
}

// Product and yardstick in turn; the time is the product's median, the
// counters both medians (ms) and product / yardstick. With
// VORN_BENCH_OTHER_PROGRAM set (another build's vornconfigurator, say), that
// program takes its turn too, and its median and ratio are counters as well.
void BM_ColdStartBesideEmptyMainWindow(benchmark::State& state) {
    constexpr int kPairs = 20;
    const char* other = std::getenv("VORN_BENCH_OTHER_PROGRAM");
    for (auto _ : state) {
        std::vector<double> product, yardstick, others;
        try {
            std::vector<std::function<double()>> starts{
                [] { return one_start(VORN_BENCH_PROGRAM, kProduct); }};
            if (other && *other) starts.push_back([other] { return one_start(other, kProduct); });
            auto times = in_turn(
                kPairs, [] { return one_start(VORN_BENCH_YARDSTICK, kYardstick); }, starts);
            yardstick = std::move(times[0]);
            product = std::move(times[1]);
            if (times.size() > 2) others = std::move(times[2]);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        const double p = median(product);
        const double y = median(yardstick);
        state.SetIterationTime(p);
        state.counters["product_ms"] = p * 1e3;
        state.counters["empty_window_ms"] = y * 1e3;
        state.counters["ratio"] = p / y;
        if (!others.empty()) {
            state.counters["other_ms"] = median(others) * 1e3;
            state.counters["other_ratio"] = median(others) / y;
        }
    }
}
BENCHMARK(BM_ColdStartBesideEmptyMainWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The yardstick with and without the driver plugin, in turn: the time is
// the median with it, the counters both medians (ms) and their difference.
void BM_TestDriverOnEmptyMainWindow(benchmark::State& state) {
    constexpr int kPairs = 20;
    constexpr Loads with_driver{false, true};
    for (auto _ : state) {
        std::vector<double> plain, driven;
        try {
            auto times = in_turn(kPairs, [] { return one_start(VORN_BENCH_YARDSTICK, kYardstick); },
                                 {[] { return one_start(VORN_BENCH_YARDSTICK, with_driver); }});
            plain = std::move(times[0]);
            driven = std::move(times[1]);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        const double p = median(plain);
        const double d = median(driven);
        state.SetIterationTime(d);
        state.counters["empty_window_ms"] = p * 1e3;
        state.counters["with_driver_ms"] = d * 1e3;
        state.counters["driver_ms"] = (d - p) * 1e3;
    }
}
BENCHMARK(BM_TestDriverOnEmptyMainWindow)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    return 0;
}
