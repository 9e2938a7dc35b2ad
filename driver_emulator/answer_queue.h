// Answers that are made off the serving threads: delayed and hung requests (kept here so
// that a reset can end them) and pages of the request log (built here so that a large one
// holds no serving thread). One thread of its own makes them in the order they are due, from
// construction until stop() or destruction; every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "serving/http_server.h"

namespace quillon::driver_emulator {

class AnswerQueue {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // At most `maxWaiting` answers wait at once.
    explicit AnswerQueue(std::size_t maxWaiting);
    ~AnswerQueue();
    AnswerQueue(const AnswerQueue&) = delete;
    AnswerQueue& operator=(const AnswerQueue&) = delete;

    // Which era an answer queued now belongs to: endAll() starts a new one.
    std::uint64_t era() const { return currentEra.load(); }

    // Makes `produce`'s answer at `due` (Instant::max(): only endAll() or stop() end it),
    // unless its client has gone by then. An answer of an era that has ended meanwhile gets
    // the ending's answer instead. False, with nothing queued, when the queue is full or
    // stopped.
    bool add(Instant due, serving::Responder responder, std::function<serving::Response()> produce,
             std::uint64_t era);

    // Ends every answer waiting, or due but not yet made, with `ended`; then runs `then`,
    // before any answer of the new era is made.
    void endAll(const serving::Response& ended, const std::function<void()>& then);

    // Drops whatever waits (the server, stopped first, has answered its clients) and ends the
    // thread.
    void stop();

private:
    struct Waiting {
        serving::Responder responder;
        std::function<serving::Response()> produce;
        std::uint64_t era = 0;
    };

    void run();

    const std::size_t maxWaiting;
    // Held while an answer is made and while an ending runs, so that neither sees half of
    // the other.
    std::mutex makingMutex;
    std::mutex mutex;  // guards what follows
    std::condition_variable wake;
    std::multimap<Instant, Waiting> waiting;
    std::atomic<std::uint64_t> currentEra{0};
    serving::Response endedWith;
    bool stopping = false;
    std::thread thread;
};

}  // namespace quillon::driver_emulator
