#include "common/logger.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <locale>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#if defined(__MINGW32__)
#include <pthread.h>
#endif
#ifdef _WIN32
#include <io.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "common/log_line.h"
#include "common/platform_time.h"

namespace quillon::common {
namespace {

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

// What a queued line costs besides its message: the prefix, the newline and the entry.
constexpr std::size_t kLineOverhead = 40;

// Lines are written in pieces of at most this many bytes, each ending a line (a longer line is
// a piece alone): a pipe takes a write up to its atomic size whole, so no other writer of the
// same pipe can land inside a line.
constexpr std::size_t kWritePiece = 4096;

// Writes all of `size` bytes unless the descriptor fails; a line that cannot be written is
// lost, since nothing better can be done with it.
void writeAll(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
#ifdef _WIN32
        const unsigned piece = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        const int written = _write(fd, data, piece);
#else
        const ssize_t written = ::write(fd, data, size);
#endif
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

namespace detail {

struct ConsoleQueue::Shared {
    struct Entry {
        std::chrono::system_clock::time_point time;
        LogLevel level;
        std::string message;
        std::uint64_t number;
    };

    Shared(int descriptor, ConsoleQueueLimits bounds) : fd(descriptor), limits(bounds) {}

    // Queues a line; the caller holds `mutex`. The report of lines dropped before it goes first.
    void enqueue(std::chrono::system_clock::time_point time, LogLevel level, std::string message) {
        queueDropReport(time);
        bytes += message.size() + kLineOverhead;
        entries.push_back({time, level, std::move(message), ++queued});
    }

    // The caller holds `mutex`. The report is one short line beyond the bounds.
    void queueDropReport(std::chrono::system_clock::time_point time) {
        if (droppedUnreported > 0) {
            std::string report = std::to_string(std::exchange(droppedUnreported, 0)) +
                                 std::string(kDroppedLinesText);
            bytes += report.size() + kLineOverhead;
            entries.push_back({time, LogLevel::Warn, std::move(report), ++queued});
        }
    }

    // The writer's loop; `self` keeps the queue alive for as long as it runs, which may be
    // for good when the descriptor takes nothing.
    static void run(const std::shared_ptr<Shared>& self) {
#ifndef _WIN32
        // A reader that has gone fails the write instead of ending the process.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
#endif
        Shared& s = *self;
        std::unique_lock<std::mutex> lock(s.mutex);
        while (true) {
            s.wake.wait(lock, [&s] { return s.stopping || !s.entries.empty(); });
            if (s.entries.empty()) {
                return;
            }
            std::deque<Entry> batch;
            batch.swap(s.entries);
            s.bytes = 0;
            lock.unlock();
            const std::uint64_t last = s.write(batch);
            lock.lock();
            // Under the same lock as the report below, so that no flush sees the batch out and
            // the report not yet queued.
            s.written = last;
            s.flushed.notify_all();
            if (s.entries.empty()) {
                // Queued at once: no line is waiting that could carry it.
                s.queueDropReport(std::chrono::system_clock::now());
            }
        }
    }

    // Called by the writer alone, without the lock; returns the number of the batch's last
    // line, which the caller publishes.
    std::uint64_t write(const std::deque<Entry>& batch) {
        std::string piece;
        std::uint64_t last = 0;
        const auto send = [&] {
            writeAll(fd, piece.data(), piece.size());
            piece.clear();
            std::lock_guard<std::mutex> lock(mutex);
            written = last;
            flushed.notify_all();
        };
        for (const Entry& entry : batch) {
            const std::time_t time = std::chrono::system_clock::to_time_t(entry.time);
            const auto sinceEpoch =
                std::chrono::duration_cast<std::chrono::milliseconds>(entry.time.time_since_epoch())
                    .count();
            const auto ms = static_cast<unsigned>(((sinceEpoch % 1000) + 1000) % 1000);
            // Converting to local time costs more than the rest of the line, and it changes
            // only once a second.
            if (time != cachedSecond) {
                cachedLocalTime = std::tm{};
                toLocalTime(time, cachedLocalTime);
                cachedSecond = time;
            }
            char prefix[kLinePrefixCapacity];
            const std::size_t prefixLength =
                formatLinePrefix(prefix, cachedLocalTime, ms, entry.level);
            const std::size_t lineLength = prefixLength + entry.message.size() + 1;
            if (!piece.empty() && piece.size() + lineLength > kWritePiece) {
                send();
            }
            piece.append(prefix, prefixLength).append(entry.message).push_back('\n');
            last = entry.number;
        }
        writeAll(fd, piece.data(), piece.size());
        return last;
    }

    const int fd;
    const ConsoleQueueLimits limits;

    std::mutex mutex;  // guards what follows
    std::condition_variable wake;
    std::condition_variable flushed;
    std::deque<Entry> entries;
    std::size_t bytes = 0;
    std::uint64_t queued = 0;   // number of the last line queued
    std::uint64_t written = 0;  // number of the last line written
    std::uint64_t droppedUnreported = 0;
    bool started = false;
    bool stopping = false;

    std::atomic<std::uint64_t> droppedTotal{0};
    std::atomic<std::uint64_t> wakes{0};

    // The local time of the second last written; the writer's own.
    std::time_t cachedSecond = -1;
    std::tm cachedLocalTime{};
};

ConsoleQueue::ConsoleQueue(int fd, ConsoleQueueLimits limits)
    : shared(std::make_shared<Shared>(fd, limits)) {}

ConsoleQueue::~ConsoleQueue() {
    flush(kConsoleExitWait);
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->stopping = true;
    shared->wake.notify_all();
}

void ConsoleQueue::push(LogLevel level, std::string_view message) {
    std::string text(message);  // made before the lock, which is held as briefly as can be
    Shared& s = *shared;
    std::lock_guard<std::mutex> lock(s.mutex);
    // The writer sleeps only on an empty queue, and takes every line queued when it wakes: a
    // line that finds others queued is taken with them, without a wake of its own.
    const bool writerIdle = s.entries.empty();
    if (!writerIdle && (s.entries.size() >= s.limits.lines ||
                        s.bytes + text.size() + kLineOverhead > s.limits.bytes)) {
        ++s.droppedUnreported;
        s.droppedTotal.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The time is read under the lock so that successive lines never go back in time.
    s.enqueue(std::chrono::system_clock::now(), level, std::move(text));
    if (!s.started) {
        try {
            std::thread([self = shared] { Shared::run(self); }).detach();
            s.started = true;
        } catch (const std::system_error&) {
            // No thread to be had now: the lines wait, and the next line tries again.
        }
    }
    if (writerIdle) {
        s.wakes.fetch_add(1, std::memory_order_relaxed);
        s.wake.notify_one();
    }
}

bool ConsoleQueue::flush(std::chrono::milliseconds timeout) {
    Shared& s = *shared;
    std::unique_lock<std::mutex> lock(s.mutex);
    // Lines dropped and not reported yet are reported by the next line queued, whoever queues
    // it: the writer once its batch is out, or the next caller. That report is waited for too,
    // or a flush could end with the batch and leave the report for later.
    const std::uint64_t target = s.queued + (s.droppedUnreported > 0 ? 1 : 0);
    return s.flushed.wait_for(lock, timeout, [&s, target] { return s.written >= target; });
}

std::uint64_t ConsoleQueue::dropped() const {
    return shared->droppedTotal.load(std::memory_order_relaxed);
}

std::uint64_t ConsoleQueue::wakes() const {
    return shared->wakes.load(std::memory_order_relaxed);
}

}  // namespace detail

namespace {

// The queue of the process's standard error. Never destroyed, so that code logging at exit
// finds it; constant-initialised, so that loggers running during static initialisation can
// use it.
std::atomic<detail::ConsoleQueue*> stderrQueue{nullptr};

#ifndef _WIN32
// The child of a fork has none of the parent's threads: the writer is gone, and the queue's
// lock and condition variables may be in a state only those threads could leave. The child
// takes a fresh queue, and leaves the old one be.
void replaceQueueInChild() {
    stderrQueue.store(new detail::ConsoleQueue(2), std::memory_order_release);
}
#endif

detail::ConsoleQueue& standardErrorQueue() {
    if (detail::ConsoleQueue* queue = stderrQueue.load(std::memory_order_acquire)) {
        return *queue;
    }
    static const bool made = [] {
        stderrQueue.store(new detail::ConsoleQueue(2), std::memory_order_release);
#ifndef _WIN32
        pthread_atfork(nullptr, nullptr, replaceQueueInChild);
#endif
        return true;
    }();
    static_cast<void>(made);
    return *stderrQueue.load(std::memory_order_acquire);
}

// Set once the program has begun to exit: from then on, each console line is waited for,
// until one wait fails (the standard error takes nothing) and none is waited for again.
std::atomic<bool> exiting{false};
std::atomic<bool> exitWaitFailed{false};

void waitAtExit() {
    if (exitWaitFailed.load(std::memory_order_relaxed)) {
        return;
    }
    detail::ConsoleQueue* queue = stderrQueue.load(std::memory_order_acquire);
    if (queue != nullptr && !queue->flush(kConsoleExitWait)) {
        exitWaitFailed.store(true, std::memory_order_relaxed);
    }
}

// The lowest level the process-wide logger may write, for logEnabled(): a ConsoleLogger's own
// level, Trace for any other logger. Trace until the handle publishes, which is never wrong.
std::atomic<LogLevel> enabledFrom{LogLevel::Trace};

// The process-wide handle. Its own mutex guards only the copy in and out, never a call through
// the logger, so it may be swapped while other threads log.
struct LoggerHandle {
    std::mutex mutex;
    std::shared_ptr<ILogger> logger = std::make_shared<ConsoleLogger>();

    std::shared_ptr<ILogger> load() {
        std::lock_guard<std::mutex> lock(mutex);
        return logger;
    }

    // The caller holds `mutex`: each change of the logger or of its level publishes under it,
    // so the last to publish is the last change.
    void publishLevel() {
        const ILogger* const current = logger.get();
        const bool console = current != nullptr && typeid(*current) == typeid(ConsoleLogger);
        enabledFrom.store(console ? logger->getLevel() : LogLevel::Trace,
                          std::memory_order_relaxed);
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
                handle.publishLevel();
            }
        }
        released.reset();  // what its destructor logs is queued with the rest
        exiting.store(true);
        waitAtExit();
    }
};

// Function-local so that code logging from another translation unit's static initialiser finds
// it constructed; never destroyed, so that code logging at exit finds it too.
LoggerHandle& loggerHandle() {
    static LoggerHandle* const handle = [] {
        auto* made = new LoggerHandle;
        made->publishLevel();
#ifndef _WIN32
        // A fork taken while another thread holds the handle's lock would leave it locked for
        // good in the child, whose first log line would then wait for ever: the fork waits
        // for the lock instead, which is only ever held for a copy.
        pthread_atfork([] { handle->mutex.lock(); }, [] { handle->mutex.unlock(); },
                       [] { handle->mutex.unlock(); });
#endif
        return made;
    }();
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
    standardErrorQueue().push(level, message);
    if (exiting.load(std::memory_order_relaxed)) {
        waitAtExit();
    }
}

void ConsoleLogger::setLevel(LogLevel level) {
    minLevel.store(level, std::memory_order_relaxed);
    LoggerHandle& handle = loggerHandle();
    std::lock_guard<std::mutex> lock(handle.mutex);
    if (handle.logger.get() == this) {
        handle.publishLevel();
    }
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
        handle.publishLevel();
    }
    // `logger` now holds the previous one, released here, outside the lock.
    if (dynamic_cast<ConsoleLogger*>(logger.get()) != nullptr) {
        flushConsoleLog(kConsoleExitWait);
    }
}

bool flushConsoleLog(std::chrono::milliseconds timeout) {
    detail::ConsoleQueue* queue = stderrQueue.load(std::memory_order_acquire);
    return queue == nullptr || queue->flush(timeout);
}

std::uint64_t consoleLinesDropped() {
    detail::ConsoleQueue* queue = stderrQueue.load(std::memory_order_acquire);
    return queue == nullptr ? 0 : queue->dropped();
}

bool logEnabled(LogLevel level) noexcept {
    return static_cast<std::int32_t>(level) >=
           static_cast<std::int32_t>(enabledFrom.load(std::memory_order_relaxed));
}

void logMessage(LogLevel level, std::string_view message) {
    // A copy keeps the logger alive even if another thread replaces it meanwhile.
    const std::shared_ptr<ILogger> logger = loggerHandle().load();
    if (logger) {
        logger->log(level, message);
    }
}

}  // namespace quillon::common
