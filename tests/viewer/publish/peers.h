// Real peers for the publishing tests: a mosquitto broker and a mosquitto_sub
// reader on free loopback ports, started and stopped by the test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/viewer/publish/pubtest.h"

namespace pubtest {

inline bool haveProgram(const char* p) {
    return access(p, X_OK) == 0;
}

/// `mosquitto -p PORT` (Debian's broker; without a configuration file it
/// listens on the loopback interface only).
struct Broker {
    int port = 0;
    Child proc;
    bool start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freePort();
            proc.start({"/usr/sbin/mosquitto", "-p", std::to_string(port)});
            if (waitFor([&] { return listening(port); }, std::chrono::seconds(5))) return true;
            proc.stop();
        }
        return false;
    }
};

/// mosquitto_sub printing "retained qos topic payload" per message.
struct Subscriber {
    FILE* pipe = nullptr;
    pid_t pid = 0;
    std::thread reader;
    std::mutex mu;
    std::vector<std::string> lines;
    void start(int port, const std::string& topic) {
        const std::string cmd = "echo $$; exec /usr/bin/mosquitto_sub -h 127.0.0.1 -p " +
                                std::to_string(port) + " -t '" + topic + "' -F '%r %q %t %p' -W 30";
        pipe = popen(cmd.c_str(), "r");
        char first[32] = {0};
        if (pipe && fgets(first, sizeof first, pipe)) pid = std::atoi(first);
        reader = std::thread([this] {
            char buf[65536];
            while (pipe && fgets(buf, sizeof buf, pipe)) {
                std::string l(buf);
                if (!l.empty() && l.back() == '\n') l.pop_back();
                std::lock_guard<std::mutex> lk(mu);
                lines.push_back(l);
            }
        });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lk(mu);
        return lines;
    }
    bool has(const std::string& prefix) {
        for (auto& l : snapshot())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    ~Subscriber() {
        if (pid > 0) kill(pid, SIGTERM);
        if (pipe) pclose(pipe);
        if (reader.joinable()) reader.join();
    }
};

}  // namespace pubtest
