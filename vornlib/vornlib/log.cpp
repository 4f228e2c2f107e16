#include "vornlib/vornlib/log.h"

#include <map>

#include "platform/console/console.h"

namespace vornlog {

namespace {

// The name of a level that has one; empty for any other number.
std::string_view knownLevelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
        case Level::Critical: return "CRITICAL";
        case Level::NotSet: return "NOTSET";
    }
    return {};
}

// A field of the standard line: the text, then blanks up to `width`
// characters (a longer text whole).
template <typename Buffer>
void appendPadded(Buffer& out, std::string_view text, std::size_t width) {
    out.append(text.data(), text.data() + text.size());
    for (std::size_t n = text.size(); n < width; ++n) out.push_back(' ');
}

bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// "%(name)-12s:%(levelname)-8s:%(message)s" appended to `out`. The usual
// line (a level with a name, a logger name in ASCII, as all of ours are) is
// put together piece by piece; fmt's padding, which counts the width of
// every character, serves the rest.
template <typename Buffer>
void formatStandardTo(Buffer& out, const Record& record) {
    const std::string_view level = knownLevelName(record.level);
    if (level.empty() || !isAscii(record.name)) {
        fmt::format_to(fmt::appender(out), "{:<12}:{:<8}:{}", record.name, levelName(record.level),
                       record.message);
        return;
    }
    appendPadded(out, record.name, 12);
    out.push_back(':');
    appendPadded(out, level, 8);
    out.push_back(':');
    out.append(record.message.data(), record.message.data() + record.message.size());
}

}  // namespace

std::string levelName(Level level) {
    const std::string_view known = knownLevelName(level);
    if (!known.empty()) return std::string(known);
    return fmt::format("Level {}", static_cast<int>(level));
}

std::string formatStandard(const Record& record) {
    fmt::memory_buffer line;
    formatStandardTo(line, record);
    return fmt::to_string(line);
}

void StderrHandler::emit(const Record& record) {
    // The line and its line end in one buffer (on the stack for the usual
    // lengths), handed over in one write: lines of several threads do not
    // interleave.
    fmt::basic_memory_buffer<char, 1024> line;
    formatStandardTo(line, record);
    line.push_back('\n');
    vornconsole::writeStderr(std::string_view(line.data(), line.size()));
}

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)),
      record_name_(name_.empty() ? std::string("root") : name_),
      parent_(parent),
      handlers_(std::make_shared<const Handlers>()) {}

void Logger::setLevel(Level level) { level_.store(static_cast<int>(level)); }

Level Logger::effectiveLevel() const {
    for (const Logger* l = this; l; l = l->parent_) {
        int v = l->level_.load(std::memory_order_relaxed);
        if (v != 0) return static_cast<Level>(v);
    }
    return Level::Warning;
}

bool Logger::isEnabledFor(Level level) const {
    return static_cast<int>(level) >= static_cast<int>(effectiveLevel());
}

void Logger::addHandler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Handlers>(*handlers_);
    next->push_back(std::move(handler));
    handlers_ = std::move(next);
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Handlers>(*handlers_);
    std::erase(*next, handler);
    handlers_ = std::move(next);
}

void Logger::clearHandlers() {
    std::lock_guard lock(mutex_);
    handlers_ = std::make_shared<const Handlers>();
}

bool Logger::hasHandlers() const {
    std::lock_guard lock(mutex_);
    return !handlers_->empty();
}

std::shared_ptr<const Logger::Handlers> Logger::handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
}

void Logger::log(Level level, std::string_view message) {
    if (isEnabledFor(level)) dispatch(level, std::string(message));
}

void Logger::vdispatch(Level level, fmt::string_view f, fmt::format_args args) {
    // Formatted on the stack (a frame's line fits), then one copy for the record.
    fmt::basic_memory_buffer<char, 1024> message;
    fmt::vformat_to(fmt::appender(message), f, args);
    dispatch(level, std::string(message.data(), message.size()));
}

void Logger::dispatch(Level level, std::string&& message) {
    const Record record{record_name_, level, std::move(message)};
    for (Logger* l = this; l; l = l->parent_) {
        const std::shared_ptr<const Handlers> hs = l->handlers();
        for (const auto& h : *hs) {
            if (static_cast<int>(level) >= static_cast<int>(h->level())) {
                try {
                    h->emit(record);
                } catch (...) {
                    // A failing handler never takes the caller down.
                }
            }
        }
        if (!l->propagate_.load()) break;
    }
}

Logger& getLogger(std::string_view name) {
    static std::mutex m;
    static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    if (name == "root") name = "";
    std::lock_guard lock(m);
    auto it = loggers.find(name);
    if (it != loggers.end()) return *it->second;
    // Make the chain of ancestors first, so a parent always exists.
    Logger* parent = nullptr;
    if (!name.empty()) {
        auto dot = name.rfind('.');
        std::string_view parentName = dot == std::string_view::npos ? "" : name.substr(0, dot);
        auto pit = loggers.find(parentName);
        if (pit == loggers.end()) {
            // Recurse without the lock held by building the chain iteratively.
            std::vector<std::string> chain;
            std::string_view cur = parentName;
            while (true) {
                if (loggers.find(cur) != loggers.end()) break;
                chain.emplace_back(cur);
                if (cur.empty()) break;
                auto d = cur.rfind('.');
                cur = d == std::string_view::npos ? std::string_view() : cur.substr(0, d);
            }
            for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
                Logger* p = nullptr;
                if (!c->empty()) {
                    auto d = c->rfind('.');
                    std::string pn = d == std::string::npos ? std::string() : c->substr(0, d);
                    p = loggers.find(pn)->second.get();
                }
                loggers.emplace(*c, std::make_unique<Logger>(*c, p));
            }
            pit = loggers.find(parentName);
        }
        parent = pit->second.get();
    }
    auto [ins, ok] = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name), parent));
    (void)ok;
    return *ins->second;
}

void basicConfig(Level level) {
    static std::mutex m;
    std::lock_guard lock(m);
    Logger& root = rootLogger();
    if (root.hasHandlers()) return;
    root.setLevel(level);
    root.addHandler(std::make_shared<StderrHandler>());
}

}  // namespace vornlog
