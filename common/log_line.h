// How a console log line begins and how console lines reach their descriptor; shared by
// ConsoleLogger and its tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string_view>

#include "common/logger.h"

namespace quillon::common::detail {

// Room for the longest prefix, "[HH:MM:SS.mmm] [UNKNOWN] ".
inline constexpr std::size_t kLinePrefixCapacity = 32;

// Writes "[HH:MM:SS.mmm] [LEVEL] " for the local time `local` and `ms` (0 to 999) into `out`,
// which holds at least kLinePrefixCapacity characters, and returns the number written.
std::size_t formatLinePrefix(char* out, const std::tm& local, unsigned ms, LogLevel level) noexcept;

// What follows the count in the line that reports dropped lines.
inline constexpr std::string_view kDroppedLinesText =
    " log lines dropped: standard error was not being read";

struct ConsoleQueueLimits {
    std::size_t lines = kConsoleQueueLines;
    std::size_t bytes = kConsoleQueueBytes;
};

// Lines for one descriptor, written in the order they were queued by a thread of the queue's
// own, which it starts at the first line. push() never waits for the descriptor: beyond the
// limits a line is dropped and counted, and once the writer catches up it writes the count
// in a WARN line of its own, in the place of the lines dropped. A line is taken whatever its
// size while nothing is queued. The time of a line is read when it is queued.
class ConsoleQueue {
public:
    explicit ConsoleQueue(int fd, ConsoleQueueLimits limits = {});
    // Waits for the lines queued so far for up to kConsoleExitWait, then leaves the writer
    // behind: one blocked on a descriptor nobody reads ends with the process.
    ~ConsoleQueue();
    ConsoleQueue(const ConsoleQueue&) = delete;
    ConsoleQueue& operator=(const ConsoleQueue&) = delete;

    void push(LogLevel level, std::string_view message);
    // True once every line queued before the call has been written (or failed to be), false
    // when `timeout` passes first.
    bool flush(std::chrono::milliseconds timeout);
    // Lines dropped since the queue was made.
    std::uint64_t dropped() const;
    // How often push() woke the writer: only a line that finds the queue empty does, since
    // the writer takes every line queued when it wakes.
    std::uint64_t wakes() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared;
};

}  // namespace quillon::common::detail
