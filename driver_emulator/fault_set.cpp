/*
 * Holds the faults in force and decides whether one strikes a request: take() looks it up, draws
 * its rate, fixes its delay and counts the use. One mutex covers both the map and the generator,
 * so draws follow the order of the take() calls. Only reset() rewinds the generator.
 */
#include "driver_emulator/fault_set.h"

#include <utility>

namespace quillon::driver_emulator {

void FaultSet::set(const std::string& request, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex);
    faults[request] = std::move(fault);
}

bool FaultSet::clear(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex);
    return faults.erase(request) > 0;
}

void FaultSet::clearAll() {
    std::lock_guard<std::mutex> lock(mutex);
    faults.clear();
}

void FaultSet::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    faults.clear();
    random.seed(seed);
}

std::map<std::string, std::string> FaultSet::described() const {
    std::map<std::string, std::string> list;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [request, fault] : faults) {
        list.emplace(request, fault.describe());
    }
    return list;
}

std::optional<Fault> FaultSet::take(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = faults.find(request);
    if (it == faults.end()) {
        return std::nullopt;
    }
    Fault& fault = it->second;
    // A rate of 1 draws nothing and leaves the generator as it was. A spared request returns here,
    // before `times` is counted down.
    if (fault.rate < 1.0 &&
        std::uniform_real_distribution<double>(0.0, 1.0)(random) >= fault.rate) {
        return std::nullopt;
    }
    // A copy, because the stored fault must keep its range for the next draw and may be erased
    // below.
    Fault taken = fault;
    if (fault.kind == Fault::Kind::Delay && fault.delayMax > fault.delay) {
        taken.delay = std::chrono::milliseconds(std::uniform_int_distribution<long long>(
            fault.delay.count(), fault.delayMax.count())(random));
    }
    if (fault.times && --*fault.times == 0) {
        faults.erase(it);
    }
    return taken;
}

}  // namespace quillon::driver_emulator
