/*
 * Queues events from the sending threads and leaves the writing to the connection's strand.
 * `mutex` guards the queue and its flags; the connection is reached through a weak pointer, and
 * only while the gate is open. A send posts one flush, which collects the whole backlog through
 * take.
 */
#include "serving/event_stream.h"

#include <utility>

#include "serving/connection.h"
#include "serving/http_wire.h"

namespace quillon::serving {

bool StreamImpl::send(std::string_view event, std::string_view data) {
    const std::string bytes = wire::event(event, data);
    std::lock_guard<std::mutex> lock(mutex);
    if (ended) {
        return false;
    }
    // Bytes already handed out by take no longer count here.
    if (pending.size() + bytes.size() > maxBacklog) {
        // The client does not keep up: cut it off rather than hold an ever longer backlog.
        pending.clear();
        ended = true;
        std::lock_guard<std::mutex> open(gate->mutex);
        if (auto target = gate->open ? connection.lock() : nullptr) {
            target->post([target] { target->endStream(); });
        }
        return false;
    }
    pending += bytes;
    kick();
    return true;
}

// Called with `mutex` held; the gate's mutex is taken second, and the opposite order elsewhere
// could deadlock.
void StreamImpl::kick() {
    if (writing) {
        return;
    }
    std::lock_guard<std::mutex> open(gate->mutex);
    if (auto target = gate->open ? connection.lock() : nullptr) {
        writing = true;
        target->post([target] { target->flushStream(); });
    }
}

std::string StreamImpl::take() {
    std::lock_guard<std::mutex> lock(mutex);
    // Stays true while bytes are handed out, so later sends only append; an empty take lets the
    // next send post again.
    writing = !pending.empty();
    return std::exchange(pending, std::string());
}

void StreamImpl::close() {
    std::lock_guard<std::mutex> open(gate->mutex);
    if (auto target = gate->open ? connection.lock() : nullptr) {
        target->post([target] { target->endStream(); });
    }
}

void StreamImpl::end() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        pending.clear();
        // Moved out under the lock and run without it, so a callback may use the stream again.
        callbacks = std::exchange(onEnd, {});
    }
    for (auto& callback : callbacks) {
        try {
            callback();
        } catch (...) {
        }
    }
}

void StreamImpl::whenEnded(std::function<void()> callback) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!ended) {
            onEnd.push_back(std::move(callback));
            return;
        }
    }
    callback();
}

}  // namespace quillon::serving
