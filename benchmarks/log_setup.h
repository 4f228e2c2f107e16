// The logging a benchmark runs under. Quiet: the root logger at Warning
// without handlers, so no frame line is even formatted. Product: what the
// configurator's start-up sets up (the root at Debug with the standard-error
// handler) and the main window adds (a second root handler at Info, as its
// log pane), with standard error led to the null device for the benchmark's
// length, as when the program runs without a console.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "vornlib/vornlib/log.h"

namespace vbench {

enum class LogSetup { Quiet, Product };

class ScopedLogSetup {
  public:
    explicit ScopedLogSetup(LogSetup setup) {
        vornlog::Logger& root = vornlog::rootLogger();
        root.clearHandlers();
        if (setup == LogSetup::Quiet) {
            root.setLevel(vornlog::Level::Warning);
            return;
        }
        saved_stderr_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
        vornlog::basicConfig(vornlog::Level::Debug);
        auto pane = std::make_shared<vornlog::FunctionHandler>([](const vornlog::Record& r) {
            // What the pane's handler does with a record it takes: one text.
            std::string text = r.name + ':' + r.message;
            (void)text;
        });
        pane->setLevel(vornlog::Level::Info);
        root.addHandler(std::move(pane));
    }
    ~ScopedLogSetup() {
        vornlog::Logger& root = vornlog::rootLogger();
        root.clearHandlers();
        root.setLevel(vornlog::Level::Warning);
        if (saved_stderr_ >= 0) {
            ::dup2(saved_stderr_, STDERR_FILENO);
            ::close(saved_stderr_);
        }
    }
    ScopedLogSetup(const ScopedLogSetup&) = delete;
    ScopedLogSetup& operator=(const ScopedLogSetup&) = delete;

  private:
    int saved_stderr_ = -1;
};

}  // namespace vbench
