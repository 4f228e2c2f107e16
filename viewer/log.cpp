#include "viewer/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/console/console.h"
#include "viewer/json.h"

namespace vornviewer {
namespace {

std::atomic<int> gLevel{static_cast<int>(LogLevel::Warning)};

std::mutex& sinkMutex() {
    static auto* m = new std::mutex;  // never destroyed: threads may log at exit
    return *m;
}
LogSink& sinkRef() {
    static auto* s = new LogSink;
    return *s;
}
LogSink& stdoutSinkRef() {
    static auto* s = new LogSink;
    return *s;
}

bool plainChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_';
}

}  // namespace

void setLogLevel(LogLevel level) {
    gLevel.store(static_cast<int>(level));
}
LogLevel logLevel() {
    return static_cast<LogLevel>(gLevel.load());
}

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
        case LogLevel::Fatal:
            return "fatal";
    }
    return "unknown";
}

std::string callerText(std::string_view file, int line, std::string_view function) {
    auto slash = file.find_last_of("/\\");
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    auto colons = function.rfind("::");
    if (colons != std::string_view::npos) function.remove_prefix(colons + 2);
    std::string fn(function.substr(0, 8));
    return fmt::format("{}:{:03d}:{:>8}:", file, line, fn);
}

std::string logValue(std::string_view value) {
    bool plain = !value.empty();
    for (char c : value) {
        if (!plainChar(c)) {
            plain = false;
            break;
        }
    }
    if (plain) return std::string(value);
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\x{:02x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string formatLogLine(LogLevel level, std::string_view msg, std::string_view file, int line,
                          std::string_view function) {
    std::string out = "time=";
    out += logValue(json::timeTextSeconds(std::chrono::system_clock::now()));
    out += " level=";
    out += logLevelName(level);
    if (!msg.empty()) {
        out += " msg=";
        out += logValue(msg);
    }
    out += " file=";
    out += logValue(callerText(file, line, function));
    out += '\n';
    return out;
}

LogSink setStdoutSink(LogSink sink) {
    std::lock_guard<std::mutex> g(sinkMutex());
    LogSink old = std::move(stdoutSinkRef());
    stdoutSinkRef() = std::move(sink);
    return old;
}

void writeStdout(std::string_view text) {
    LogSink sink;
    {
        std::lock_guard<std::mutex> g(sinkMutex());
        sink = stdoutSinkRef();
    }
    if (sink)
        sink(text);
    else
        vornconsole::writeStdout(text);
}

void logWrite(LogLevel level, std::string_view msg, const char* file, int line,
              const char* function) {
    std::string text = formatLogLine(level, msg, file, line, function);
    LogSink sink;
    {
        std::lock_guard<std::mutex> g(sinkMutex());
        sink = sinkRef();
    }
    if (sink)
        sink(text);
    else
        writeStdout(text);
    if (level == LogLevel::Fatal) std::_Exit(1);
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard<std::mutex> g(sinkMutex());
    LogSink old = std::move(sinkRef());
    sinkRef() = std::move(sink);
    return old;
}

}  // namespace vornviewer
