// How a client of the library hands notifications and completions to an application: the
// executor they run through, a queue an immediate-mode UI drains, and the subscription that
// ends them. Shared by the driver client and the VR session.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quillon::steamvr {

// Runs a completion elsewhere: a Qt application posts it to its event loop, an ImGui one to a
// queue its frame drains. It must run every task it accepts, and outlive the client. It must
// not wait for the task to run: the thread that hands it over may be the one a destructor
// waits for.
using Executor = std::function<void(std::function<void()>)>;

// Completions held for the thread that runs them when it chooses: an immediate-mode UI drains
// it once per frame. Its executor may outlive it (what it posts then is dropped).
class CompletionQueue {
public:
    CompletionQueue();
    Executor executor() const;
    // Runs what is waiting, in order, on the calling thread; returns how many ran.
    std::size_t drain();

private:
    struct Tasks;
    std::shared_ptr<Tasks> tasks;
};

// Ends a subscription when destroyed or reset. Afterwards its callback never starts again;
// one that is running on another thread has ended when the destructor returns.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel);
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    void reset();
    explicit operator bool() const { return static_cast<bool>(cancel); }

private:
    std::function<void()> cancel;
};

}  // namespace quillon::steamvr
