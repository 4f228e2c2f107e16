#include "viewer/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

namespace {

void emitLine(LogLevel level, std::string_view msg, std::string_view file, int line,
              std::string_view function) {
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
}

}  // namespace

void logWrite(LogLevel level, std::string_view msg, const char* file, int line,
              const char* function, std::string_view signature) {
    emitLine(level, msg, file, line, callerFunction(function, signature));
    if (level == LogLevel::Fatal) std::_Exit(1);
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard<std::mutex> g(sinkMutex());
    LogSink old = std::move(sinkRef());
    sinkRef() = std::move(sink);
    return old;
}

// ---- repeated lines ----

using Steady = std::chrono::steady_clock;

namespace {

// The windows' clock: the steady clock, or a test's clock that stands still
// (ManualRepeatClock).
std::atomic<bool> gManualClock{false};
std::atomic<Steady::rep> gManualNow{0};

Steady::time_point repeatNow() {
    if (gManualClock.load()) return Steady::time_point(Steady::duration(gManualNow.load()));
    return Steady::now();
}

}  // namespace

struct RepeatedLine::State {
    State(LogLevel l, Summary s, std::chrono::milliseconds w)
        : level(l), summary(std::move(s)), window(w) {}

    // A summary line, made under the lock and written after it.
    struct Line {
        std::string msg, file, function;
        int line = 0;
    };

    // One reason's window (or the shared window of the reasons past the bound).
    struct Window {
        Steady::time_point ends{};
        double seconds = 0;  // its length
        std::uint64_t left = 0;
        std::string last, file, function;
        int line = 0;
    };
    // Which window: a reason, or none for the one of the reasons past the bound.
    using Key = std::optional<std::string>;

    // A line of the kind: true when it is to be written as it stands (it
    // opened a window), false when it was counted.
    bool take(const std::shared_ptr<State>& self, std::string_view reason, std::string& msg,
              std::string_view file_, int line_, std::string_view function_, std::uint64_t count);
    // The timer: the window of `key` may have ended.
    void windowEnds(const std::weak_ptr<State>& self, const Key& key);
    // What a window counted, as a line (nothing when it counted nothing),
    // and the count cleared. Under mu.
    std::optional<Line> summaryLine(Window& w, bool pastTheBound);
    // The summaries of every window, their counts cleared. Under mu.
    std::vector<Line> summaryLines();
    // Opens a window now. Under mu.
    void open(const std::shared_ptr<State>& self, Window& w, Key key);

    const LogLevel level;
    const Summary summary;

    mutable std::mutex mu;
    std::chrono::milliseconds window;                    // of the next window
    std::map<std::string, Window, std::less<>> reasons;  // those with a window open
    std::optional<Window> others;                        // the reasons past the bound, while open
};

namespace {

// The logger's one timer thread, started with the first window, never
// ended: it writes the summary of each window that ends.
class RepeatTimer {
  public:
    using Key = RepeatedLine::State::Key;

    static RepeatTimer& get() {
        static auto* t = new RepeatTimer;  // never destroyed: lines may repeat at exit
        return *t;
    }
    void at(Steady::time_point when, std::weak_ptr<RepeatedLine::State> st, Key key) {
        {
            std::lock_guard<std::mutex> l(mu_);
            due_.emplace(when, Due{std::move(st), std::move(key)});
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        cv_.notify_all();
    }

    // The kinds with an open window (each once).
    std::vector<std::shared_ptr<RepeatedLine::State>> open() {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<std::shared_ptr<RepeatedLine::State>> out;
        for (const auto& [when, d] : due_)
            if (auto s = d.st.lock())
                if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
        return out;
    }

    // The manual clock: from now on only ends() ends windows (once the
    // window being ended, if any, is done).
    void manual(bool on) {
        std::unique_lock<std::mutex> l(mu_);
        idle_.wait(l, [this] { return !ending_; });
        gManualClock.store(on);
        if (on) gManualNow.store(Steady::now().time_since_epoch().count());
        l.unlock();
        cv_.notify_all();
    }
    // Ends, in this thread, every window due by the clock's time.
    void ends() {
        std::unique_lock<std::mutex> l(mu_);
        while (endFirst(l)) {
        }
    }

  private:
    struct Due {
        std::weak_ptr<RepeatedLine::State> st;
        Key key;
    };

    void run() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            if (due_.empty() || gManualClock.load()) {
                cv_.wait(l);
                continue;
            }
            const auto first = due_.begin()->first;
            if (Steady::now() < first) {
                cv_.wait_until(l, first);
                continue;
            }
            endFirst(l);
        }
    }

    // Ends the first window when it is due; false when none is. Under mu_,
    // which it leaves while it writes.
    bool endFirst(std::unique_lock<std::mutex>& l) {
        if (due_.empty() || repeatNow() < due_.begin()->first) return false;
        Due d = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        ending_ = true;
        l.unlock();
        if (auto s = d.st.lock()) s->windowEnds(d.st, d.key);
        l.lock();
        ending_ = false;
        idle_.notify_all();
        return true;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::multimap<Steady::time_point, Due> due_;
    bool started_ = false;
    bool ending_ = false;  // a window is being ended (outside mu_)
};

}  // namespace

void RepeatedLine::State::open(const std::shared_ptr<State>& self, Window& w, Key key) {
    w.ends = repeatNow() + window;
    w.seconds = std::chrono::duration<double>(window).count();
    RepeatTimer::get().at(w.ends, self, std::move(key));
}

std::optional<RepeatedLine::State::Line> RepeatedLine::State::summaryLine(Window& w,
                                                                          bool pastTheBound) {
    if (w.left == 0) return std::nullopt;
    std::string msg = summary(w.left, w.seconds, w.last);
    if (pastTheBound)
        msg +=
            fmt::format(" (lines of more than {} reasons at once, counted together)", kMaxReasons);
    Line out{std::move(msg), std::move(w.file), std::move(w.function), w.line};
    w.left = 0;
    w.last.clear();
    return out;
}

std::vector<RepeatedLine::State::Line> RepeatedLine::State::summaryLines() {
    std::vector<Line> out;
    for (auto& [reason, w] : reasons)
        if (auto l = summaryLine(w, false)) out.push_back(std::move(*l));
    if (others)
        if (auto l = summaryLine(*others, true)) out.push_back(std::move(*l));
    return out;
}

bool RepeatedLine::State::take(const std::shared_ptr<State>& self, std::string_view reason,
                               std::string& msg, std::string_view file_, int line_,
                               std::string_view function_, std::uint64_t count) {
    std::lock_guard<std::mutex> l(mu);
    Window* w = nullptr;
    if (auto it = reasons.find(reason); it != reasons.end()) {
        w = &it->second;
    } else if (reasons.size() < kMaxReasons) {
        open(self, reasons[std::string(reason)], std::string(reason));
        return true;
    } else if (others) {
        w = &*others;
    } else {
        open(self, others.emplace(), std::nullopt);
        return true;
    }
    w->left += count;
    w->last = std::move(msg);
    w->file.assign(file_);
    w->function.assign(function_);
    w->line = line_;
    return false;
}

void RepeatedLine::State::windowEnds(const std::weak_ptr<State>& self, const Key& key) {
    std::optional<Line> out;
    {
        std::lock_guard<std::mutex> l(mu);
        const auto it = key ? reasons.find(*key) : reasons.end();
        Window* w =
            key ? (it == reasons.end() ? nullptr : &it->second) : (others ? &*others : nullptr);
        if (!w || repeatNow() < w->ends) return;
        out = summaryLine(*w, !key);
        if (!out) {
            // A quiet window: the next line of the reason is written as it stands.
            if (key)
                reasons.erase(it);
            else
                others.reset();
            return;
        }
        open(self.lock(), *w, key);
    }
    emitLine(level, out->msg, out->file, out->line, out->function);
}

void flushRepeatedLines() {
    for (const auto& st : RepeatTimer::get().open()) {
        std::vector<RepeatedLine::State::Line> out;
        {
            std::lock_guard<std::mutex> l(st->mu);
            out = st->summaryLines();
        }
        for (const auto& line : out)
            emitLine(st->level, line.msg, line.file, line.line, line.function);
    }
}

RepeatedLine::RepeatedLine(LogLevel level, std::string what, std::chrono::milliseconds window)
    : RepeatedLine(
          level,
          [what = std::move(what)](std::uint64_t n, double seconds, std::string_view last) {
              return fmt::format("{} more {} within {}s, the last: {}", n, what, seconds, last);
          },
          window) {}

RepeatedLine::RepeatedLine(LogLevel level, Summary summary, std::chrono::milliseconds window)
    : level_(level), st_(std::make_shared<State>(level, std::move(summary), window)) {}

RepeatedLine::~RepeatedLine() {
    std::vector<State::Line> out;
    {
        std::lock_guard<std::mutex> l(st_->mu);
        out = st_->summaryLines();
        st_->reasons.clear();
        st_->others.reset();
    }
    for (const auto& line : out) emitLine(level_, line.msg, line.file, line.line, line.function);
}

void RepeatedLine::setWindow(std::chrono::milliseconds window) {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->window = window;
}

bool RepeatedLine::quiet() const {
    std::lock_guard<std::mutex> l(st_->mu);
    return st_->reasons.empty() && !st_->others;
}

void RepeatedLine::write(std::string_view reason, std::string msg, std::string_view file, int line,
                         std::string_view function, std::uint64_t count) {
    if (st_->take(st_, reason, msg, file, line, function, count))
        emitLine(level_, msg, file, line, function);
}

ManualRepeatClock::ManualRepeatClock() {
    RepeatTimer::get().manual(true);
}

ManualRepeatClock::~ManualRepeatClock() {
    RepeatTimer::get().manual(false);
}

void ManualRepeatClock::advance(std::chrono::milliseconds by) {
    gManualNow.fetch_add(std::chrono::duration_cast<Steady::duration>(by).count());
    RepeatTimer::get().ends();
}

}  // namespace vornviewer
