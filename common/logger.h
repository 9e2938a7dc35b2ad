// Process-wide leveled logging.
//
// Code logs through the helpers (logDebug, logInfo, logWarn, logError), which join their
// arguments into one message and hand it to the process-wide logger. The default logger is a
// ConsoleLogger at LogLevel::Info that writes one time-stamped line per message to the
// standard error stream:
//
//     [09:05:03.007] [INFO] message
//
// The minimum level and the process-wide logger may be changed at any time, also while other
// threads are logging. Logging works throughout the program's life: from static initialisers,
// static destructors, atexit handlers and thread_local destructors too. At exit, a logger the
// application set is released in the place static destruction gives the handle; whatever logs
// after that goes to a console logger.
//
// Console lines are written by a thread of the logger's own, so that no thread that logs can be
// held by a standard error nobody reads (a full pipe): see ConsoleLogger.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace quillon::common {

enum class LogLevel : std::int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Fatal = 5,
};

// "TRACE" ... "FATAL"; "UNKNOWN" for any number outside 0 to 5.
const char* levelName(LogLevel level) noexcept;

class ILogger {
public:
    virtual ~ILogger() {}
    // `message` is borrowed for the duration of the call only.
    virtual void log(LogLevel level, std::string_view message) = 0;
    virtual void setLevel(LogLevel level) = 0;
    virtual LogLevel getLevel() const = 0;
};

// Lines the console loggers hold for the standard error at most, counting a line's bytes as its
// message's plus 40. Beyond either bound a line is dropped and counted.
inline constexpr std::size_t kConsoleQueueLines = 10000;
inline constexpr std::size_t kConsoleQueueBytes = std::size_t{1} << 20;

// How long the end of a program waits for its queued console lines: at exit (after main
// returns or std::exit), and in each log call made after that.
inline constexpr std::chrono::milliseconds kConsoleExitWait{500};

// Writes each message at or above its minimum level (Info at construction) as one line on the
// standard error stream. All console loggers of the process share one queue, written by one
// thread that it starts at the first line, so lines from different threads and different
// loggers never interleave and keep the order in which they were logged; a line carries the
// time it was logged.
//
// log() never waits for the standard error: a line beyond the queue's bounds
// (kConsoleQueueLines, kConsoleQueueBytes) is dropped and counted, and once the standard error
// takes lines again, a WARN line saying how many were dropped stands in their place. The exit of
// the program waits for the queue up to kConsoleExitWait; a program that ends with std::_Exit or
// writes to the standard error itself calls flushConsoleLog() first. After fork(), the child starts
// with an empty queue and a writer of its own.
class ConsoleLogger : public ILogger {
public:
    ConsoleLogger() = default;

    void log(LogLevel level, std::string_view message) override;
    void setLevel(LogLevel level) override;
    LogLevel getLevel() const override;

private:
    std::atomic<LogLevel> minLevel{LogLevel::Info};
};

// Waits until every console line logged before the call is written, for `timeout` at most;
// false when the standard error did not take them in time (nobody reads it).
bool flushConsoleLog(std::chrono::milliseconds timeout = kConsoleExitWait);

// Console lines dropped since the program started because the standard error did not keep up.
std::uint64_t consoleLinesDropped();

// A copy of the process-wide handle; the logger stays alive while the copy is held.
std::shared_ptr<ILogger> getLogger();

// Replaces the process-wide logger. An empty pointer leaves the current logger in place. Lines
// a console logger took before are written first (waiting up to kConsoleExitWait for them), so
// that a logger writing to the standard error itself follows them.
void setLogger(std::shared_ptr<ILogger> logger);

// Hands one message to the process-wide logger.
void logMessage(LogLevel level, std::string_view message);

// Whether a message at `level` may be written: false only when the process-wide logger is a
// ConsoleLogger whose level is above `level` (any other logger filters for itself, and gets
// every message). One atomic load, so that a caller can skip building a costly message.
bool logEnabled(LogLevel level) noexcept;

namespace detail {

// Collects a message's text; unlike a string stream, it keeps its capacity when cleared.
class MessageBuffer final : public std::streambuf {
public:
    std::string text;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
};

struct MessageState {
    MessageBuffer buffer;
    std::ostream stream{&buffer};
    bool inUse = false;
};

// The stream a log call builds its message in. Each thread reuses one, since making a stream
// costs more than writing the line, reset to what a fresh string stream would start from (the
// default format and the global locale of the moment). A log call made while a message is being
// built (by an argument's operator<<), or after the thread's own state was destroyed at its exit,
// gets a fresh one.
class MessageStream {
public:
    MessageStream();
    ~MessageStream();
    MessageStream(const MessageStream&) = delete;
    MessageStream& operator=(const MessageStream&) = delete;

    std::ostream& stream() { return active->stream; }
    std::string_view text() const { return active->buffer.text; }

private:
    MessageState* active;
    std::unique_ptr<MessageState> nested;
};

}  // namespace detail

// Inserts every argument into a string stream, in order and without separators, and logs the
// result. The message is built before any level filter is applied (see logEnabled).
template <typename... Args>
void log(LogLevel level, const Args&... args) {
    detail::MessageStream message;
    (message.stream() << ... << args);
    logMessage(level, message.text());
}

template <typename... Args>
void logDebug(const Args&... args) {
    log(LogLevel::Debug, args...);
}

template <typename... Args>
void logInfo(const Args&... args) {
    log(LogLevel::Info, args...);
}

template <typename... Args>
void logWarn(const Args&... args) {
    log(LogLevel::Warn, args...);
}

template <typename... Args>
void logError(const Args&... args) {
    log(LogLevel::Error, args...);
}

}  // namespace quillon::common
