/*
 * Holds answers in a map sorted by due time, from which one worker thread takes the earliest,
 * makes it and sends it. The era number ties the two sides together: endAll() raises it, and an
 * entry carrying an older number gets the ending's answer. Where both locks are held, makingMutex
 * is taken before mutex, and responders are called with mutex released.
 */
#include "driver_emulator/answer_queue.h"

#include <utility>

namespace quillon::driver_emulator {

AnswerQueue::AnswerQueue(std::size_t maxWaiting) : maxWaiting(maxWaiting) {
    // Started in the body, once the locks, the map and the flags exist, since run() uses them at
    // once.
    thread = std::thread([this] { run(); });
}

AnswerQueue::~AnswerQueue() {
    stop();
}

bool AnswerQueue::add(Instant due, serving::Responder responder,
                      std::function<serving::Response()> produce, std::uint64_t era) {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopping) {
        return false;
    }
    // For example, a caller read era 3, then endAll() made it 4: queued now, the entry would
    // outlive the ending meant for it, so it is answered here.
    if (era != currentEra.load()) {
        const serving::Response ended = endedWith;
        lock.unlock();
        responder(ended);
        return true;
    }
    // Hung answers whose clients have gone would otherwise stay until an ending.
    std::erase_if(waiting, [](const auto& entry) {
        return entry.second.responder.stopToken().stop_requested();
    });
    if (waiting.size() >= maxWaiting) {
        return false;
    }
    waiting.emplace(due, Waiting{std::move(responder), std::move(produce), era});
    wake.notify_one();
    return true;
}

void AnswerQueue::endAll(const serving::Response& ended, const std::function<void()>& then) {
    std::lock_guard<std::mutex> making(makingMutex);
    std::multimap<Instant, Waiting> ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        currentEra.fetch_add(1);
        endedWith = ended;
        ending.swap(waiting);
    }
    for (auto& [due, entry] : ending) {
        entry.responder(ended);
    }
    // Still under makingMutex, so `then` must not call endAll(), which would lock it again.
    then();
}

void AnswerQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        wake.notify_one();
    }
    if (thread.joinable()) {
        thread.join();
    }
    std::lock_guard<std::mutex> lock(mutex);
    waiting.clear();
}

void AnswerQueue::run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        // Entries due at Instant::max() sort last, so one in front means nothing has a deadline to
        // wait for.
        if (waiting.empty() || waiting.begin()->first == Instant::max()) {
            wake.wait(lock);
            continue;
        }
        const Instant due = waiting.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            wake.wait_until(lock, due);
            continue;
        }
        Waiting entry = std::move(waiting.begin()->second);
        waiting.erase(waiting.begin());
        lock.unlock();
        {
            std::lock_guard<std::mutex> making(makingMutex);
            if (entry.era != currentEra.load()) {
                // endedWith is written under both locks, so holding makingMutex alone is enough to
                // read it.
                entry.responder(endedWith);
            } else if (!entry.responder.stopToken().stop_requested()) {
                serving::Response response;
                try {
                    response = entry.produce();
                } catch (...) {
                    response = serving::errorResponse(500, "server_error",
                                                      "the request could not be handled");
                }
                entry.responder(std::move(response));
            }
        }
        // Destroys the responder and whatever the callback captured before mutex is taken again.
        entry = Waiting{serving::Responder(nullptr), nullptr, 0};
        lock.lock();
    }
}

}  // namespace quillon::driver_emulator
