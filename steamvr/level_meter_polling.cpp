/*
 * Runs a loop on one worker thread that asks the predicate, calls the level callback, then sleeps
 * on a condition variable for a period chosen by the predicate's answer. The destructor sets a
 * stop flag, wakes that sleep and joins the thread. The mutex covers only the flag and the sleep,
 * so both callbacks run unlocked.
 */
#include "steamvr/level_meter_polling.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace quillon::steamvr {
namespace {

constexpr float kLevelArgument = 0.0f;

class LevelMeterPollingImpl final : public ILevelMeterPolling {
public:
    LevelMeterPollingImpl(std::function<bool()> isVisible, std::function<void(float)> onLevel)
        : isVisible(std::move(isVisible)), onLevel(std::move(onLevel)) {
        // Last, so that the worker only ever sees fully constructed fields.
        worker = std::thread(&LevelMeterPollingImpl::run, this);
    }

    LevelMeterPollingImpl(const LevelMeterPollingImpl&) = delete;
    LevelMeterPollingImpl& operator=(const LevelMeterPollingImpl&) = delete;

    ~LevelMeterPollingImpl() override {
        {
            // Without the lock, the flag could change between the worker's test of it and its
            // wait; the notification would be missed and the join could last a whole pause.
            std::lock_guard<std::mutex> lk(mutex);
            stopRequested = true;
        }
        cv.notify_all();
        if (worker.joinable()) {
            worker.join();
        }
    }

private:
    void run() {
        for (;;) {
            bool visible = false;
            if (isVisible) {
                try {
                    visible = isVisible();
                } catch (...) {
                    visible = false;
                }
            }
            if (onLevel) {
                try {
                    onLevel(kLevelArgument);
                } catch (...) {
                }
            }
            // The pause is added to the callbacks' own time: callbacks taking 50 ms give a 250 ms
            // cycle while visible. Becoming visible during a hidden pause does not shorten it.
            const auto interval = visible ? kLevelVisiblePeriod : kLevelHiddenPeriod;

            std::unique_lock<std::mutex> lk(mutex);
            // The deadline is fixed on the steady clock; the predicate is tested before the
            // first wait, so a stop requested during the callbacks is never lost.
            cv.wait_until(lk, std::chrono::steady_clock::now() + interval,
                          [this] { return stopRequested; });
            if (stopRequested) {
                return;
            }
        }
    }

    std::function<bool()> isVisible;
    std::function<void(float)> onLevel;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex; never reset once true.
    bool stopRequested = false;
};

}  // namespace

std::unique_ptr<ILevelMeterPolling> createLevelMeterPolling(std::function<bool()> isVisible,
                                                            std::function<void(float)> onLevel) {
    return std::make_unique<LevelMeterPollingImpl>(std::move(isVisible), std::move(onLevel));
}

}  // namespace quillon::steamvr
