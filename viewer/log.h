// The viewer's one levelled logger. Every line goes to standard output in one
// write, as blank-separated key=value fields:
//   time=2024-05-01T10:00:00.123+02:00 level=debug msg="try localhost:8787"
//   file="vornviewer.cpp:042:runHttpS:"
// Use the macros; they capture the caller (file, line, function) for the
// `file` field. Messages use fmt syntax.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vornviewer {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

/// Lines below this level are dropped. Warning until the program sets it.
void setLogLevel(LogLevel level);
LogLevel logLevel();
inline bool logEnabled(LogLevel level) {
    return static_cast<int>(level) >= static_cast<int>(logLevel());
}

/// "debug", "info", "warning", "error", "fatal".
const char* logLevelName(LogLevel level);

/// The caller text: base file name, line (at least three digits), the
/// function's own name cut to 8 or right-aligned in 8 columns, each followed
/// by a colon: "vornviewer.cpp:042:deviceHa:", "usb.cpp:120:   close:".
std::string callerText(std::string_view file, int line, std::string_view function);

/// The name the caller text gives a function: `function` (its __func__) as
/// it stands, except in a lambda, whose __func__ is "operator()": there the
/// name of the function that holds the lambda, read from `signature` (the
/// compiler's full text of the function, __PRETTY_FUNCTION__).
std::string_view callerFunction(std::string_view function, std::string_view signature);

/// A field value: as it stands when it holds only letters, digits and
/// + - . / @ ^ _ (and is not empty), otherwise double-quoted with escapes
/// (control characters as in terminalText, line breaks and tabs as \n \r \t).
std::string logValue(std::string_view value);

/// Text from a sensor made safe for a terminal: every control character (C0
/// with ESC, DEL, C1 in UTF-8 and stray bytes 0x80-0x9F outside a UTF-8
/// sequence) as \xNN, so it can neither move the cursor, set the window
/// title nor start a line of its own. Everything else stays as it is.
std::string terminalText(std::string_view text);

/// The whole line (with its line break) for a record logged now.
std::string formatLogLine(LogLevel level, std::string_view msg, std::string_view file, int line,
                          std::string_view function);

/// Writes one record (used by the macros). Fatal ends the process with status 1.
/// `signature` names the function that holds a lambda (callerFunction).
void logWrite(LogLevel level, std::string_view msg, const char* file, int line,
              const char* function, std::string_view signature = {});

/// Where finished lines go; standard output (one write per line) when none is
/// set. For tests; returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink setLogSink(LogSink sink);

/// How long a repeated line stays quiet: at most one line of a kind per window.
inline constexpr std::chrono::milliseconds kRepeatWindow{10000};

/// One kind of line that may come again and again (the same failure of a
/// peer many times a second, or once for each sensor), kept apart by reason:
/// what tells one failure of the kind from another (an error's code and
/// category, an answer's status, never the varying parts of a text such as
/// addresses). The first line of a reason is written as it stands and opens
/// that reason's window; what comes for the reason within the window is only
/// counted, and when the window ends one line gives the count and the last
/// of them,
///   "17 more failed WebSocket writes within 10s, the last: <its text>"
/// and opens the reason's next window. A window that counted nothing ends
/// the quiet: the next line of the reason is written as it stands again. So
/// a reason not seen in a window is written at once, and each summary counts
/// its reason's lines only: the first lines and the summaries add up to
/// every line of the kind. A summary comes when its window ends whether or
/// not another line follows (a thread of the logger writes it), and at once
/// when the object goes, so no count is lost. Its `file` field names the
/// caller of the last line counted.
///
/// At most kMaxReasons reasons have a window open at once; while they are
/// all open, lines of any further reason share one more window, as if they
/// were one reason (their summary says so). However many reasons a peer
/// brings up, a kind writes at most kMaxReasons + 1 lines as they stand and
/// as many summaries per window.
///
/// Usable from any thread. Write through VV_REPEATED (one reason) or
/// VV_REPEATED_FOR (with the reason), which skip (and do not count) lines
/// below the logger's level:
///   static RepeatedLine writeFailures(LogLevel::Error, "failed WebSocket writes");
///   VV_REPEATED_FOR(writeFailures, fmt::format("{}:{}", ec.category().name(), ec.value()),
///                   "failed to write msg: {}", ec.message());
class RepeatedLine {
  public:
    /// The summary line from the count left out, the window in seconds and
    /// the text of the last line left out.
    using Summary =
        std::function<std::string(std::uint64_t count, double seconds, std::string_view last)>;

    /// Most reasons of a kind with a window open at once.
    static constexpr std::size_t kMaxReasons = 8;

    /// Summaries "{count} more {what} within {seconds}s, the last: {last}".
    RepeatedLine(LogLevel level, std::string what,
                 std::chrono::milliseconds window = kRepeatWindow);
    /// Summaries of the caller's making (for lines that carry a count).
    RepeatedLine(LogLevel level, Summary summary, std::chrono::milliseconds window = kRepeatWindow);
    /// Writes the summary of what is still counted.
    ~RepeatedLine();
    RepeatedLine(const RepeatedLine&) = delete;
    RepeatedLine& operator=(const RepeatedLine&) = delete;

    LogLevel level() const { return level_; }
    /// The window from the next one on (tests).
    void setWindow(std::chrono::milliseconds window);
    /// True when no window is open: the next line of any reason is written
    /// as it stands (tests).
    bool quiet() const;

    /// One line of `reason` (VV_REPEATED fills in the caller). It adds
    /// `count` to the window's count when it is left out (lines that say how
    /// many things they stand for; the summary then gives their sum).
    void write(std::string_view reason, std::string msg, std::string_view file, int line,
               std::string_view function, std::uint64_t count = 1);

    struct State;  // shared with the logger's timer thread

  private:
    LogLevel level_;
    std::shared_ptr<State> st_;
};

/// Tests: while it lives, the windows of repeated lines follow a clock that
/// stands still until advance() moves it on. advance() writes the summary of
/// every window that has ended by then before it returns, so tests wait for
/// no window. One at a time.
class ManualRepeatClock {
  public:
    ManualRepeatClock();
    ~ManualRepeatClock();
    ManualRepeatClock(const ManualRepeatClock&) = delete;
    ManualRepeatClock& operator=(const ManualRepeatClock&) = delete;
    void advance(std::chrono::milliseconds by);
};

/// Writes the summary of every open window at once (the program's end: what
/// is counted would otherwise be lost with the process).
void flushRepeatedLines();

/// Writes `text` to standard output in one write (console lines of readings,
/// "on ready"). The text should end with its own line break.
void writeStdout(std::string_view text);
/// Where writeStdout's texts go instead (tests); returns the previous sink.
LogSink setStdoutSink(LogSink sink);

}  // namespace vornviewer

// The function's full text, which names the function around a lambda.
#if defined(__GNUC__) || defined(__clang__)
#define VV_SIGNATURE __PRETTY_FUNCTION__
#else
#define VV_SIGNATURE ""
#endif

#define VV_LOG(level, ...)                                                                \
    do {                                                                                  \
        if (::vornviewer::logEnabled(level))                                              \
            ::vornviewer::logWrite(level, ::fmt::format(__VA_ARGS__), __FILE__, __LINE__, \
                                   __func__, VV_SIGNATURE);                               \
    } while (0)
// A line of a kind that repeats (RepeatedLine): `repeated` is the kind. For
// kinds of one reason;
#define VV_REPEATED(repeated, ...) VV_REPEATED_LINE(repeated, {}, 1, __VA_ARGS__)
// the same with the line's reason (a text; only made when the line is logged);
#define VV_REPEATED_FOR(repeated, reason, ...) VV_REPEATED_LINE(repeated, reason, 1, __VA_ARGS__)
// and for a line that stands for `count` things (say, events dropped).
#define VV_REPEATED_COUNT(repeated, count, ...) VV_REPEATED_LINE(repeated, {}, count, __VA_ARGS__)
#define VV_REPEATED_LINE(repeated, reason, count, ...)                                       \
    do {                                                                                     \
        auto& vv_repeated_ = (repeated);                                                     \
        if (::vornviewer::logEnabled(vv_repeated_.level()))                                  \
            vv_repeated_.write(reason, ::fmt::format(__VA_ARGS__), __FILE__, __LINE__,       \
                               ::vornviewer::callerFunction(__func__, VV_SIGNATURE), count); \
    } while (0)
#define VV_DEBUG(...) VV_LOG(::vornviewer::LogLevel::Debug, __VA_ARGS__)
#define VV_INFO(...) VV_LOG(::vornviewer::LogLevel::Info, __VA_ARGS__)
#define VV_WARNING(...) VV_LOG(::vornviewer::LogLevel::Warning, __VA_ARGS__)
#define VV_ERROR(...) VV_LOG(::vornviewer::LogLevel::Error, __VA_ARGS__)
#define VV_FATAL(...) VV_LOG(::vornviewer::LogLevel::Fatal, __VA_ARGS__)
