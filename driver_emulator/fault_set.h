// The faults in force, by request ("GET /state"): at most one per request, a later one
// replacing the earlier. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "driver_emulator/fault_kinds.h"

namespace quillon::driver_emulator {

class FaultSet {
public:
    // `seed` draws the rates and the delays of a range, so that a run can be repeated.
    explicit FaultSet(std::uint64_t seed) : seed(seed), random(seed) {}

    void set(const std::string& request, Fault fault);
    // Whether there was one.
    bool clear(const std::string& request);
    void clearAll();
    // Clears them all and starts the draws again from the seed, as at the start.
    void reset();
    // Each fault as describe() writes it, by request.
    std::map<std::string, std::string> described() const;

    // The fault that meets this request, if any: spared by its rate, it meets none. A range of
    // delays has one drawn. Counts it against its `times`, and removes it at the last.
    std::optional<Fault> take(const std::string& request);

private:
    mutable std::mutex mutex;  // guards what follows
    std::map<std::string, Fault> faults;
    const std::uint64_t seed;
    std::mt19937_64 random;
};

}  // namespace quillon::driver_emulator
