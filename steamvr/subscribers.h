// Callbacks registered with the application-level client, each ended by its Subscription.
// Private to the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "steamvr/delivery.h"
#include "steamvr/process_fork.h"

namespace quillon::steamvr::detail {

// Runs `task` through `executor`, or here when there is none; whatever either throws is
// dropped, so that an application's exception cannot end the thread that reported to it. The
// warning logged then begins with `owner`.
void deliver(const Executor& executor, std::function<void()> task,
             const char* owner = "Driver client");

template <typename Value>
class Subscribers {
public:
    // A slot outlives the list when a notification is still on its way to the executor.
    struct Slot {
        // Recursive, so that a callback may end its own subscription.
        std::recursive_mutex running;
        bool active = true;
        bool visible = true;  // for the level stream
        std::function<void(const Value&)> callback;
    };

    // `changed` gets the number of subscribers and of visible ones after each addition,
    // removal and visibility change, on the thread that made it, under the list's lock (so in
    // order). It may outlive the owner of this list, so it holds nothing the owner destroys.
    using Changed = std::function<void(std::size_t subscribers, std::size_t visible)>;
    explicit Subscribers(Changed changed = {}, const char* owner = "Driver client")
        : list(std::make_shared<List>()), owner(owner) {
        list->changed = std::move(changed);
    }

    struct Added {
        Subscription subscription;
        std::function<void(bool)> show;  // sets the slot's visibility
    };

    Added add(std::function<void(const Value&)> callback, bool visible = true) {
        auto slot = std::make_shared<Slot>();
        slot->callback = std::move(callback);
        slot->visible = visible;
        {
            std::lock_guard lock(list->mutex);
            list->slots.push_back(slot);
            list->tell();
        }
        const std::weak_ptr<List> weakList = list;
        const std::uint64_t bornIn = forkGeneration();
        Subscription subscription([weakList, slot, bornIn] {
            if (forkGeneration() != bornIn) {
                // A child of fork(): the thread that ran the callbacks stayed in the parent,
                // with any lock it held at that moment. Nothing here may wait for it.
                slot->active = false;
                return;
            }
            {
                // Waits for a run on another thread to end.
                std::lock_guard running(slot->running);
                slot->active = false;
            }
            if (auto owner = weakList.lock()) {
                std::lock_guard lock(owner->mutex);
                std::erase(owner->slots, slot);
                owner->tell();
            }
        });
        auto show = [weakList, slot](bool shown) {
            if (auto owner = weakList.lock()) {
                std::lock_guard lock(owner->mutex);
                slot->visible = shown;
                owner->tell();
            }
        };
        return {std::move(subscription), std::move(show)};
    }

    void notify(const Executor& executor, const Value& value) const {
        std::vector<std::shared_ptr<Slot>> slots;
        {
            std::lock_guard lock(list->mutex);
            slots = list->slots;
        }
        for (auto& slot : slots) {
            deliver(
                executor,
                [slot, value] {
                    std::lock_guard running(slot->running);
                    if (slot->active) {
                        slot->callback(value);
                    }
                },
                owner);
        }
    }

private:
    struct List {
        std::mutex mutex;
        std::vector<std::shared_ptr<Slot>> slots;
        Changed changed;

        // Under `mutex`.
        void tell() const {
            if (changed) {
                const auto shown = std::count_if(slots.begin(), slots.end(),
                                                 [](const auto& slot) { return slot->visible; });
                changed(slots.size(), static_cast<std::size_t>(shown));
            }
        }
    };
    std::shared_ptr<List> list;
    const char* owner;
};

}  // namespace quillon::steamvr::detail
