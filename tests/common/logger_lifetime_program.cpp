// Logs from the places at the edges of a program's life, where the program's own objects are
// not made yet or already gone. The scenario named by the first argument decides which:
//   static-destructor        an object with static storage duration logs when destroyed
//   atexit                   a handler registered with std::atexit logs
//   thread-local-destructor  a worker thread's thread_local object logs when destroyed
//   custom-logger            the application's own logger is in place at exit
//   unread-stderr            far more lines than a pipe holds, into a standard error nobody
//                            reads; the program must end all the same
// In every scenario, another translation unit has logged from a static initialiser first.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/logger.h"

namespace {

using quillon::common::logInfo;

// Plain pointer: readable at any time of the program's life.
const char* scenario = "";

bool is(const char* name) {
    return std::string_view(scenario) == name;
}

// The messages are longer than a string's small buffer, so that a destroyed message buffer is
// reported by AddressSanitizer rather than silently reused.
struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() {
        if (is("static-destructor")) {
            logInfo("static destructor logs a message longer than the small string buffer ", 12345);
        }
    }
};
LogsWhenDestroyed logsWhenDestroyed;

struct LogsAtThreadExit {
    ~LogsAtThreadExit() {
        logInfo("thread_local destructor logs a message longer than the small string buffer ", 7);
    }
};

// Writes through the standard error too, so that the test sees where each line came from.
class PrefixingLogger : public quillon::common::ILogger {
public:
    ~PrefixingLogger() override { std::fputs("custom logger released\n", stderr); }
    void log(quillon::common::LogLevel, std::string_view message) override {
        std::fprintf(stderr, "custom: %.*s\n", static_cast<int>(message.size()), message.data());
    }
    void setLevel(quillon::common::LogLevel) override {}
    quillon::common::LogLevel getLevel() const override { return quillon::common::LogLevel::Info; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        scenario = argv[1];
    }
    logInfo("main logs a message that is long enough to leave the small string buffer behind");
    if (is("atexit")) {
        std::atexit(
            [] { logInfo("atexit handler logs a message longer than the small string buffer"); });
    }
    if (is("thread-local-destructor")) {
        std::thread([] {
            // Made before the thread first logs, so it is destroyed after the logger's own
            // per-thread state.
            thread_local LogsAtThreadExit logsAtThreadExit;
            static_cast<void>(&logsAtThreadExit);
            logInfo("worker logs a message that is long enough to leave the small string buffer");
        }).join();
    }
    if (is("unread-stderr")) {
        const std::string padding(200, 'p');
        for (int i = 0; i < 10000; ++i) {
            logInfo("filler ", i, ' ', padding);
        }
    }
    if (is("custom-logger")) {
        quillon::common::setLogger(std::make_shared<PrefixingLogger>());
        logInfo("through the application's logger, ", 1);
    }
    return 0;
}
