#include "vornlib/vornlib/log.h"

#include <map>

#include "platform/console/console.h"

namespace vornlog {

std::string levelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
        case Level::Critical: return "CRITICAL";
        case Level::NotSet: return "NOTSET";
    }
    return fmt::format("Level {}", static_cast<int>(level));
}

std::string formatStandard(const Record& record) {
    return fmt::format("{:<12}:{:<8}:{}", record.name, levelName(record.level), record.message);
}

void StderrHandler::emit(const Record& record) {
    std::string line = formatStandard(record);
    line.push_back('\n');
    // One write a line: lines of several threads do not interleave.
    vornconsole::writeStderr(line);
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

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
    handlers_.push_back(std::move(handler));
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, handler);
}

void Logger::clearHandlers() {
    std::lock_guard lock(mutex_);
    handlers_.clear();
}

bool Logger::hasHandlers() const {
    std::lock_guard lock(mutex_);
    return !handlers_.empty();
}

void Logger::log(Level level, std::string_view message) {
    if (!isEnabledFor(level)) return;
    Record record{name_.empty() ? std::string("root") : name_, level, std::string(message)};
    for (Logger* l = this; l; l = l->parent_) {
        std::vector<std::shared_ptr<Handler>> hs;
        {
            std::lock_guard lock(l->mutex_);
            hs = l->handlers_;
        }
        for (auto& h : hs) {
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
