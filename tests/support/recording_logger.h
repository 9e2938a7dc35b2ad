// A logger that keeps every line, installed as the process-wide logger for one scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/logger.h"

namespace quillon::test {

struct LogRecord {
    common::LogLevel level;
    std::string message;

    bool operator==(const LogRecord&) const = default;
};

class RecordingLogger : public common::ILogger {
public:
    void log(common::LogLevel level, std::string_view message) override {
        // Log lines may come from several threads, so adding a line and taking the list hold the
        // same mutex.
        std::lock_guard<std::mutex> lock(mutex);
        // Copies the text, because a string_view owns nothing and its characters may be gone after
        // the call.
        lines.push_back({level, std::string(message)});
    }
    // A level set while recording is ignored, so getLevel() keeps answering Trace.
    void setLevel(common::LogLevel) override {}
    common::LogLevel getLevel() const override { return common::LogLevel::Trace; }

    std::vector<LogRecord> take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Leaves the list empty, so a second take() returns only what was logged since the first.
        return std::exchange(lines, {});
    }

private:
    std::mutex mutex;
    std::vector<LogRecord> lines;
};

// Records every log line while it lives, then puts the previous logger back.
class ScopedLogCapture {
public:
    // Members are initialised before this body runs, so the earlier logger is already held and the
    // recorder exists when the two are swapped.
    ScopedLogCapture() : previous(common::getLogger()) { common::setLogger(recorder); }
    ~ScopedLogCapture() { common::setLogger(previous); }

    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<LogRecord> take() { return recorder->take(); }

private:
    std::shared_ptr<common::ILogger> previous;
    std::shared_ptr<RecordingLogger> recorder = std::make_shared<RecordingLogger>();
};

inline std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
    return out << common::levelName(record.level) << " \"" << record.message << '"';
}

}  // namespace quillon::test
