// Waiting in tests for what happens on other threads, with a bound that only a fault reaches.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace quillon::test {

// Generous: what is waited for normally comes in milliseconds, but the sanitizers, Wine and a
// loaded machine stretch that; only a fault makes a wait run out.
inline constexpr std::chrono::seconds kPatience{20};

// Polls a condition that nothing reports (a request log, a snapshot), up to `patience`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The future's value, once it is ready; a failure of the test when it is not within kPatience.
template <typename T>
T await(std::future<T> future) {
    EXPECT_EQ(future.wait_for(kPatience), std::future_status::ready);
    return future.get();
}

}  // namespace quillon::test
