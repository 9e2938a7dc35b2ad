#include "steamvr/driver_client_errors.h"

namespace quillon::steamvr::detail {
namespace {

DriverError error(DriverErrorKind kind, int status, std::string message) {
    DriverError e;
    e.kind = kind;
    e.httpStatus = status;
    e.message = std::move(message);
    return e;
}

// What an answered status means, for queries and commands alike.
DriverErrorKind kindOfStatus(int status) {
    switch (status) {
        case 400:
            return DriverErrorKind::Rejected;
        case 409:
            return DriverErrorKind::Conflict;
        case 503:
            return DriverErrorKind::Unavailable;
        default:
            return DriverErrorKind::Protocol;
    }
}

// What the command outcomes share, once the status says it failed after being sent or not.
CallReading readSentCommand(const DriverCallFailure& failure, const std::string& lastError) {
    CallReading reading;
    switch (failure.kind) {
        case DriverCallFailure::Kind::NoAnswer:
            // Sent, and the answer did not come: the service may have acted on it.
            reading.error = error(DriverErrorKind::OutcomeUnknown, 0, lastError);
            reading.unanswered = true;
            break;
        case DriverCallFailure::Kind::Refused:
            // Windows: a refused loopback connection surfaces as a failed command.
            reading.error = error(DriverErrorKind::OutcomeUnknown, 0, lastError);
            reading.lostConnection = true;
            break;
        case DriverCallFailure::Kind::Status:
            reading.error = error(kindOfStatus(failure.httpStatus), failure.httpStatus, lastError);
            break;
        case DriverCallFailure::Kind::None:
        case DriverCallFailure::Kind::NoService:
        case DriverCallFailure::Kind::BadBody:
            reading.error = error(DriverErrorKind::Protocol, failure.httpStatus, lastError);
            break;
    }
    return reading;
}

CallReading readNotConnected(const DriverCallFailure& failure, const std::string& lastError) {
    CallReading reading;
    reading.error = error(DriverErrorKind::NotConnected, 0, lastError);
    // Refused on the port in use, rather than no port found by the probe.
    reading.lostConnection = failure.kind == DriverCallFailure::Kind::Refused;
    return reading;
}

}  // namespace

CallReading readFailedQuery(const DriverCallFailure& failure, const std::string& lastError,
                            bool connectedBefore) {
    CallReading reading;
    switch (failure.kind) {
        case DriverCallFailure::Kind::Status:
            reading.error = error(failure.httpStatus == 503 ? DriverErrorKind::Unavailable
                                                            : DriverErrorKind::Protocol,
                                  failure.httpStatus, lastError);
            break;
        case DriverCallFailure::Kind::BadBody:
            reading.error = error(DriverErrorKind::Protocol, failure.httpStatus, lastError);
            break;
        case DriverCallFailure::Kind::Refused:
            // A query changes nothing: refused or unanswered read alike.
            reading.error = error(DriverErrorKind::Timeout, 0, lastError);
            reading.lostConnection = true;
            break;
        case DriverCallFailure::Kind::NoAnswer:
            reading.error = error(DriverErrorKind::Timeout, 0, lastError);
            reading.unanswered = true;
            break;
        case DriverCallFailure::Kind::None:
        case DriverCallFailure::Kind::NoService:
            // The probe found no service.
            reading.error = error(DriverErrorKind::NotConnected, 0, lastError);
            reading.lostConnection = connectedBefore;
            break;
    }
    return reading;
}

CallReading readTrainingCommand(const TrainingCommandResult& result,
                                const DriverCallFailure& failure, const std::string& lastError) {
    CallReading reading;
    switch (result.status) {
        case TrainingCommandStatus::Ok:
            return reading;
        case TrainingCommandStatus::NotConnected:
            reading = readNotConnected(failure, lastError);
            break;
        case TrainingCommandStatus::ValidationRejected:
            reading.error = error(DriverErrorKind::Rejected, 400, lastError);
            break;
        case TrainingCommandStatus::Conflict:
            reading.error = error(DriverErrorKind::Conflict, 409, lastError);
            break;
        case TrainingCommandStatus::Failed:
            reading = readSentCommand(failure, lastError);
            break;
    }
    reading.error->field = result.fieldOrError.value_or("");
    reading.error->reason = result.reason.value_or("");
    return reading;
}

CallReading readPutSettings(const PutSettingsResult& result, const DriverCallFailure& failure,
                            const std::string& lastError) {
    CallReading reading;
    switch (result.status) {
        case PutSettingsStatus::Ok:
            return reading;
        case PutSettingsStatus::NotConnected:
            reading = readNotConnected(failure, lastError);
            break;
        case PutSettingsStatus::ValidationRejected:
            reading.error = error(DriverErrorKind::Rejected, 400, lastError);
            reading.error->field = result.field.value_or("");
            reading.error->reason = result.reason.value_or("");
            break;
        case PutSettingsStatus::Failed:
            reading = readSentCommand(failure, lastError);
            break;
    }
    return reading;
}

CallReading readClearError(bool ok, const DriverCallFailure& failure,
                           const std::string& lastError) {
    CallReading reading;
    if (ok) {
        return reading;
    }
    if (failure.kind == DriverCallFailure::Kind::NoService) {
        reading.error = error(DriverErrorKind::NotConnected, 0, lastError);
    } else {
        // "POST /state/clear-error failed" covers a lost answer and a refusal alike.
        reading.error = error(DriverErrorKind::OutcomeUnknown, 0, lastError);
    }
    return reading;
}

CallReading readDebugTrigger(const DebugTriggerResult& result, bool connectedBefore) {
    CallReading reading;
    switch (result.status) {
        case DebugTriggerStatus::Ok:
            break;
        case DebugTriggerStatus::NotConnected:
            reading.error =
                error(DriverErrorKind::NotConnected, 0, "POST /debug/trigger: not connected");
            reading.lostConnection = connectedBefore;
            break;
        case DebugTriggerStatus::Failed:
            reading.error = error(DriverErrorKind::OutcomeUnknown, 0, "POST /debug/trigger failed");
            break;
    }
    return reading;
}

DriverError cancelledError() {
    return error(DriverErrorKind::Cancelled, 0, "cancelled");
}

DriverError forkedError() {
    return error(DriverErrorKind::NotConnected, 0,
                 "not connected: the client was made before fork(), in the parent process");
}

DriverError queueFullError() {
    const std::string text =
        "too many calls queued (limit " + std::to_string(kMaxQueuedDriverCalls) + ")";
    DriverError e = error(DriverErrorKind::Unavailable, 0, text);
    e.reason = text;
    return e;
}

}  // namespace quillon::steamvr::detail
