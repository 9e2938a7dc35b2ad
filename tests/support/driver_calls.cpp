/*
 * Builds one table with a row per driver endpoint, so tests can run the same check over the whole
 * driver API or pick out a single call. A row pairs an endpoint and a name with a call through
 * IDriverApi, whose differing results are reduced to ApiOutcome, and, where there is one, a call
 * through IDriverClient, whose future is reduced to an optional error. The table is built and
 * checked on first use, then shared by later lookups, which index it by the endpoint's numeric
 * value; row order therefore matters.
 */
#include "tests/support/driver_calls.h"

#include <cstddef>
#include <stdexcept>

#include "tests/support/waiting.h"

namespace quillon::test {
namespace {

using steamvr::DriverEndpoint;
using steamvr::IDriverApi;
using steamvr::IDriverClient;

// For calls that report only success or failure: the status slot is value-initialized and both
// optional details stay empty, so a test can rely on the first member alone.
ApiOutcome queried(bool got) {
    return ApiOutcome{got, {}, std::nullopt, std::nullopt};
}

// Success means exactly Ok; any other status gives false. The status, field and reason are passed
// on in both cases, so a test can still see why a put was refused.
ApiOutcome ofPut(const steamvr::PutSettingsResult& result) {
    return ApiOutcome{result.status == steamvr::PutSettingsStatus::Ok, result.status, result.field,
                      result.reason};
}

// fieldOrError goes into the same slot that ofPut fills with field, which lets one check read
// either kind of outcome.
ApiOutcome ofTraining(const steamvr::TrainingCommandResult& result) {
    return ApiOutcome{result.status == steamvr::TrainingCommandStatus::Ok, result.status,
                      result.fieldOrError, result.reason};
}

ApiOutcome ofTrigger(const steamvr::DebugTriggerResult& result) {
    return ApiOutcome{result.status == steamvr::DebugTriggerStatus::Ok, result.status, std::nullopt,
                      std::nullopt};
}

// Waits for the future to finish and keeps only its failure: nullopt means success, and the value
// itself is dropped. This gives futures of different T one return type, as the table needs.
template <typename T>
std::optional<steamvr::DriverError> failureOf(steamvr::DriverFuture<T> future) {
    const auto result = await(std::move(future));
    if (result.ok()) {
        return std::nullopt;
    }
    return result.error();
}

// Rows must follow the numeric order of DriverEndpoint, because driverCall() uses the enum value
// as an index. A nullptr in the last place marks an endpoint with no IDriverClient call, so test
// for it before invoking that member.
std::vector<DriverCall> makeCalls() {
    return {
        {DriverEndpoint::Probe, "connect",
         [](IDriverApi& c) { return queried(c.connect() == steamvr::ConnectResult::Connected); },
         nullptr},
        {DriverEndpoint::DetectStatus, "checkStatus",
         [](IDriverApi& c) { return queried(c.checkStatus()); }, nullptr},
        {DriverEndpoint::DetectHealth, "isDetectionActive",
         [](IDriverApi& c) { return queried(c.isDetectionActive()); }, nullptr},
        {DriverEndpoint::Health, "getHealth",
         [](IDriverApi& c) { return queried(c.getHealth().has_value()); },
         [](IDriverClient& c) { return failureOf(c.getHealth()); }},
        {DriverEndpoint::State, "getState",
         [](IDriverApi& c) { return queried(c.getState().has_value()); },
         [](IDriverClient& c) { return failureOf(c.getState()); }},
        {DriverEndpoint::Devices, "getDevices",
         [](IDriverApi& c) { return queried(c.getDevices().has_value()); },
         [](IDriverClient& c) { return failureOf(c.getDevices()); }},
        {DriverEndpoint::Level, "getTelemetryLevel",
         [](IDriverApi& c) { return queried(c.getTelemetryLevel().has_value()); },
         [](IDriverClient& c) { return failureOf(c.getLevel()); }},
        {DriverEndpoint::Settings, "getSettings",
         [](IDriverApi& c) { return queried(c.getSettings().has_value()); },
         [](IDriverClient& c) { return failureOf(c.getSettings()); }},
        {DriverEndpoint::PutSettings, "putSettings",
         [](IDriverApi& c) { return ofPut(c.putSettings(steamvr::Settings{})); },
         [](IDriverClient& c) { return failureOf(c.putSettings(steamvr::Settings{})); }},
        {DriverEndpoint::ClearError, "clearError",
         [](IDriverApi& c) { return queried(c.clearError()); },
         [](IDriverClient& c) { return failureOf(c.clearError()); }},
        {DriverEndpoint::DebugTrigger, "debugTrigger",
         [](IDriverApi& c) { return ofTrigger(c.debugTrigger()); },
         [](IDriverClient& c) { return failureOf(c.debugTrigger()); }},
        {DriverEndpoint::TrainingStart, "startTraining",
         [](IDriverApi& c) { return ofTraining(c.startTraining()); },
         [](IDriverClient& c) { return failureOf(c.startTraining()); }},
        {DriverEndpoint::TrainingProgress, "getTrainingProgress",
         [](IDriverApi& c) { return queried(c.getTrainingProgress().has_value()); },
         [](IDriverClient& c) { return failureOf(c.getTrainingProgress()); }},
        {DriverEndpoint::TrainingFinalize, "finalizeTraining",
         [](IDriverApi& c) {
             return ofTraining(c.finalizeTraining(true, std::nullopt, std::nullopt));
         },
         [](IDriverClient& c) {
             return failureOf(c.finalizeTraining(true, std::nullopt, std::nullopt));
         }},
        {DriverEndpoint::TrainingCancel, "cancelTraining",
         [](IDriverApi& c) { return ofTraining(c.cancelTraining()); },
         [](IDriverClient& c) { return failureOf(c.cancelTraining()); }},
        {DriverEndpoint::TrainingRecompute, "recomputeTraining",
         [](IDriverApi& c) { return ofTraining(c.recomputeTraining(0.5f)); },
         [](IDriverClient& c) { return failureOf(c.recomputeTraining(0.5f)); }},
    };
}

}  // namespace

std::string DriverCall::request() const {
    return std::string(info().method) + " " + std::string(info().path);
}

const std::vector<DriverCall>& driverCalls() {
    // Initialization of a function-local static runs once, even with concurrent first callers. If
    // a check throws, the table stays uninitialized and the next call tries again.
    static const std::vector<DriverCall> calls = [] {
        auto made = makeCalls();
        // The count is compared first because the loop below only visits rows that exist and would
        // not notice one missing from the end.
        if (made.size() != std::size(steamvr::kDriverEndpoints)) {
            throw std::logic_error("a driver endpoint has no row of driverCalls()");
        }
        for (std::size_t i = 0; i < made.size(); ++i) {
            // Catches swapped or repeated rows. If the rows at indexes 3 and 4 changed places, i =
            // 3 would find the endpoint with value 4 and throw.
            if (static_cast<std::size_t>(made[i].endpoint) != i) {
                throw std::logic_error("driverCalls() is not in the order of DriverEndpoint");
            }
        }
        return made;
    }();
    return calls;
}

// The reference points into the static table, so it stays valid after the call. A value cast from
// outside the enum's range makes at() throw std::out_of_range.
const DriverCall& driverCall(steamvr::DriverEndpoint endpoint) {
    return driverCalls().at(static_cast<std::size_t>(endpoint));
}

}  // namespace quillon::test
