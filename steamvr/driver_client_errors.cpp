/*
 * Turns the outcome of one driver call into a CallReading: an optional DriverError plus flags
 * about the connection. Each reader switches on a typed status or failure kind, and the text it is
 * given only becomes the message. Commands share two helpers, one for calls that never reached a
 * service and one for calls that failed later. The main split is between queries and commands: a
 * query with no answer is a Timeout, while a command with no answer is OutcomeUnknown, since it
 * may have taken effect. Every error is built by error(), which makes its message valid UTF-8. No
 * state is kept between calls.
 */
#include "steamvr/driver_client_errors.h"

namespace quillon::steamvr::detail {
namespace {

// The length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
std::size_t utf8SequenceAt(const std::string& text, std::size_t at) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // comparisons below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // These bounds apply to the second byte only; later bytes may take the whole range 0x80 to
    // 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would encode a surrogate, U+D800 to U+DFFF.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 90 starts at U+10000, the first code point that needs four bytes, and F4 8F ends at
        // U+10FFFF, the last one there is.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed; this check must come before the
    // loop, which reads up to length - 1 bytes past the lead.
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) {
            return 0;
        }
    }
    return length;
}

// Leaves field and reason for the caller to fill. Callers pass status 0 when no HTTP status
// belongs to the error.
DriverError error(DriverErrorKind kind, int status, std::string message) {
    DriverError e;
    e.kind = kind;
    e.httpStatus = status;
    e.message = validUtf8(message);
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
            // NoAnswer and Refused are handled above, so what remains here is reported as a breach
            // of the expected exchange, with whatever status was recorded.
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

std::string validUtf8(const std::string& text) {
    std::string valid;
    valid.reserve(text.size());
    // Each pass consumes at least one byte, so the loop ends. The output is itself valid UTF-8, so
    // a second run changes nothing; a backslash already in the text is copied as it is, so the
    // escapes cannot be reliably undone.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceAt(text, at);
        if (length == 0) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(text[at]);
            valid += "\\x";
            valid += kHex[byte >> 4];
            valid += kHex[byte & 0xF];
            // Steps over one byte only, so that good characters after a broken lead survive: the
            // bytes E2 82 41 become \xE2\x82A, with the final A kept.
            ++at;
            continue;
        }
        valid.append(text, at, length);
        at += length;
    }
    return valid;
}

CallReading readFailedQuery(const DriverCallFailure& failure, const std::string& lastError,
                            bool connectedBefore) {
    CallReading reading;
    switch (failure.kind) {
        case DriverCallFailure::Kind::Status:
            // Only 503 is singled out here; any other status, 400 and 409 included, reads as
            // Protocol for a query.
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
            // Without an earlier connection there is nothing to lose, so a first failed probe
            // gives NotConnected with the flag left false.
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
            // Must return here rather than break: the lines after the switch dereference
            // reading.error, which is empty on success.
            return reading;
        case TrainingCommandStatus::NotConnected:
            reading = readNotConnected(failure, lastError);
            break;
        case TrainingCommandStatus::ValidationRejected:
            // The result's status alone decides here, so the HTTP status is written as a constant
            // and the failure record is not consulted.
            reading.error = error(DriverErrorKind::Rejected, 400, lastError);
            break;
        case TrainingCommandStatus::Conflict:
            reading.error = error(DriverErrorKind::Conflict, 409, lastError);
            break;
        case TrainingCommandStatus::Failed:
            reading = readSentCommand(failure, lastError);
            break;
    }
    // Runs for each failed status, so a case added to the switch must set reading.error first. An
    // absent value becomes an empty string. Both texts bypass error(), hence their own validUtf8
    // calls.
    reading.error->field = validUtf8(result.fieldOrError.value_or(""));
    reading.error->reason = validUtf8(result.reason.value_or(""));
    return reading;
}

// Unlike readTrainingCommand, fills field and reason only for a rejected validation, so the other
// failures leave them as DriverError initialises them.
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
            reading.error->field = validUtf8(result.field.value_or(""));
            reading.error->reason = validUtf8(result.reason.value_or(""));
            break;
        case PutSettingsStatus::Failed:
            // A 409 or 503 in the failure record still gets its own kind, Conflict or Unavailable,
            // through kindOfStatus.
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
    // NoService is the one kind that shows the command was not sent; with the others it may have
    // been carried out.
    if (failure.kind == DriverCallFailure::Kind::NoService) {
        reading.error = error(DriverErrorKind::NotConnected, 0, lastError);
    } else {
        // "POST /state/clear-error failed" covers a lost answer and a refusal alike.
        reading.error = error(DriverErrorKind::OutcomeUnknown, 0, lastError);
    }
    return reading;
}

// Gets no failure record or last error, so the messages are fixed texts and a Failed trigger
// cannot be narrowed down further than OutcomeUnknown.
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

// Shares its kind with an answered 503, but the status of 0 tells a full local queue from a busy
// service. The limit is put in the text, which serves as both message and reason.
DriverError queueFullError() {
    const std::string text =
        "too many calls queued (limit " + std::to_string(kMaxQueuedDriverCalls) + ")";
    DriverError e = error(DriverErrorKind::Unavailable, 0, text);
    e.reason = validUtf8(text);
    return e;
}

}  // namespace quillon::steamvr::detail
