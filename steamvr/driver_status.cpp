// Status, health and the small commands.
#include "steamvr/driver_api_impl.h"
#include "steamvr/driver_readers.h"

namespace quillon::steamvr {
namespace {

constexpr std::chrono::milliseconds kDetectionCacheLifetime{1000};

}  // namespace

// Unlike clearError, a failure here also drops the connection, even when the service answered with
// a status other than 200. The next call that checks for a connection then has to establish it
// again.
bool DriverApi::checkStatus() {
    if (!ensureConnected()) {
        return false;
    }
    const Reply reply = send(DriverEndpoint::DetectStatus, port);
    if (reply.answered && reply.status == 200) {
        return true;
    }
    if (reply.answered) {
        fail("Status check failed", DriverCallFailure::Kind::Status, reply.status);
    } else {
        fail("Status check failed", unanswered(reply));
    }
    connected = false;
    return false;
}

bool DriverApi::isDetectionActive() {
    const auto now = std::chrono::steady_clock::now();
    // The comparison is strict: a call 999 ms after the last refresh gets the cached answer, one
    // at 1000 ms asks again. The steady clock keeps changes of the system time from stretching the
    // window.
    if (now - lastDetectionCheck < kDetectionCacheLifetime) {
        return detectionActiveCache;
    }
    // The cache window runs from the start of the refreshing call.
    lastDetectionCheck = now;
    // Cleared before anything can return, so each failure below is cached as "not active" and is
    // not retried until the window ends.
    detectionActiveCache = false;
    // Does not try to connect, so polling this stays cheap while no service is found. No failure
    // on this path is recorded through fail either.
    if (!connected || port == 0) {
        return false;
    }
    const Reply reply = send(DriverEndpoint::DetectHealth, port);
    if (!reply.answered || reply.status != 200) {
        return false;
    }
    if (!common::withinJsonDepth(reply.body)) {
        return false;
    }
    try {
        detectionActiveCache = detail::readDetectionActive(nlohmann::json::parse(reply.body));
    } catch (const nlohmann::json::exception&) {
        detectionActiveCache = false;
    }
    return detectionActiveCache;
}

std::optional<HealthStatus> DriverApi::getHealth() {
    return query(DriverEndpoint::Health, &detail::readHealthStatus);
}

bool DriverApi::clearError() {
    constexpr DriverEndpoint endpoint = DriverEndpoint::ClearError;
    if (!ensureConnected()) {
        fail(requestName(endpoint) + ": not connected", DriverCallFailure::Kind::NoService);
        return false;
    }
    // An error status leaves the connection as it is; only the failure is recorded.
    const Reply reply = send(endpoint, port);
    if (reply.answered && reply.status == 200) {
        return true;
    }
    if (reply.answered) {
        fail(requestName(endpoint) + " failed", DriverCallFailure::Kind::Status, reply.status);
    } else {
        fail(requestName(endpoint) + " failed", unanswered(reply));
    }
    return false;
}

DebugTriggerResult DriverApi::debugTrigger() {
    // Unlike the other calls, a probe that only found slow ports does not stop the request:
    // it goes to the stored port, whatever that holds.
    if (!connected) {
        const ConnectResult found = connect();
        if (found == ConnectResult::NotListening || found == ConnectResult::Unresolved) {
            return {DebugTriggerStatus::NotConnected};
        }
    }
    const Reply reply = send(DriverEndpoint::DebugTrigger, port);
    if (reply.answered) {
        return {reply.status == 200 ? DebugTriggerStatus::Ok : DebugTriggerStatus::Failed};
    }
    // Only a connection error counts as not connected; other transport errors, like any status but
    // 200, are Failed. The caller learns the outcome from the result alone, as this method makes
    // no call to fail itself.
    return {reply.error == TransportError::Connection ? DebugTriggerStatus::NotConnected
                                                      : DebugTriggerStatus::Failed};
}

}  // namespace quillon::steamvr
