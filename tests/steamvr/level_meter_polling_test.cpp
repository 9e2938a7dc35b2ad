#include "steamvr/level_meter_polling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/sanitizers.h"

namespace quillon::steamvr {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts level callbacks and remembers every argument.
struct LevelRecorder {
    std::function<void(float)> callback() {
        return [this](float level) {
            std::lock_guard<std::mutex> lock(mutex);
            levels.push_back(level);
        };
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return levels.size();
    }

    std::mutex mutex;
    std::vector<float> levels;
};

// Runs a poller for `lifetime` and returns the callbacks it made.
std::vector<float> runFor(std::function<bool()> isVisible, milliseconds lifetime) {
    LevelRecorder recorder;
    auto poller = createLevelMeterPolling(std::move(isVisible), recorder.callback());
    std::this_thread::sleep_for(lifetime);
    poller.reset();
    return recorder.levels;
}

// The cadence tests measure real time on purpose. Their bounds hold while every wake-up of
// the worker is less than about 50 ms late (four pauses fit 200 ms of lateness before a call
// is lost) and the test thread oversleeps by less than 200 ms: a loaded machine delays a
// sleeping thread by a few milliseconds. Under the sanitizers only the values are checked.
TEST(LevelMeterPollingTest, VisibleSecondGivesFiveOrSixCallsWithZero) {
    const std::vector<float> levels = runFor([] { return true; }, milliseconds(1000));
    for (float level : levels) {
        EXPECT_EQ(level, 0.0f);
    }
    QUILLON_SKIP_TIMING_UNDER_SANITIZERS();
    EXPECT_GE(levels.size(), 5u);
    EXPECT_LE(levels.size(), 6u);
}

TEST(LevelMeterPollingTest, PredicatesThatDoNotHoldGiveTheHiddenCadence) {
    struct Case {
        const char* name;
        std::function<bool()> isVisible;
    };
    const Case cases[] = {
        {"false", [] { return false; }},
        {"throws", []() -> bool { throw std::runtime_error("predicate failed"); }},
        {"throws a non-exception", []() -> bool { throw 42; }},
        {"empty", nullptr},
    };
    // The next cycle is 2000 ms away, so one second holds exactly the first one.
    std::vector<std::future<std::size_t>> runs;
    for (const Case& c : cases) {
        runs.push_back(std::async(std::launch::async,
                                  [&c] { return runFor(c.isVisible, milliseconds(1000)).size(); }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].get(), 1u) << cases[i].name;
    }
}

TEST(LevelMeterPollingTest, ThrowingCallbackKeepsTheCadence) {
    std::atomic<int> calls{0};
    auto poller = createLevelMeterPolling([] { return true; },
                                          [&calls](float) {
                                              calls.fetch_add(1);
                                              throw std::runtime_error("callback failed");
                                          });
    std::this_thread::sleep_for(milliseconds(1000));
    poller.reset();
    EXPECT_GE(calls.load(), 2);  // the worker survived the first exception
    QUILLON_SKIP_TIMING_UNDER_SANITIZERS();
    EXPECT_GE(calls.load(), 5);
    EXPECT_LE(calls.load(), 6);
}

TEST(LevelMeterPollingTest, DestroyedRightAfterCreationRunsOneCycle) {
    for (int i = 0; i < 50; ++i) {
        std::atomic<int> predicateCalls{0};
        std::atomic<int> levelCalls{0};
        auto poller = createLevelMeterPolling(
            [&predicateCalls, i] {
                predicateCalls.fetch_add(1);
                return i % 2 == 0;
            },
            [&levelCalls](float) { levelCalls.fetch_add(1); });
        poller.reset();
        ASSERT_EQ(predicateCalls.load(), 1) << "iteration " << i;
        ASSERT_EQ(levelCalls.load(), 1) << "iteration " << i;
    }
}

TEST(LevelMeterPollingTest, EmptyFunctionObjectsStillCycleAndStop) {
    for (int waitMs : {0, 50}) {
        auto poller = createLevelMeterPolling(nullptr, nullptr);
        std::this_thread::sleep_for(milliseconds(waitMs));
        const auto start = Clock::now();
        poller.reset();
        EXPECT_LT(Clock::now() - start, milliseconds(1000));
    }
}

TEST(LevelMeterPollingTest, DestructionDuringALongPauseReturnsPromptly) {
    std::promise<void> firstCycle;
    std::atomic<bool> signalled{false};
    auto poller = createLevelMeterPolling([] { return false; },
                                          [&](float) {
                                              if (!signalled.exchange(true)) {
                                                  firstCycle.set_value();
                                              }
                                          });
    firstCycle.get_future().wait();
    std::this_thread::sleep_for(milliseconds(100));  // well inside the 2000 ms pause

    const auto start = Clock::now();
    poller.reset();
    const auto took = Clock::now() - start;
    // Waiting out the pause would take about 1900 ms; a prompt stop takes well under 1 ms, and
    // the margin absorbs a loaded machine.
    EXPECT_LT(took, milliseconds(1000));
}

TEST(LevelMeterPollingTest, VisibilityIsSampledOncePerCycleBeforeThePause) {
    // Visibility turns on from the first callback, after that cycle sampled it: the first pause
    // is still the hidden one, the second the visible one.
    std::atomic<bool> visible{false};
    std::mutex mutex;
    std::condition_variable thirdCall;
    std::vector<Clock::time_point> calls;
    auto poller = createLevelMeterPolling([&visible] { return visible.load(); },
                                          [&](float) {
                                              visible.store(true);
                                              std::lock_guard<std::mutex> lock(mutex);
                                              calls.push_back(Clock::now());
                                              thirdCall.notify_all();
                                          });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(thirdCall.wait_for(lock, std::chrono::seconds(30),
                                       [&calls] { return calls.size() >= 3; }));
    }
    poller.reset();
    const auto hiddenPause = calls[1] - calls[0];
    const auto visiblePause = calls[2] - calls[1];
    // Lower bounds leave room for waits that end slightly early (Windows, Wine); the upper one
    // only tells the visible pause from the hidden one, whatever the machine's load.
    EXPECT_GE(hiddenPause, milliseconds(1900));
    EXPECT_GE(visiblePause, milliseconds(190));
    EXPECT_LT(visiblePause, milliseconds(1900));
}

}  // namespace
}  // namespace quillon::steamvr
