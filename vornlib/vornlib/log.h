// Named, dotted loggers with propagation to the ancestors' handlers, in the
// manner of a hierarchical logging package: "a.b.c" passes its records to the
// handlers of "a.b.c", "a.b", "a" and the root, unless a logger on the way has
// propagate switched off. Levels follow the usual numbering (debug 10 to
// critical 50); a logger without a level of its own takes its parent's.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Qt defines `emit` as an empty macro; a handler's output operation keeps its
// name all the same, also in files that include Qt first.
#pragma push_macro("emit")
#undef emit

namespace vornlog {

enum class Level : int { NotSet = 0, Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

/// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" (or "Level N").
std::string levelName(Level level);

struct Record {
    std::string name;  ///< logger name ("root" for the root logger)
    Level level;
    std::string message;
};

/// "%(name)-12s:%(levelname)-8s:%(message)s", the standard-error line.
std::string formatStandard(const Record& record);

class Handler {
public:
    virtual ~Handler() = default;
    void setLevel(Level level) { level_.store(static_cast<int>(level)); }
    Level level() const { return static_cast<Level>(level_.load()); }
    /// Called for every record that reaches the handler at or above its level.
    virtual void emit(const Record& record) = 0;

private:
    std::atomic<int> level_{0};
};

/// Discards every record.
class NullHandler final : public Handler {
public:
    void emit(const Record&) override {}
};

/// Writes formatStandard(record) and a newline to standard error, one write per line.
class StderrHandler final : public Handler {
public:
    void emit(const Record& record) override;
};

/// Hands each record to a callable (the configurator's log pane, tests).
class FunctionHandler final : public Handler {
public:
    explicit FunctionHandler(std::function<void(const Record&)> fn) : fn_(std::move(fn)) {}
    void emit(const Record& record) override { fn_(record); }

private:
    std::function<void(const Record&)> fn_;
};

class Logger {
public:
    const std::string& name() const { return name_; }
    void setLevel(Level level);
    Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
    /// The first level set on this logger or an ancestor; the root's default is Warning.
    Level effectiveLevel() const;
    bool isEnabledFor(Level level) const;
    void setPropagate(bool on) { propagate_.store(on); }
    void addHandler(std::shared_ptr<Handler> handler);
    void removeHandler(const std::shared_ptr<Handler>& handler);
    void clearHandlers();
    bool hasHandlers() const;

    void log(Level level, std::string_view message);

    /// The message is formatted once, only when the level is enabled, and
    /// handed to the handlers as it is.
    template <typename... Args>
    void logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
        if (isEnabledFor(level)) vdispatch(level, f, fmt::make_format_args(args...));
    }
    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) {
        logf(Level::Debug, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) {
        logf(Level::Info, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(fmt::format_string<Args...> f, Args&&... args) {
        logf(Level::Warning, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        logf(Level::Error, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void critical(fmt::format_string<Args...> f, Args&&... args) {
        logf(Level::Critical, f, std::forward<Args>(args)...);
    }

    Logger(std::string name, Logger* parent);

private:
    using Handlers = std::vector<std::shared_ptr<Handler>>;
    friend Logger& getLogger(std::string_view name);
    void vdispatch(Level level, fmt::string_view f, fmt::format_args args);
    void dispatch(Level level, std::string&& message);
    /// The handlers as they are now; a change makes a new list, so a record
    /// being handed out keeps the list it started with.
    std::shared_ptr<const Handlers> handlers() const;

    std::string name_;
    std::string record_name_;  ///< name_, "root" for the root logger
    Logger* parent_;
    std::atomic<int> level_{0};
    std::atomic<bool> propagate_{true};
    mutable std::mutex mutex_;
    std::shared_ptr<const Handlers> handlers_;
};

/// The logger of that dotted name, made on first use; "" and "root" give the root.
/// Loggers live as long as the program; the reference stays valid.
Logger& getLogger(std::string_view name);
inline Logger& rootLogger() { return getLogger(""); }

/// Root at Debug with one StderrHandler: the configurator's start-up set-up.
/// The first request wins: once the root logger has a handler (of an earlier
/// request, or the log pane's), a request changes nothing.
void basicConfig(Level level = Level::Debug);

}  // namespace vornlog

#pragma pop_macro("emit")
