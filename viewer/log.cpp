#include "viewer/log.h"

#include <algorithm>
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

// The control character at s[i], if any: its length in bytes (0 for none)
// and its code (C1 characters by their code point). `skip` gets the length of
// what to copy when it is none (a whole UTF-8 sequence, so its continuation
// bytes are never taken for C1 bytes).
std::size_t controlAt(std::string_view s, std::size_t i, unsigned& code, std::size_t& skip) {
    const auto c = static_cast<unsigned char>(s[i]);
    skip = 1;
    if (c < 0x20 || c == 0x7f) {
        code = c;
        return 1;
    }
    if (c < 0x80) return 0;
    const std::size_t len = c >= 0xc2 && c <= 0xdf   ? 2
                            : c >= 0xe0 && c <= 0xef ? 3
                            : c >= 0xf0 && c <= 0xf4 ? 4
                                                     : 0;
    bool whole = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; whole && k < len; ++k)
        whole = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (!whole) {
        // A stray byte: 0x80-0x9F act as C1 controls on 8-bit terminals.
        code = c;
        return c <= 0x9f ? 1 : 0;
    }
    const auto c2 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xc2 && c2 <= 0x9f) {
        code = c2;  // U+0080-U+009F
        return 2;
    }
    skip = len;
    return 0;
}

// Appends `s` with its control characters as \xNN; `quoting` also escapes
// quotes and backslashes and writes line breaks and tabs as \n \r \t (the
// inside of a quoted log value).
void appendSafe(std::string& out, std::string_view s, bool quoting) {
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        unsigned code = 0;
        std::size_t skip = 1;
        if (quoting && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
            ++i;
        } else if (quoting && (c == '\n' || c == '\r' || c == '\t')) {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            ++i;
        } else if (std::size_t n = controlAt(s, i, code, skip)) {
            out += fmt::format("\\x{:02x}", code);
            i += n;
        } else {
            out.append(s.substr(i, skip));
            i += skip;
        }
    }
}

}  // namespace

std::string terminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendSafe(out, text, false);
    return out;
}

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

std::string_view callerFunction(std::string_view function, std::string_view signature) {
    if (function != "operator()") return function;
    // The lambda's own part begins after the holding function's text:
    // "ns::C::f(int) const::<lambda(int)>" (GCC),
    // "auto ns::C::f(int)::(anonymous class)::operator()(int) const" (Clang).
    std::size_t cut = std::string_view::npos;
    for (std::string_view mark : {"::<lambda", "::(anonymous class)", "::(lambda at "})
        cut = std::min(cut, signature.find(mark));
    if (cut == std::string_view::npos) return function;
    const std::string_view outer = signature.substr(0, cut);
    // The holding function's name stands before its parameter list.
    const auto close = outer.rfind(')');
    if (close == std::string_view::npos) return function;  // a lambda outside any function
    std::size_t open = std::string_view::npos;
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
        if (outer[i] == ')') {
            ++depth;
        } else if (outer[i] == '(' && --depth == 0) {
            open = i;
            break;
        }
    }
    if (open == std::string_view::npos) return function;
    std::string_view head = outer.substr(0, open);
    // Template arguments of the name itself: "f<int>".
    if (!head.empty() && head.back() == '>') {
        depth = 0;
        for (std::size_t i = head.size(); i-- > 0;) {
            if (head[i] == '>') {
                ++depth;
            } else if (head[i] == '<' && --depth == 0) {
                head = head.substr(0, i);
                break;
            }
        }
    }
    const auto start = head.find_last_of(": ");
    const std::string_view name = start == std::string_view::npos ? head : head.substr(start + 1);
    return name.empty() ? function : name;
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
    appendSafe(out, value, true);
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
              const char* function, std::string_view signature) {
    std::string text = formatLogLine(level, msg, file, line, callerFunction(function, signature));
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
