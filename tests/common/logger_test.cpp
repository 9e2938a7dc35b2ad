/*
 * Checks logging from the text of a single line up to the thread that writes lines to standard
 * error. The fixture tests log through the process-wide logger, capture standard error between two
 * flushes and compare the lines with a common pattern. The POSIX tests put a pipe in place of the
 * console and decide when it is read, so they can hold the writer inside a write, count dropped
 * lines and time how a queue or a process ends. Because the writer runs on its own thread, output
 * is compared only after a flush or once the writing side has ended.
 */
#include "common/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_line.h"

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves it to the program to declare this one; posix_spawn hands it to the child as its
// environment.
extern char** environ;
#endif

namespace quillon::common {
namespace {

// The newline that ends the text adds no empty entry, so "a\nb\n" gives two lines and the size can
// be compared directly with the number of messages.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

const std::regex& linePattern() {
    // Group 1 is the level name and group 2 the message. The dot does not match a newline, so a
    // match also shows that the text is one line. Compiled on first use and then shared.
    static const std::regex pattern(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[([A-Z]+)\] (.*)$)");
    return pattern;
}

// Console lines leave through the logger's writer thread: a capture starts once the lines
// before it are out, and is read once its own are.
void captureStderr() {
    // A fatal assertion needs a function returning void, and it leaves only this helper: after a
    // timeout the calling test goes on without a capture having begun.
    ASSERT_TRUE(flushConsoleLog(std::chrono::seconds(30)));
    ::testing::internal::CaptureStderr();
}

std::string capturedStderr() {
    // Not fatal, because the capture has to be ended even after a timeout: that is what gives the
    // process its own standard error back.
    EXPECT_TRUE(flushConsoleLog(std::chrono::seconds(30)));
    return ::testing::internal::GetCapturedStderr();
}

// Keeps the process-wide logger as it was before each test.
class LoggerTest : public ::testing::Test {
protected:
    // The level is set here as well as in TearDown, so a test starts at Info even when a test
    // outside this fixture changed it.
    void SetUp() override {
        original = getLogger();
        original->setLevel(LogLevel::Info);
    }
    void TearDown() override {
        // Puts back whatever `original` points to at this moment. A test that resets the pointer
        // must therefore assign a new logger before it ends, or the next line dereferences null.
        setLogger(original);
        original->setLevel(LogLevel::Info);
    }

    // Shares ownership, so the console logger survives while a test has another logger installed.
    std::shared_ptr<ILogger> original;
};

struct Record {
    LogLevel level;
    std::string message;
};

// Stores what it is given whatever the level: `minLevel` is only remembered, never applied. A
// message missing from `records` was therefore held back before it reached the logger.
class RecordingLogger : public ILogger {
public:
    void log(LogLevel level, std::string_view message) override {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back({level, std::string(message)});
    }
    void setLevel(LogLevel level) override { minLevel = level; }
    LogLevel getLevel() const override { return minLevel; }

    // Guards `records` against concurrent log() calls. The tests read the vector without it, once
    // the logging is over.
    std::mutex mutex;
    std::vector<Record> records;
    // Higher than most levels the tests log at, so that a helper wrongly filtering by getLevel()
    // would lose messages.
    LogLevel minLevel = LogLevel::Error;
};

TEST(LevelNameTest, NamesEveryLevelAndUnknownOutsideTheRange) {
    const std::pair<int, const char*> cases[] = {{0, "TRACE"},   {1, "DEBUG"},   {2, "INFO"},
                                                 {3, "WARN"},    {4, "ERROR"},   {5, "FATAL"},
                                                 {6, "UNKNOWN"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (const auto& [number, name] : cases) {
        EXPECT_STREQ(levelName(static_cast<LogLevel>(number)), name) << number;
    }
}

TEST(LinePrefixTest, PadsEveryTimeFieldWithZeros) {
    struct Case {
        int hour, minute, second;
        unsigned ms;
        LogLevel level;
        const char* expected;
    };
    // The small numbers show the padding: 7 ms must come out as 007, 40 ms as 040, and hour 9 as
    // 09.
    const Case cases[] = {
        {9, 5, 3, 7, LogLevel::Info, "[09:05:03.007] [INFO] "},
        {0, 0, 0, 0, LogLevel::Debug, "[00:00:00.000] [DEBUG] "},
        {23, 59, 59, 999, LogLevel::Error, "[23:59:59.999] [ERROR] "},
        {12, 30, 45, 40, static_cast<LogLevel>(7), "[12:30:45.040] [UNKNOWN] "},
    };
    for (const Case& c : cases) {
        // Zeroed first, since only the three time fields are filled in below.
        std::tm local{};
        local.tm_hour = c.hour;
        local.tm_min = c.minute;
        local.tm_sec = c.second;
        char out[detail::kLinePrefixCapacity];
        const std::size_t n = detail::formatLinePrefix(out, local, c.ms, c.level);
        // The text is taken by its returned length, so the check does not depend on a terminating
        // zero in the buffer.
        EXPECT_EQ(std::string(out, n), c.expected);
    }
}

TEST_F(LoggerTest, DefaultLoggerWritesOneLinePerMessageAtInfoAndAbove) {
    EXPECT_EQ(original->getLevel(), LogLevel::Info);
    ::testing::internal::CaptureStdout();
    captureStderr();
    logDebug("hidden ", 1);
    logInfo("port ", 8765, '!');
    logWarn("careful");
    logError("broken: ", 2.5);
    // Filtering goes by the number: 7 lies above Info, so the line is written under the name
    // UNKNOWN, while -1 on the next line lies below it and is dropped. With the debug message
    // dropped too, four of the six calls leave a line.
    log(static_cast<LogLevel>(7), "odd level");
    log(static_cast<LogLevel>(-1), "negative level");
    const std::string err = capturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "");
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"INFO", "port 8765!"},
        {"WARN", "careful"},
        {"ERROR", "broken: 2.5"},
        {"UNKNOWN", "odd level"},
    };
    const auto lines = splitLines(err);
    // Fatal, because the loop indexes `expected` by the position in `lines`.
    ASSERT_EQ(lines.size(), expected.size()) << err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, linePattern())) << lines[i];
        EXPECT_EQ(m[1], expected[i].first);
        EXPECT_EQ(m[2], expected[i].second);
    }
}

TEST_F(LoggerTest, LineCarriesTheLocalTimeOfDay) {
    // The logger's clock: std::time() may read a coarser clock that lags it by a tick.
    using std::chrono::system_clock;
    // The line is logged at some moment between `before` and `after`. The two can fall in
    // different seconds, so the loop below accepts any second from one to the other instead of a
    // single value.
    const std::time_t before = system_clock::to_time_t(system_clock::now());
    captureStderr();
    logInfo("now");
    const std::string err = capturedStderr();
    const std::time_t after = system_clock::to_time_t(system_clock::now());

    int h = 0, m = 0, s = 0;
    // Reads up to the point before the milliseconds; a result of 3 means that hour, minute and
    // second were all found.
    ASSERT_EQ(std::sscanf(err.c_str(), "[%d:%d:%d.", &h, &m, &s), 3) << err;
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        ASSERT_NE(std::localtime(&t), nullptr);
        // Copied out, because std::localtime returns a pointer to storage that a later call
        // overwrites.
        local = *std::localtime(&t);
        matched = matched || (local.tm_hour == h && local.tm_min == m && local.tm_sec == s);
    }
    EXPECT_TRUE(matched) << err;
}

TEST_F(LoggerTest, MessagesAreWrittenByteForByte) {
    const std::string longMessage(2000, 'x');  // longer than any stack buffer
    // A newline inside a message is written as it is, with no second prefix. The last case gives
    // its lengths because a string built from a plain literal would stop at the zero byte: 3 + 1 +
    // 4 = 8 for the message, and 2 + 8 + 1 = 11 with the bracket, space and newline around it.
    const std::pair<std::string, std::string> cases[] = {
        {"", "] \n"},
        {"first\nsecond", "] first\nsecond\n"},
        {longMessage, "] " + longMessage + "\n"},
        {std::string("nul\0byte", 8), std::string("] nul\0byte\n", 11)},
    };
    for (const auto& [message, ending] : cases) {
        captureStderr();
        logInfo(message);
        const std::string err = capturedStderr();
        // Guards the subtraction below, which would wrap around if the output were shorter than
        // the expected ending.
        ASSERT_GE(err.size(), ending.size());
        EXPECT_EQ(err.substr(err.size() - ending.size()), ending);
        // The time part "[09:05:03.007] " is 15 characters long, so the level starts at index 15.
        // Other tests cut the time off with substr(15) for the same reason.
        EXPECT_EQ(err.find("[INFO]"), 15u);
    }
}

// Logs a line of its own while the message it is part of is being built.
struct LogsWhilePrinted {};
std::ostream& operator<<(std::ostream& out, const LogsWhilePrinted&) {
    // Runs while the outer message is half built. If both used the same stream state, the outer
    // text would lose its beginning or pick up the inner one.
    logWarn("inner ", 2);
    return out << "printed";
}

TEST_F(LoggerTest, EachMessageStartsFromAFreshFormat) {
    captureStderr();
    // Sets the base, the width and the fill: 255 prints as ff, and 1 in a field of six as *****1.
    // The next call must print 255 in decimal, which fails if the flags stay behind.
    logInfo(std::hex, 255, ' ', std::setw(6), std::setfill('*'), 1);
    logInfo(255, ' ', 1.5);
    logInfo("outer ", LogsWhilePrinted{}, " done");
    const auto lines = splitLines(capturedStderr());
    // Three calls give four lines. The inner warning comes before its outer message, because it is
    // complete and logged while the outer one is still being formatted.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(15), "[INFO] ff *****1");
    EXPECT_EQ(lines[1].substr(15), "[INFO] 255 1.5");
    EXPECT_EQ(lines[2].substr(15), "[WARN] inner 2");
    EXPECT_EQ(lines[3].substr(15), "[INFO] outer printed done");
}

// Groups thousands with an apostrophe, so that a number shows which locale formatted it.
struct ApostropheGrouping : std::numpunct<char> {
    char do_thousands_sep() const override { return '\''; }
    // The character's value is the group size, and the last group size repeats: 1234567 becomes
    // 1'234'567.
    std::string do_grouping() const override { return "\3"; }
};

const std::locale& groupingLocale() {
    // The locale takes ownership of the facet and deletes it, so the bare new leaks nothing.
    static const std::locale locale(std::locale::classic(), new ApostropheGrouping);
    return locale;
}

// Imbues the stream it is printed to, as some formatting helpers do.
struct ImbuesTheStream {};
std::ostream& operator<<(std::ostream& out, const ImbuesTheStream&) {
    // The locale stays on the stream after this operator returns, so it also formats what follows
    // in the same message.
    out.imbue(groupingLocale());
    return out << 1234567;
}

std::string freshlyFormatted(int value) {
    // A new stream takes the global locale as it is at this moment, which gives the text a logged
    // number has to match.
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST_F(LoggerTest, MessagesFollowTheGlobalLocaleOfTheirMoment) {
    // This thread's message state is made here, under the classic locale.
    captureStderr();
    logInfo(1234567);
    // The global locale belongs to the whole process. It is put back three lines further on, with
    // no fatal assertion in between that could leave the test early and pass the grouping on to
    // later tests.
    const std::locale previous = std::locale::global(groupingLocale());
    const std::string grouped = freshlyFormatted(1234567);
    logInfo(1234567);
    std::locale::global(previous);
    const std::string plain = freshlyFormatted(1234567);
    logInfo(1234567);
    logInfo(ImbuesTheStream{}, ' ', 1234567);
    logInfo(1234567);
    const auto lines = splitLines(capturedStderr());

    EXPECT_EQ(grouped, "1'234'567");
    EXPECT_EQ(plain, "1234567");
    // The five calls in order: classic, grouped by the global locale, classic again, grouped by an
    // argument, classic again. The last one shows that the imbued locale is gone with its message.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].substr(15), "[INFO] " + plain);
    EXPECT_EQ(lines[1].substr(15), "[INFO] " + grouped);
    EXPECT_EQ(lines[2].substr(15), "[INFO] " + plain);
    // The argument's locale holds for the rest of its own message only.
    EXPECT_EQ(lines[3].substr(15), "[INFO] " + grouped + " " + grouped);
    EXPECT_EQ(lines[4].substr(15), "[INFO] " + plain);
}

TEST_F(LoggerTest, LevelFilterFollowsSetLevel) {
    original->setLevel(LogLevel::Debug);
    EXPECT_EQ(original->getLevel(), LogLevel::Debug);
    captureStderr();
    logDebug("debug visible");
    std::string err = capturedStderr();
    EXPECT_NE(err.find("] [DEBUG] debug visible\n"), std::string::npos) << err;

    original->setLevel(LogLevel::Error);
    EXPECT_EQ(original->getLevel(), LogLevel::Error);
    captureStderr();
    logInfo("info dropped");
    logWarn("warn dropped");
    logError("error kept");
    err = capturedStderr();
    const auto lines = splitLines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_NE(lines[0].find("[ERROR] error kept"), std::string::npos);
}

TEST_F(LoggerTest, LogEnabledFollowsTheConsoleLevelAndLetsAnyOtherLoggerFilterForItself) {
    struct Row {
        const char* name;
        bool console;  // the console logger in place, else a logger of the application's
        LogLevel set;
        LogLevel asked;
        bool enabled;
    };
    // For the console logger the answer is whether the asked level reaches the set one. For
    // another logger it is true even for Trace under Error, since that logger has to see the
    // message to decide for itself.
    const Row rows[] = {
        {"console at Info, Info", true, LogLevel::Info, LogLevel::Info, true},
        {"console at Info, Debug", true, LogLevel::Info, LogLevel::Debug, false},
        {"console at Warn, Info", true, LogLevel::Warn, LogLevel::Info, false},
        {"console at Warn, Error", true, LogLevel::Warn, LogLevel::Error, true},
        {"console at Debug, Debug", true, LogLevel::Debug, LogLevel::Debug, true},
        {"console at Error, Warn", true, LogLevel::Error, LogLevel::Warn, false},
        {"application's at Error, Trace", false, LogLevel::Error, LogLevel::Trace, true},
        {"application's at Error, Info", false, LogLevel::Error, LogLevel::Info, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.console) {
            // Needed in each console row, as the row before may have left a recorder installed.
            setLogger(original);
            original->setLevel(row.set);
        } else {
            auto recorder = std::make_shared<RecordingLogger>();
            recorder->setLevel(row.set);
            setLogger(recorder);
        }
        EXPECT_EQ(logEnabled(row.asked), row.enabled);
    }
    // A console logger that is not the process's own does not change the answer.
    setLogger(original);
    original->setLevel(LogLevel::Warn);
    // Set to Trace, the most permissive level, while the process's logger stays at Warn. If the
    // answer came from whichever console logger was set last, Info would be enabled here.
    ConsoleLogger other;
    other.setLevel(LogLevel::Trace);
    EXPECT_FALSE(logEnabled(LogLevel::Info));
}

TEST_F(LoggerTest, SetLoggerWithEmptyPointerKeepsTheCurrentLogger) {
    setLogger(nullptr);
    EXPECT_EQ(getLogger(), original);
    // The same empty pointer, but with the type spelled out instead of converted from nullptr.
    setLogger(std::shared_ptr<ILogger>());
    EXPECT_EQ(getLogger(), original);
}

TEST_F(LoggerTest, ReplacementLoggerReceivesEveryHelperCall) {
    // Only the test's copy keeps the process-wide console logger alive now.
    std::weak_ptr<ILogger> console = original;
    auto recorder = std::make_shared<RecordingLogger>();
    // The order matters: setLogger() must give up its own reference to the console logger here, so
    // that the reset below releases the last one. An `expired()` that is false would mean somebody
    // still holds the old logger.
    setLogger(recorder);
    original.reset();
    EXPECT_TRUE(console.expired());
    EXPECT_EQ(getLogger(), recorder);

    captureStderr();
    logDebug("d", 1);
    logInfo("i", 2);
    logWarn("w", 3);
    logError("e", 4);
    log(LogLevel::Trace, "t", 0);
    logMessage(LogLevel::Fatal, "f5");
    // Nothing may reach the console, now that another logger is in place.
    EXPECT_EQ(capturedStderr(), "");

    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Debug, "d1"}, {LogLevel::Info, "i2"},  {LogLevel::Warn, "w3"},
        {LogLevel::Error, "e4"}, {LogLevel::Trace, "t0"}, {LogLevel::Fatal, "f5"}};
    ASSERT_EQ(recorder->records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recorder->records[i].level, expected[i].first);
        EXPECT_EQ(recorder->records[i].message, expected[i].second);
    }

    // TearDown dereferences `original`, which was reset above. This new logger then becomes the
    // process's own for the tests that follow.
    original = std::make_shared<ConsoleLogger>();  // restored by TearDown
}

TEST_F(LoggerTest, ConcurrentThreadsWriteWholeLines) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 200;
    captureStderr();
    std::vector<std::thread> threads;
    // Threads 0 and 2 pad with 40 characters, 1 and 3 with 700, and each uses its own letter, so a
    // line mixed from two threads cannot equal the expected text.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Every other message is too long for the stack buffer.
            const std::string padding(t % 2 == 0 ? 40 : 700, static_cast<char>('a' + t));
            for (int i = 0; i < kLinesPerThread; ++i) {
                logInfo("thread ", t, " line ", i, ' ', padding);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string err = capturedStderr();

    const auto lines = splitLines(err);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    // The next line number expected from each thread. Lines of different threads may interleave in
    // any order, so order is checked per thread.
    std::vector<int> nextLine(kThreads, 0);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, linePattern())) << line.substr(0, 80);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(m[2].str().c_str(), "thread %d line %d", &t, &i), 2);
        // The parsed number is used as an index below, so its range is checked first and fatally.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // Each thread's lines stay whole and in the order it wrote them.
        EXPECT_EQ(i, nextLine[t]++);
        const std::string padding(t % 2 == 0 ? 40 : 700, static_cast<char>('a' + t));
        EXPECT_EQ(m[2].str(),
                  "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
    }
}

TEST_F(LoggerTest, LoggerAndLevelCanChangeWhileOtherThreadsLog) {
    std::atomic<bool> stop{false};
    captureStderr();
    std::thread writer([&stop] {
        // Ends at 2000 lines or as soon as the changes are over, whichever comes first. How many
        // lines get through depends on timing, so their number is not checked.
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            logError("busy ", i);
        }
    });
    for (int i = 0; i < 50; ++i) {
        // Even rounds set Fatal, which drops the writer's errors, and odd rounds Info, which lets
        // them pass.
        original->setLevel(i % 2 == 0 ? LogLevel::Fatal : LogLevel::Info);
        // This recorder is replaced at once, possibly while the writer is inside its log(). The
        // writer needs a reference of its own for the call, or it would use a destroyed logger.
        setLogger(std::make_shared<RecordingLogger>());
        setLogger(original);
    }
    stop.store(true);
    writer.join();
    // The text is not looked at, but the call is needed to end the capture.
    capturedStderr();
    EXPECT_EQ(getLogger(), original);
}

#ifndef _WIN32
// A pipe whose reading end only the test reads, and only when it says so.
struct Pipe {
    // Both ends stay at -1 when the pipe cannot be made, which the tests check through `readEnd`.
    // There is no destructor: the tests close the ends by hand, because it matters when an end
    // closes, and one test leaves its writing end open on purpose.
    int readEnd = -1;
    int writeEnd = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            readEnd = fds[0];
            writeEnd = fds[1];
        }
    }
};

// Appends what the pipe holds, waiting up to `waitMs` for it; false when nothing came.
bool readSome(int fd, std::string& out, int waitMs) {
    pollfd ready{fd, POLLIN, 0};
    // Zero means that the time ran out, a negative result an error.
    if (::poll(&ready, 1, waitMs) <= 0) {
        return false;
    }
    char buffer[65536];
    // Does not block after a successful poll: it returns what is there, up to the size of the
    // buffer. Zero means that no writer is left.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
        return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// The count the line reporting dropped lines gives, or 0 when the line is not one.
std::uint64_t reportedDrops(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, linePattern()) || m[1] != "WARN") {
        return 0;
    }
    const std::string message = m[2];
    const std::size_t at = message.find(detail::kDroppedLinesText);
    // The fixed text must be the end of the message. What stands before it is then the count, so
    // "12" followed by the text gives 12.
    if (at == std::string::npos || at + detail::kDroppedLinesText.size() != message.size()) {
        return 0;
    }
    return std::stoull(message.substr(0, at));
}

TEST_F(LoggerTest, StandardErrorNobodyReadsHoldsNoCallerAndDropsAreReportedOnceRead) {
    // Lines still queued from earlier tests would otherwise go into the pipe and break the
    // numbering checked below.
    ASSERT_TRUE(flushConsoleLog(std::chrono::seconds(30)));
    Pipe pipe;
    ASSERT_GE(pipe.readEnd, 0);
    const int savedStderr = ::dup(2);
    ASSERT_GE(savedStderr, 0);
    ASSERT_EQ(::dup2(pipe.writeEnd, 2), 2);
    // The counter covers the whole process, so the test compares its growth and not its value.
    const std::uint64_t droppedBefore = consoleLinesDropped();

    // Far more than the pipe and the queue hold together.
    constexpr int kCalls = 10000;
    // Over 10000 calls the padding alone comes to two million characters.
    const std::string padding(200, 'p');
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};
    // The calls run on a thread of their own, so that the test can give up waiting when they are
    // held and still read the pipe, which lets them finish.
    std::thread caller([&] {
        for (int i = 0; i < kCalls; ++i) {
            logInfo("filler ", i, ' ', padding);
        }
        std::lock_guard<std::mutex> lock(mutex);
        took = std::chrono::steady_clock::now() - start;
        done = true;
        finished.notify_all();
    });
    bool returned = false;
    {
        // A bound for a loaded sanitizer build: the calls take milliseconds.
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a caller that finished before this wait began, whose notification
        // nobody was there to receive.
        returned = finished.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    EXPECT_TRUE(returned) << "the log calls were held by a standard error nobody reads";

    // The reader starts; it reads until every line logged is out.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool drained = false;
    while (!drained && std::chrono::steady_clock::now() < deadline) {
        // Reading and asking for the flush alternate on this thread. A long flush here would wait
        // for a writer that is itself waiting for this read.
        readSome(pipe.readEnd, text, 50);
        bool callerDone = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            callerDone = done;
        }
        // With no time to wait, the flush only asks whether everything is out. It is asked after
        // the caller is done, since before that an empty queue could fill again. What remains is
        // then in the pipe itself and is read until nothing comes.
        if (callerDone && flushConsoleLog(std::chrono::milliseconds(0))) {
            while (readSome(pipe.readEnd, text, 0)) {
            }
            drained = true;
        }
    }
    caller.join();
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    ::close(pipe.readEnd);
    ::close(pipe.writeEnd);
    // Checked only now, with the caller joined and standard error put back, so that a failure here
    // leaves neither behind for later tests.
    ASSERT_TRUE(drained);
    std::printf("%d log calls into a full pipe took %.1f ms\n", kCalls,
                std::chrono::duration<double, std::milli>(took).count());

    // Every line in order, and in the place of each run of dropped lines, their count.
    const auto lines = splitLines(text);
    ASSERT_FALSE(lines.empty());
    int next = 0;
    std::uint64_t reported = 0;
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, linePattern())) << line.substr(0, 80);
        // A report stands for that many missing messages in a row. If "filler 41" is followed by a
        // report of 100, the next line has to be "filler 142".
        if (const std::uint64_t dropped = reportedDrops(line)) {
            reported += dropped;
            next += static_cast<int>(dropped);
            continue;
        }
        ASSERT_EQ(m[2].str(), "filler " + std::to_string(next) + " " + padding);
        ++next;
    }
    // Written and dropped lines together account for all calls. The two checks after it show that
    // the queue really overflowed and that the reports agree with the counter.
    EXPECT_EQ(next, kCalls);
    EXPECT_GT(reported, 0u);
    EXPECT_EQ(consoleLinesDropped() - droppedBefore, reported);
}

// A program whose standard error nobody reads ends all the same, once its wait at exit is over.
TEST(ConsoleExitTest, ProgramWithAStandardErrorNobodyReadsEnds) {
    Pipe pipe;
    ASSERT_GE(pipe.readEnd, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe.writeEnd, 2);
    // The child must not hold a reading end of its own, so that the test's end is the only one
    // there is.
    posix_spawn_file_actions_addclose(&actions, pipe.readEnd);
    // posix_spawn takes its arguments as pointers to non-const characters, so these are arrays and
    // not literals.
    char program[] = QUILLON_LOGGER_LIFETIME_PROGRAM;
    char scenario[] = "unread-stderr";
    char* argv[] = {program, scenario, nullptr};
    pid_t child = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    ::close(pipe.writeEnd);

    // Polled with a deadline; the pipe is never read meanwhile.
    int status = 0;
    pid_t ended = 0;
    // The reading end stays open until the child is gone. Closing it earlier would make the
    // child's writes fail instead of block, and the test would no longer cover a full pipe.
    while (ended == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) {
            // Poll ignores a negative descriptor, so this is just a pause of 10 ms.
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10);
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // `ended` stays 0 after the kill, so the assertion below still fails; the second wait only
    // collects the child.
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::close(pipe.readEnd);
    ASSERT_EQ(ended, child) << "the program did not end with its standard error unread";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::printf("a program logging 10000 lines into a full pipe ended after %.1f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
}

// The child of a fork has none of its parent's threads, the console writer included.
TEST(ConsoleForkTest, ChildOfAForkLogsThroughAWriterOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support starting threads after a fork";
#else
    logInfo("the parent's writer runs before the fork");
    // Also empties the queue before the fork. The child starts with a copy of the parent's memory,
    // and a line still queued there could appear beside its own.
    ASSERT_TRUE(flushConsoleLog(std::chrono::seconds(30)));
    Pipe pipe;
    ASSERT_GE(pipe.readEnd, 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipe.writeEnd, 2);
        // The child leaves through _exit, so that it runs neither the remaining tests nor the exit
        // handlers inherited from the parent. Status 3 stands for a flush that did not finish in
        // time.
        logInfo("the child of the fork logs");
        ::_exit(flushConsoleLog(std::chrono::seconds(30)) ? 0 : 3);
    }
    ::close(pipe.writeEnd);
    // The child's end closes when it exits: read to the end, within a deadline.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{pipe.readEnd, POLLIN, 0};
        // Poll also returns when the last writing end closes. The read then gives 0, which ends
        // the loop; that is why the parent closed its own writing end first.
        if (::poll(&ready, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(pipe.readEnd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    pid_t ended = 0;
    while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10);
        }
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ::close(pipe.readEnd);
    ASSERT_EQ(ended, child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto lines = splitLines(text);
    // Exactly one line: the child's own, with nothing of the parent's repeated.
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].substr(15), "[INFO] the child of the fork logs");
#endif
}

// Another thread reads the logger in a loop (below the level, so nothing is written) while this
// one forks: a child forked while that thread held the logger's lock must still log and end.
TEST(ConsoleForkTest, AForkWhileAnotherThreadLogsLeavesTheChildFreeToLog) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support starting threads after a fork";
#else
    const LogLevel kept = getLogger()->getLevel();
    getLogger()->setLevel(LogLevel::Info);
    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
        while (!stop.load(std::memory_order_relaxed)) {
            logDebug("below the level");
        }
    });
    int hung = 0;
    // Whether a fork falls into the moment the other thread holds the lock is chance, so it is
    // tried 40 times.
    for (int i = 0; i < 40; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Below the level, so the child needs no writer thread and the call tests nothing but
            // the path through the logger.
            logDebug("the child logs");
            ::_exit(0);
        }
        EXPECT_GE(child, 0);
        if (child < 0) {
            // Leaves only the loop: the busy thread still has to be stopped and joined, since
            // destroying a joinable std::thread terminates the program.
            break;
        }
        int status = 0;
        pid_t ended = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
            ended = ::waitpid(child, &status, WNOHANG);
            if (ended == 0) {
                pollfd none{-1, 0, 0};
                ::poll(&none, 0, 5);  // polling the child's end, not waiting for an event
            }
        }
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            // Counted and checked after the join, for the same reason; the count also tells a rare
            // hang from a constant one.
            ++hung;
        }
    }
    stop.store(true);
    busy.join();
    getLogger()->setLevel(kept);
    EXPECT_EQ(hung, 0) << "children that never ended out of 40";
#endif
}

TEST(ConsoleQueueTest, DestructionWithAPipeNobodyReadsReturnsWithinItsBound) {
    Pipe pipe;
    ASSERT_GE(pipe.readEnd, 0);
    // Held by pointer, so that the test can destroy it at a chosen point and time the destructor
    // alone.
    auto queue = std::make_unique<detail::ConsoleQueue>(pipe.writeEnd,
                                                        detail::ConsoleQueueLimits{100, 1 << 20});
    // More than any pipe holds, with nothing read: the writer cannot get it all out.
    const std::string padding(1000, 'p');
    for (int i = 0; i < 1000; ++i) {
        queue->push(LogLevel::Info, padding);
    }
    EXPECT_GT(queue->dropped(), 0u);
    // Confirms that lines are still waiting, without which the destructor would have nothing to
    // wait for.
    EXPECT_FALSE(queue->flush(std::chrono::milliseconds(10)));

    const auto start = std::chrono::steady_clock::now();
    queue.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    // With nobody reading, the destructor uses its whole wait before it gives up. An earlier
    // return would mean that it abandoned the lines at once.
    EXPECT_GE(took, kConsoleExitWait);
    // The bound, with room for a loaded machine.
    EXPECT_LT(took, kConsoleExitWait + std::chrono::seconds(5));
    // The writer left behind ends once its writes fail. The writing end stays open, so that its
    // number is never another descriptor's while the writer may still use it.
    ::close(pipe.readEnd);
}

TEST(ConsoleQueueTest, LinesQueuedWhileTheWriterIsBusyLeaveWithoutWakingItEach) {
    Pipe pipe;
    ASSERT_GE(pipe.readEnd, 0);
    std::string text;
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 100;
    {
        detail::ConsoleQueue queue(pipe.writeEnd);
        // A first line longer than any pipe holds: once its first bytes can be read, the writer
        // is inside its write and stays there until the test reads on.
        const std::string first(std::size_t{1} << 20, 'f');
        queue.push(LogLevel::Info, first);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The first bytes arriving are the sign that the writer has taken the long line. The
        // deadline keeps a writer that never starts from hanging the test.
        while (text.empty() && std::chrono::steady_clock::now() < deadline) {
            readSome(pipe.readEnd, text, 50);
        }
        ASSERT_FALSE(text.empty());
        // Taken after the writer is known to be busy, so the wake for the long line is already
        // counted.
        const std::uint64_t wakesBefore = queue.wakes();

        std::vector<std::thread> loggers;
        for (int t = 0; t < kThreads; ++t) {
            loggers.emplace_back([&queue, t] {
                for (int i = 0; i < kLinesEach; ++i) {
                    queue.push(LogLevel::Warn,
                               "thread " + std::to_string(t) + " line " + std::to_string(i));
                }
            });
        }
        // Nothing is read from the pipe while the loggers run, so the writer cannot return from
        // its write and their 400 lines gather in the queue.
        for (std::thread& logger : loggers) {
            logger.join();
        }
        // Only the first of them found the queue empty.
        EXPECT_EQ(queue.wakes() - wakesBefore, 1u);

        std::atomic<bool> stop{false};
        // From here until the join `text` belongs to this thread; the test touches it before and
        // after, so it needs no lock.
        std::thread reader([&] {
            while (!stop.load()) {
                readSome(pipe.readEnd, text, 10);
            }
        });
        // Can succeed only because the reader is running: the writer still has most of the long
        // line to write.
        EXPECT_TRUE(queue.flush(std::chrono::seconds(30)));
        EXPECT_EQ(queue.dropped(), 0u);
        stop.store(true);
        reader.join();
    }
    // The queue is destroyed by now and writes no more. This takes what the reader left in the
    // pipe when it was stopped.
    while (readSome(pipe.readEnd, text, 0)) {
    }
    ::close(pipe.readEnd);
    ::close(pipe.writeEnd);
    const auto lines = splitLines(text);
    // The long line and 4 * 100 queued ones, 401 in all.
    ASSERT_EQ(lines.size(), std::size_t{1 + kThreads * kLinesEach});
    std::vector<int> next(kThreads, 0);
    // Starts at 1 to pass over the long line, which has another level and no thread number.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, linePattern())) << lines[i];
        EXPECT_EQ(m[1], "WARN");
        // Each thread's lines in the order it queued them.
        int t = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(m[2].str().c_str(), "thread %d line %d", &t, &n), 2) << lines[i];
        ASSERT_TRUE(t >= 0 && t < kThreads) << lines[i];
        EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++);
    }
}

TEST(ConsoleQueueTest, LinesLeaveInOrderWithTheirLevelAndNothingIsDroppedWhileRead) {
    Pipe pipe;
    ASSERT_GE(pipe.readEnd, 0);
    std::string text;
    {
        // The inner block destroys the queue, and with it the use of the writing end, before that
        // end is closed below.
        detail::ConsoleQueue queue(pipe.writeEnd);
        // A reader keeps up: fewer lines than the queue holds are never dropped.
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop.load()) {
                readSome(pipe.readEnd, text, 10);
            }
        });
        for (int i = 0; i < 2000; ++i) {
            queue.push(i % 2 == 0 ? LogLevel::Info : LogLevel::Error, "line " + std::to_string(i));
        }
        EXPECT_TRUE(queue.flush(std::chrono::seconds(30)));
        EXPECT_EQ(queue.dropped(), 0u);
        // Stopped only after the flush, since the writer could block on a full pipe without a
        // reader.
        stop.store(true);
        reader.join();
    }
    while (readSome(pipe.readEnd, text, 0)) {
    }
    ::close(pipe.readEnd);
    ::close(pipe.writeEnd);
    const auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), 2000u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, linePattern())) << lines[i];
        // The level alternates with the line number, so a level attached to a neighbouring line
        // would show up here.
        EXPECT_EQ(m[1], i % 2 == 0 ? "INFO" : "ERROR");
        EXPECT_EQ(m[2], "line " + std::to_string(i));
    }
}
#endif

}  // namespace
}  // namespace quillon::common
