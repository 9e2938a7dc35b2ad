// The API's answer for each kind of the driver client's failures: its status and code come
// from the kind alone, whatever the texts say.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "panel/api_errors.h"

namespace quillon::panel {
namespace {

using nlohmann::json;
using steamvr::DriverError;
using steamvr::DriverErrorKind;

// Each row is checked through the whole answer and through errorStatus and errorCode on their own,
// so the answer and the two helpers cannot drift apart unnoticed.
TEST(PanelApiErrors, EachKindAnswersWithItsStatusAndCode) {
    struct Case {
        DriverErrorKind kind;
        int status;
        const char* code;
    };
    // Statuses repeat (503 for three kinds, 504 for two), so only the code tells such kinds apart.
    const Case cases[] = {
        {DriverErrorKind::NotConnected, 503, "not_connected"},
        {DriverErrorKind::Timeout, 504, "timeout"},
        {DriverErrorKind::OutcomeUnknown, 504, "outcome_unknown"},
        {DriverErrorKind::Rejected, 400, "rejected"},
        {DriverErrorKind::Conflict, 409, "conflict"},
        {DriverErrorKind::Unavailable, 503, "unavailable"},
        {DriverErrorKind::Protocol, 502, "protocol"},
        {DriverErrorKind::Cancelled, 503, "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Texts that name another kind change nothing.
        const DriverError error{c.kind, 418, "GET /state: timeout", "detection.fftSize",
                                "not connected"};
        // The service status 418 is in no row, so an answer that copied it instead of mapping the
        // kind would fail every case.
        const serving::Response answer = errorResponse(error);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(errorStatus(c.kind), c.status);
        EXPECT_EQ(errorCode(c.kind), c.code);
        EXPECT_EQ(answer.contentType, "application/json");
        // Compared as parsed JSON, so key order and spacing do not matter, but a missing or extra
        // key fails.
        EXPECT_EQ(json::parse(answer.body), (json{{"error", c.code},
                                                  {"message", "GET /state: timeout"},
                                                  {"field", "detection.fftSize"},
                                                  {"reason", "not connected"},
                                                  {"serviceStatus", 418}}));
    }
}

TEST(PanelApiErrors, AFailureWithoutTheServicesReasonShowsTheLibrarysText) {
    // Status 0 with empty field and reason: no answer came from the service, so the message is all
    // there is to show.
    EXPECT_EQ(failureReason({DriverErrorKind::Timeout, 0, "GET /state: timed out", "", ""}),
              "GET /state: timed out");
    // With both texts set the reason wins over the message, and the field "x" is not mixed in.
    EXPECT_EQ(failureReason({DriverErrorKind::Rejected, 400, "PUT /settings: 400", "x", "why"}),
              "why");
}

}  // namespace
}  // namespace quillon::panel
