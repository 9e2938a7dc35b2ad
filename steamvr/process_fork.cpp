#include "steamvr/process_fork.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace quillon::steamvr::detail {
namespace {

std::atomic<std::uint64_t> generation{0};

#ifndef _WIN32
void forked() {
    generation.fetch_add(1);
}

// At load, before any thread of the library exists: a child forked before the first use has
// nothing of the parent's to forget, and needs no count.
[[maybe_unused]] const bool registered = pthread_atfork(nullptr, nullptr, &forked) == 0;
#endif

}  // namespace

std::uint64_t forkGeneration() {
    return generation.load();
}

}  // namespace quillon::steamvr::detail
