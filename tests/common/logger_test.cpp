#include "common/logger.h"

#include <gtest/gtest.h>

#include <chrono>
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

namespace quillon::common {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

const std::regex& linePattern() {
    static const std::regex pattern(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[([A-Z]+)\] (.*)$)");
    return pattern;
}

// Keeps the process-wide logger as it was before each test.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        original = getLogger();
        original->setLevel(LogLevel::Info);
    }
    void TearDown() override {
        setLogger(original);
        original->setLevel(LogLevel::Info);
    }

    std::shared_ptr<ILogger> original;
};

struct Record {
    LogLevel level;
    std::string message;
};

class RecordingLogger : public ILogger {
public:
    void log(LogLevel level, std::string_view message) override {
        std::lock_guard<std::mutex> lock(mutex);
        records.push_back({level, std::string(message)});
    }
    void setLevel(LogLevel level) override { minLevel = level; }
    LogLevel getLevel() const override { return minLevel; }

    std::mutex mutex;
    std::vector<Record> records;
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
    const Case cases[] = {
        {9, 5, 3, 7, LogLevel::Info, "[09:05:03.007] [INFO] "},
        {0, 0, 0, 0, LogLevel::Debug, "[00:00:00.000] [DEBUG] "},
        {23, 59, 59, 999, LogLevel::Error, "[23:59:59.999] [ERROR] "},
        {12, 30, 45, 40, static_cast<LogLevel>(7), "[12:30:45.040] [UNKNOWN] "},
    };
    for (const Case& c : cases) {
        std::tm local{};
        local.tm_hour = c.hour;
        local.tm_min = c.minute;
        local.tm_sec = c.second;
        char out[detail::kLinePrefixCapacity];
        const std::size_t n = detail::formatLinePrefix(out, local, c.ms, c.level);
        EXPECT_EQ(std::string(out, n), c.expected);
    }
}

TEST_F(LoggerTest, DefaultLoggerWritesOneLinePerMessageAtInfoAndAbove) {
    EXPECT_EQ(original->getLevel(), LogLevel::Info);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    logDebug("hidden ", 1);
    logInfo("port ", 8765, '!');
    logWarn("careful");
    logError("broken: ", 2.5);
    log(static_cast<LogLevel>(7), "odd level");
    log(static_cast<LogLevel>(-1), "negative level");
    const std::string err = ::testing::internal::GetCapturedStderr();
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
    const std::time_t before = system_clock::to_time_t(system_clock::now());
    ::testing::internal::CaptureStderr();
    logInfo("now");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::time_t after = system_clock::to_time_t(system_clock::now());

    int h = 0, m = 0, s = 0;
    ASSERT_EQ(std::sscanf(err.c_str(), "[%d:%d:%d.", &h, &m, &s), 3) << err;
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        ASSERT_NE(std::localtime(&t), nullptr);
        local = *std::localtime(&t);
        matched = matched || (local.tm_hour == h && local.tm_min == m && local.tm_sec == s);
    }
    EXPECT_TRUE(matched) << err;
}

TEST_F(LoggerTest, MessagesAreWrittenByteForByte) {
    const std::string longMessage(2000, 'x');  // longer than any stack buffer
    const std::pair<std::string, std::string> cases[] = {
        {"", "] \n"},
        {"first\nsecond", "] first\nsecond\n"},
        {longMessage, "] " + longMessage + "\n"},
        {std::string("nul\0byte", 8), std::string("] nul\0byte\n", 11)},
    };
    for (const auto& [message, ending] : cases) {
        ::testing::internal::CaptureStderr();
        logInfo(message);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_GE(err.size(), ending.size());
        EXPECT_EQ(err.substr(err.size() - ending.size()), ending);
        EXPECT_EQ(err.find("[INFO]"), 15u);
    }
}

// Logs a line of its own while the message it is part of is being built.
struct LogsWhilePrinted {};
std::ostream& operator<<(std::ostream& out, const LogsWhilePrinted&) {
    logWarn("inner ", 2);
    return out << "printed";
}

TEST_F(LoggerTest, EachMessageStartsFromAFreshFormat) {
    ::testing::internal::CaptureStderr();
    logInfo(std::hex, 255, ' ', std::setw(6), std::setfill('*'), 1);
    logInfo(255, ' ', 1.5);
    logInfo("outer ", LogsWhilePrinted{}, " done");
    const auto lines = splitLines(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(15), "[INFO] ff *****1");
    EXPECT_EQ(lines[1].substr(15), "[INFO] 255 1.5");
    EXPECT_EQ(lines[2].substr(15), "[WARN] inner 2");
    EXPECT_EQ(lines[3].substr(15), "[INFO] outer printed done");
}

// Groups thousands with an apostrophe, so that a number shows which locale formatted it.
struct ApostropheGrouping : std::numpunct<char> {
    char do_thousands_sep() const override { return '\''; }
    std::string do_grouping() const override { return "\3"; }
};

const std::locale& groupingLocale() {
    static const std::locale locale(std::locale::classic(), new ApostropheGrouping);
    return locale;
}

// Imbues the stream it is printed to, as some formatting helpers do.
struct ImbuesTheStream {};
std::ostream& operator<<(std::ostream& out, const ImbuesTheStream&) {
    out.imbue(groupingLocale());
    return out << 1234567;
}

std::string freshlyFormatted(int value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST_F(LoggerTest, MessagesFollowTheGlobalLocaleOfTheirMoment) {
    // This thread's message state is made here, under the classic locale.
    ::testing::internal::CaptureStderr();
    logInfo(1234567);
    const std::locale previous = std::locale::global(groupingLocale());
    const std::string grouped = freshlyFormatted(1234567);
    logInfo(1234567);
    std::locale::global(previous);
    const std::string plain = freshlyFormatted(1234567);
    logInfo(1234567);
    logInfo(ImbuesTheStream{}, ' ', 1234567);
    logInfo(1234567);
    const auto lines = splitLines(::testing::internal::GetCapturedStderr());

    EXPECT_EQ(grouped, "1'234'567");
    EXPECT_EQ(plain, "1234567");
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
    ::testing::internal::CaptureStderr();
    logDebug("debug visible");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("] [DEBUG] debug visible\n"), std::string::npos) << err;

    original->setLevel(LogLevel::Error);
    EXPECT_EQ(original->getLevel(), LogLevel::Error);
    ::testing::internal::CaptureStderr();
    logInfo("info dropped");
    logWarn("warn dropped");
    logError("error kept");
    err = ::testing::internal::GetCapturedStderr();
    const auto lines = splitLines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_NE(lines[0].find("[ERROR] error kept"), std::string::npos);
}

TEST_F(LoggerTest, SetLoggerWithEmptyPointerKeepsTheCurrentLogger) {
    setLogger(nullptr);
    EXPECT_EQ(getLogger(), original);
    setLogger(std::shared_ptr<ILogger>());
    EXPECT_EQ(getLogger(), original);
}

TEST_F(LoggerTest, ReplacementLoggerReceivesEveryHelperCall) {
    // Only the test's copy keeps the process-wide console logger alive now.
    std::weak_ptr<ILogger> console = original;
    auto recorder = std::make_shared<RecordingLogger>();
    setLogger(recorder);
    original.reset();
    EXPECT_TRUE(console.expired());
    EXPECT_EQ(getLogger(), recorder);

    ::testing::internal::CaptureStderr();
    logDebug("d", 1);
    logInfo("i", 2);
    logWarn("w", 3);
    logError("e", 4);
    log(LogLevel::Trace, "t", 0);
    logMessage(LogLevel::Fatal, "f5");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Debug, "d1"}, {LogLevel::Info, "i2"},  {LogLevel::Warn, "w3"},
        {LogLevel::Error, "e4"}, {LogLevel::Trace, "t0"}, {LogLevel::Fatal, "f5"}};
    ASSERT_EQ(recorder->records.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recorder->records[i].level, expected[i].first);
        EXPECT_EQ(recorder->records[i].message, expected[i].second);
    }

    original = std::make_shared<ConsoleLogger>();  // restored by TearDown
}

TEST_F(LoggerTest, ConcurrentThreadsWriteWholeLines) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 200;
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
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
    const std::string err = ::testing::internal::GetCapturedStderr();

    const auto lines = splitLines(err);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    std::vector<int> nextLine(kThreads, 0);
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, linePattern())) << line.substr(0, 80);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(m[2].str().c_str(), "thread %d line %d", &t, &i), 2);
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
    ::testing::internal::CaptureStderr();
    std::thread writer([&stop] {
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            logError("busy ", i);
        }
    });
    for (int i = 0; i < 50; ++i) {
        original->setLevel(i % 2 == 0 ? LogLevel::Fatal : LogLevel::Info);
        setLogger(std::make_shared<RecordingLogger>());
        setLogger(original);
    }
    stop.store(true);
    writer.join();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(getLogger(), original);
}

}  // namespace
}  // namespace quillon::common
