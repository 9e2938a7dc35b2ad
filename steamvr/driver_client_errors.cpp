#include "steamvr/driver_client_errors.h"

#include <charconv>
#include <string_view>

namespace quillon::steamvr::detail {
namespace {

bool endsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

DriverError error(DriverErrorKind kind, int status, std::string message) {
    DriverError e;
    e.kind = kind;
    e.httpStatus = status;
    e.message = std::move(message);
    return e;
}

// "PUT /settings: HTTP 418" -> 418; 0 when the text does not end that way.
int statusOf(std::string_view text) {
    const std::size_t at = text.rfind(": HTTP ");
    if (at == std::string_view::npos) {
        return 0;
    }
    const std::string_view digits = text.substr(at + 7);
    int status = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    return ec == std::errc() && end == digits.data() + digits.size() ? status : 0;
}

// What the command outcomes share, once the status says it failed after being sent or not.
CallReading readSentCommand(const std::string& lastError) {
    CallReading reading;
    if (endsWith(lastError, ": 503 service unavailable")) {
        reading.error = error(DriverErrorKind::Unavailable, 503, lastError);
    } else if (endsWith(lastError, ": transport error")) {
        // Sent, and the answer did not come: the service may have acted on it.
        reading.error = error(DriverErrorKind::OutcomeUnknown, 0, lastError);
        reading.lostConnection = true;
    } else {
        // A status the command does not read: still what the status means.
        const int status = statusOf(lastError);
        const DriverErrorKind kind = status == 400   ? DriverErrorKind::Rejected
                                     : status == 409 ? DriverErrorKind::Conflict
                                     : status == 503 ? DriverErrorKind::Unavailable
                                                     : DriverErrorKind::Protocol;
        reading.error = error(kind, status, lastError);
    }
    return reading;
}

CallReading readNotConnected(const std::string& lastError) {
    CallReading reading;
    reading.error = error(DriverErrorKind::NotConnected, 0, lastError);
    // Refused on the port in use, rather than no port found by the probe.
    reading.lostConnection = !endsWith(lastError, ": not connected");
    return reading;
}

}  // namespace

CallReading readFailedQuery(const std::string& name, const std::string& lastError,
                            bool connectedBefore, bool connectedAfter) {
    CallReading reading;
    if (lastError.starts_with(name + " parse: ")) {
        reading.error = error(DriverErrorKind::Protocol, 200, lastError);
    } else if (lastError == name + " failed" && connectedAfter) {
        // Answered, with a status other than 200.
        reading.error = error(DriverErrorKind::Protocol, 0, lastError);
    } else if (lastError == name + " failed") {
        // No answer: timed out, refused or broken, which the contract layer does not tell
        // apart. A query changes nothing, so all read alike.
        reading.error = error(DriverErrorKind::Timeout, 0, lastError);
        reading.lostConnection = true;
    } else {
        // The probe found no service.
        reading.error = error(DriverErrorKind::NotConnected, 0, lastError);
        reading.lostConnection = connectedBefore;
    }
    return reading;
}

CallReading readTrainingCommand(const TrainingCommandResult& result, const std::string& lastError) {
    CallReading reading;
    switch (result.status) {
        case TrainingCommandStatus::Ok:
            return reading;
        case TrainingCommandStatus::NotConnected:
            reading = readNotConnected(lastError);
            break;
        case TrainingCommandStatus::ValidationRejected:
            reading.error = error(DriverErrorKind::Rejected, 400, lastError);
            break;
        case TrainingCommandStatus::Conflict:
            reading.error = error(DriverErrorKind::Conflict, 409, lastError);
            break;
        case TrainingCommandStatus::Failed:
            reading = readSentCommand(lastError);
            break;
    }
    reading.error->field = result.fieldOrError.value_or("");
    reading.error->reason = result.reason.value_or("");
    return reading;
}

CallReading readPutSettings(const PutSettingsResult& result, const std::string& lastError) {
    CallReading reading;
    switch (result.status) {
        case PutSettingsStatus::Ok:
            return reading;
        case PutSettingsStatus::NotConnected:
            reading = readNotConnected(lastError);
            break;
        case PutSettingsStatus::ValidationRejected:
            reading.error = error(DriverErrorKind::Rejected, 400, lastError);
            reading.error->field = result.field.value_or("");
            reading.error->reason = result.reason.value_or("");
            break;
        case PutSettingsStatus::Failed:
            reading = readSentCommand(lastError);
            break;
    }
    return reading;
}

CallReading readClearError(bool ok, const std::string& lastError) {
    CallReading reading;
    if (ok) {
        return reading;
    }
    if (endsWith(lastError, ": not connected")) {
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
