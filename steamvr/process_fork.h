// What the library's threads need to know about fork(). A child of fork() has only the thread
// that called it: the request watchdog, the name lookups and every client's worker stay behind
// in the parent, and any lock one of them held stays locked. Objects that own threads or locks
// compare forkGeneration() with the one they were made in, and a child makes fresh ones rather
// than use the parent's. POSIX only; on Windows (no fork) the generation is always 0. Private to
// the library.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillon::steamvr::detail {

// 0 in the process that loaded the library, one more in each child of fork() after that.
std::uint64_t forkGeneration();

// One T per process, made at first use, and again at the first use in a child of fork() (the
// parent's is left alone, never destroyed: its threads are not here, its locks may be held).
// T is made with its generation, in `generation`; its constructor may run more than once for
// one use and must not start threads. Constant-initialised, with nothing to destroy, so it may
// serve requests made while static objects are destroyed at exit.
template <typename T>
class PerProcess {
public:
    T& get() {
        const std::uint64_t generation = forkGeneration();
        T* current = instance.load(std::memory_order_acquire);
        while (current == nullptr || current->generation != generation) {
            T* const fresh = new T(generation);
            if (instance.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
                return *fresh;
            }
            delete fresh;  // another thread made one first: `current` is it now
        }
        return *current;
    }

private:
    std::atomic<T*> instance{nullptr};
};

}  // namespace quillon::steamvr::detail
