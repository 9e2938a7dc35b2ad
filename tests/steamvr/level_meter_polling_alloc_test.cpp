// Counts the heap allocations the poller's worker makes once it is cycling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "steamvr/level_meter_polling.h"

namespace {

std::atomic<long> workerAllocations{0};
thread_local bool onWorker = false;

void* allocate(std::size_t size) {
    if (onWorker) {
        workerAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

// GCC sees the malloc inside operator new and the free inside operator delete when it inlines
// them, and warns about a pairing that is correct here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace quillon::steamvr {
namespace {

TEST(LevelMeterPollingAllocationTest, SteadyStateCyclesAllocateNothing) {
    constexpr int kCycles = 6;
    // Filled before the poller starts, so recording a value allocates nothing.
    std::vector<long> atCycle(kCycles, -1);
    std::atomic<int> cycle{0};
    auto poller = createLevelMeterPolling(
        [] {
            onWorker = true;
            return true;
        },
        [&](float) {
            const int c = cycle.load();
            if (c < kCycles) {
                atCycle[static_cast<std::size_t>(c)] = workerAllocations.load();
                cycle.store(c + 1);
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (cycle.load() < kCycles && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    poller.reset();
    ASSERT_EQ(cycle.load(), kCycles);
    // From the second cycle on, predicate, callback and pause run without the heap.
    EXPECT_EQ(atCycle[kCycles - 1] - atCycle[1], 0)
        << "allocations over " << kCycles - 2 << " cycles";
}

}  // namespace
}  // namespace quillon::steamvr
