// Cold start of the configurator: from a new process to the main window's
// first frame, as the vorndriver plugin reports its first paint. The program
// (the product, vornconfigurator) runs offscreen under the hidapi stand-in
// with one simulated sensor; each run is one process, killed once it painted.
// The median of the 20 repetitions is the figure.
//
// The yardstick is the same start of a program that shows one empty
// QMainWindow (empty_main_window.cpp), in the same environment. The side by
// side benchmark starts the two in turn, 20 times each, and reports both
// medians and their ratio, so a loaded machine weighs on both alike.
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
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

// Seconds from spawning `program` to its main window's first paint.
double one_start(std::string program) {
    const fs::path dir = scratch();
    const std::string sock_path = (dir / "driver.sock").string();
    fs::remove(sock_path);
    Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    sock_path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener.fd, 1) != 0)
        throw std::runtime_error("cannot listen on " + sock_path);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("LD_PRELOAD=" VORN_BENCH_PRELOAD);
    env.push_back("VORNSIM_CONFIG=" + (dir / "sensors.json").string());
    env.push_back("QT_PLUGIN_PATH=" VORN_BENCH_PLUGIN_DIR);
    env.push_back("QT_QPA_GENERIC_PLUGINS=vorndriver:" + sock_path);
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);

    auto finish = [pid] {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    };
    pollfd p{listener.fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) {
        finish();
        throw std::runtime_error("the driver did not connect");
    }
    Fd conn(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd q{conn.fd, POLLIN, 0};
        if (poll(&q, 1, 20000) != 1) break;
        const ssize_t n = read(conn.fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1)) {
            const std::string line = got.substr(0, nl);
            if (line.find("\"event\":\"painted\"") != std::string::npos &&
                line.find("\"window\":\"MainWindow\"") != std::string::npos) {
                const auto t1 = std::chrono::steady_clock::now();
                finish();
                return std::chrono::duration<double>(t1 - t0).count();
            }
        }
    }
    finish();
    throw std::runtime_error("no first paint reported");
}

void start_to_first_paint(benchmark::State& state, const char* program) {
    for (auto _ : state) {
        try {
            state.SetIterationTime(one_start(program));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

void BM_ColdStartToFirstPaint(benchmark::State& state) {
    start_to_first_paint(state, VORN_BENCH_PROGRAM);
}
BENCHMARK(BM_ColdStartToFirstPaint)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

// The yardstick alone.
void BM_EmptyMainWindowToFirstPaint(benchmark::State& state) {
    start_to_first_paint(state, VORN_BENCH_YARDSTICK);
}
BENCHMARK(BM_EmptyMainWindowToFirstPaint)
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
            for (int i = 0; i < kPairs; ++i) {
                // Alternate which goes first, so neither always follows the other.
                if (i % 2) yardstick.push_back(one_start(VORN_BENCH_YARDSTICK));
                product.push_back(one_start(VORN_BENCH_PROGRAM));
                if (other && *other) others.push_back(one_start(other));
                if (!(i % 2)) yardstick.push_back(one_start(VORN_BENCH_YARDSTICK));
            }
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
