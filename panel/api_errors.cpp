/*
 * Builds the JSON answers for failed requests. A failure's kind is looked up in one constant
 * table, which gives both the HTTP status and the code, so the two cannot drift apart; refusals of
 * the panel's own skip the table and are 400.
 */
#include "panel/api_errors.h"

#include <utility>

#include "panel/records_json.h"

namespace quillon::panel {

namespace {

using steamvr::DriverErrorKind;

struct ErrorAnswer {
    DriverErrorKind kind;
    int status;
    std::string_view code;
};

// Several kinds share a status (503 and 504), so only the code tells them apart for the page.
constexpr ErrorAnswer kErrorAnswers[] = {
    {DriverErrorKind::NotConnected, 503, "not_connected"},
    {DriverErrorKind::Timeout, 504, "timeout"},
    {DriverErrorKind::OutcomeUnknown, 504, "outcome_unknown"},
    {DriverErrorKind::Rejected, 400, "rejected"},
    {DriverErrorKind::Conflict, 409, "conflict"},
    {DriverErrorKind::Unavailable, 503, "unavailable"},
    {DriverErrorKind::Protocol, 502, "protocol"},
    {DriverErrorKind::Cancelled, 503, "cancelled"},
};

// A kind the table lacks (never intended) answers as a protocol failure: something the panel
// does not know how to tell the page about.
const ErrorAnswer& answerFor(DriverErrorKind kind) {
    for (const ErrorAnswer& answer : kErrorAnswers) {
        if (answer.kind == kind) {
            return answer;
        }
    }
    // Ends after one more step because the table has a Protocol row; without that row this would
    // recurse forever.
    return answerFor(DriverErrorKind::Protocol);
}

}  // namespace

std::string_view errorCode(DriverErrorKind kind) {
    return answerFor(kind).code;
}

int errorStatus(DriverErrorKind kind) {
    return answerFor(kind).status;
}

const std::string& failureReason(const steamvr::DriverError& error) {
    // The reference points into `error` and must not outlive it.
    return error.reason.empty() ? error.message : error.reason;
}

serving::Response errorResponse(const steamvr::DriverError& error) {
    const ErrorAnswer& answer = answerFor(error.kind);
    // The service's own status goes in the body only: a Rejected failure with httpStatus 422 is
    // answered as 400 with "serviceStatus" 422.
    return jsonResponse({{"error", answer.code},
                         {"message", error.message},
                         {"field", error.field},
                         {"reason", error.reason},
                         {"serviceStatus", error.httpStatus}},
                        answer.status);
}

serving::Response invalidRequest(std::string reason, std::string field) {
    return jsonResponse({{"error", "invalid"},
                         {"message", "the panel refused the request"},
                         {"field", std::move(field)},
                         {"reason", std::move(reason)}},
                        400);
}

}  // namespace quillon::panel
