/*
 * Delivers callbacks through an executor and lets their receivers cancel. deliver() wraps a task
 * so that its exceptions are logged, then hands it over; a CompletionQueue's executor stores it
 * until drain() runs it on the draining thread. A Subscription owns one cancel function and runs
 * it at most once.
 */
#include "steamvr/delivery.h"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "common/logger.h"
#include "steamvr/subscribers.h"

namespace quillon::steamvr {

Subscription::Subscription(std::function<void()> cancelIt) : cancel(std::move(cancelIt)) {}

Subscription::Subscription(Subscription&& other) noexcept : cancel(std::move(other.cancel)) {
    // A moved-from std::function may still hold its target, which would then cancel twice.
    other.cancel = nullptr;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        cancel = std::exchange(other.cancel, nullptr);
    }
    return *this;
}

Subscription::~Subscription() {
    reset();
}

void Subscription::reset() {
    // Emptied before the call, so a cancel function that comes back to reset() finds nothing to
    // run.
    if (auto cancelIt = std::exchange(cancel, nullptr)) {
        cancelIt();
    }
}

struct CompletionQueue::Tasks {
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
};

CompletionQueue::CompletionQueue() : tasks(std::make_shared<Tasks>()) {}

Executor CompletionQueue::executor() const {
    // Holds the tasks weakly: an executor may outlive its queue, and what it is given then is
    // dropped.
    return [weak = std::weak_ptr<Tasks>(tasks)](std::function<void()> task) {
        if (auto queue = weak.lock()) {
            std::lock_guard lock(queue->mutex);
            queue->waiting.push_back(std::move(task));
        }
    };
}

std::size_t CompletionQueue::drain() {
    std::deque<std::function<void()>> ready;
    {
        std::lock_guard lock(tasks->mutex);
        // Taken out under the lock but run without it, so a task may queue another without
        // deadlock; that one waits for the next drain().
        ready.swap(tasks->waiting);
    }
    for (auto& task : ready) {
        task();
    }
    return ready.size();
}

namespace detail {

// Only the pointer `owner` is kept, so its text must outlive a deferred task. With an empty
// executor the task runs before this returns.
void deliver(const Executor& executor, std::function<void()> task, const char* owner) {
    // Guarded where it runs, which with an executor is later and elsewhere.
    auto guarded = [task = std::move(task), owner] {
        try {
            task();
        } catch (const std::exception& e) {
            common::logWarn(owner, ": a callback threw: ", e.what());
        } catch (...) {
            common::logWarn(owner, ": a callback threw");
        }
    };
    try {
        if (executor) {
            executor(std::move(guarded));
        } else {
            guarded();
        }
    } catch (...) {
        common::logWarn(owner, ": the executor threw; a completion is lost");
    }
}

}  // namespace detail

}  // namespace quillon::steamvr
