#include "common/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <locale>
#include <mutex>
#include <string>
#include <utility>

#if defined(__MINGW32__)
#include <pthread.h>
#endif

#include "common/log_line.h"
#include "common/platform_time.h"

namespace quillon::common {
namespace {

// Constant-initialised, so it is usable by loggers that run during static initialisation.
std::mutex consoleMutex;

// The local time of the second last written, guarded by consoleMutex: converting to local time
// costs more than the rest of the line, and it changes only once a second.
std::time_t cachedSecond = -1;
std::tm cachedLocalTime{};

// Each thread's reusable message state; null when the thread's state is gone.
#if defined(__MINGW32__)
// MinGW's emulated TLS frees a thread's thread_local storage before it runs the destructors of
// its thread_local objects, so such a destructor would free memory that is no longer its own.
// The state lives under a thread-specific key instead, whose destructor is handed the state.
detail::MessageState* threadMessageState() {
    static const pthread_key_t key = [] {
        pthread_key_t k{};
        pthread_key_create(&k,
                           [](void* state) { delete static_cast<detail::MessageState*>(state); });
        return k;
    }();
    auto* state = static_cast<detail::MessageState*>(pthread_getspecific(key));
    if (state == nullptr) {
        state = new detail::MessageState;
        pthread_setspecific(key, state);
    }
    return state;
}
#else
// A thread's thread_local objects are destroyed before the code that runs after them is done
// logging: on the main thread, static destructors and atexit handlers run after them; on any
// thread, so may other thread_local destructors. The flag is trivially destructible, so it stays
// readable then and sends those calls to a state of their own.
thread_local bool threadStateDestroyed = false;

struct ThreadMessageState {
    detail::MessageState state;
    ~ThreadMessageState() { threadStateDestroyed = true; }
};
thread_local ThreadMessageState threadState;

detail::MessageState* threadMessageState() {
    // The flag is read first: once it is set, the thread's state must not be touched.
    return threadStateDestroyed ? nullptr : &threadState.state;
}
#endif

// The process-wide handle. Its own mutex guards only the copy in and out, never a call through
// the logger, so it may be swapped while other threads log.
struct LoggerHandle {
    std::mutex mutex;
    std::shared_ptr<ILogger> logger = std::make_shared<ConsoleLogger>();

    std::shared_ptr<ILogger> load() {
        std::lock_guard<std::mutex> lock(mutex);
        return logger;
    }
};

// Releases the application's logger at exit, in the place static destruction gives the handle.
// The handle itself stays: static destructors and atexit handlers that run later still log,
// through a console logger.
struct ExitRelease {
    LoggerHandle& handle;

    ~ExitRelease() {
        std::shared_ptr<ILogger> released;
        {
            std::lock_guard<std::mutex> lock(handle.mutex);
            if (dynamic_cast<ConsoleLogger*>(handle.logger.get()) == nullptr) {
                released = std::exchange(handle.logger, std::make_shared<ConsoleLogger>());
            }
        }
    }
};

// Function-local so that code logging from another translation unit's static initialiser finds
// it constructed; never destroyed, so that code logging at exit finds it too.
LoggerHandle& loggerHandle() {
    static LoggerHandle* const handle = new LoggerHandle;
    static ExitRelease release{*handle};
    return *handle;
}

// Creates the console logger before main runs.
[[maybe_unused]] const bool handleReady = (loggerHandle(), true);

// Pieces wider than `width` cannot occur: the C runtime gives hours, minutes and seconds
// below 100.
char* putDigits(char* out, unsigned value, int width) noexcept {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

constexpr std::size_t kStackLineCapacity = 512;

}  // namespace

namespace detail {

MessageBuffer::int_type MessageBuffer::overflow(int_type ch) {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        text.push_back(traits_type::to_char_type(ch));
    }
    return traits_type::not_eof(ch);
}

std::streamsize MessageBuffer::xsputn(const char* s, std::streamsize n) {
    text.append(s, static_cast<std::size_t>(n));
    return n;
}

MessageStream::MessageStream() {
    MessageState* const state = threadMessageState();
    if (state == nullptr || state->inUse) {
        nested = std::make_unique<MessageState>();
        active = nested.get();
        return;
    }
    active = state;
    active->inUse = true;
    active->buffer.text.clear();
    // Everything a fresh string stream would start from. The global locale may have changed
    // since the last message, or an argument may have imbued another one; comparing first
    // spares the costly imbue in the usual case of no change.
    std::ostream& out = active->stream;
    const std::locale global;
    if (!(out.getloc() == global)) {
        out.imbue(global);
    }
    out.exceptions(std::ios_base::goodbit);
    out.clear();
    out.tie(nullptr);
    out.flags(std::ios_base::skipws | std::ios_base::dec);
    out.precision(6);
    out.width(0);
    out.fill(out.widen(' '));
}

MessageStream::~MessageStream() {
    if (!nested) {
        active->inUse = false;
    }
}

std::size_t formatLinePrefix(char* out, const std::tm& local, unsigned ms,
                             LogLevel level) noexcept {
    char* p = out;
    *p++ = '[';
    p = putDigits(p, static_cast<unsigned>(local.tm_hour), 2);
    *p++ = ':';
    p = putDigits(p, static_cast<unsigned>(local.tm_min), 2);
    *p++ = ':';
    p = putDigits(p, static_cast<unsigned>(local.tm_sec), 2);
    *p++ = '.';
    p = putDigits(p, ms, 3);
    *p++ = ']';
    *p++ = ' ';
    *p++ = '[';
    for (const char* c = levelName(level); *c != '\0'; ++c) {
        *p++ = *c;
    }
    *p++ = ']';
    *p++ = ' ';
    return static_cast<std::size_t>(p - out);
}

}  // namespace detail

const char* levelName(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Trace:
            return "TRACE";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Fatal:
            return "FATAL";
    }
    return "UNKNOWN";
}

void ConsoleLogger::log(LogLevel level, std::string_view message) {
    if (static_cast<std::int32_t>(level) <
        static_cast<std::int32_t>(minLevel.load(std::memory_order_relaxed))) {
        return;
    }
    std::lock_guard<std::mutex> lock(consoleMutex);

    // The time is read under the lock so that successive lines never go back in time.
    const auto now = std::chrono::system_clock::now();
    const std::time_t time = std::chrono::system_clock::to_time_t(now);
    const auto sinceEpoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const auto ms = static_cast<unsigned>(((sinceEpoch % 1000) + 1000) % 1000);
    if (time != cachedSecond) {
        cachedLocalTime = std::tm{};
        toLocalTime(time, cachedLocalTime);
        cachedSecond = time;
    }
    const std::tm& local = cachedLocalTime;

    // The whole line goes out in one write, so nothing else can land inside it. Straight to the
    // C stream: std::cerr would first flush std::cout, to which it is tied, on every line.
    char prefix[detail::kLinePrefixCapacity];
    const std::size_t prefixLength = detail::formatLinePrefix(prefix, local, ms, level);
    const std::size_t lineLength = prefixLength + message.size() + 1;
    if (lineLength <= kStackLineCapacity) {
        char line[kStackLineCapacity];
        std::char_traits<char>::copy(line, prefix, prefixLength);
        std::char_traits<char>::copy(line + prefixLength, message.data(), message.size());
        line[lineLength - 1] = '\n';
        std::fwrite(line, 1, lineLength, stderr);
    } else {
        std::string line;
        line.reserve(lineLength);
        line.append(prefix, prefixLength).append(message).push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    std::fflush(stderr);
}

void ConsoleLogger::setLevel(LogLevel level) {
    minLevel.store(level, std::memory_order_relaxed);
}

LogLevel ConsoleLogger::getLevel() const {
    return minLevel.load(std::memory_order_relaxed);
}

std::shared_ptr<ILogger> getLogger() {
    return loggerHandle().load();
}

void setLogger(std::shared_ptr<ILogger> logger) {
    if (!logger) {
        return;
    }
    LoggerHandle& handle = loggerHandle();
    {
        std::lock_guard<std::mutex> lock(handle.mutex);
        handle.logger.swap(logger);
    }
    // `logger` now holds the previous one, released here, outside the lock.
}

void logMessage(LogLevel level, std::string_view message) {
    // A copy keeps the logger alive even if another thread replaces it meanwhile.
    const std::shared_ptr<ILogger> logger = loggerHandle().load();
    if (logger) {
        logger->log(level, message);
    }
}

}  // namespace quillon::common
