// The training workflow calls.
#include <optional>
#include <string>
#include <vector>

#include "tests/steamvr/driver_test_support.h"
#include "tests/support/driver_calls.h"

namespace quillon::test {
namespace {

using steamvr::ThresholdsPreview;
using steamvr::TrainingCommandStatus;
using steamvr::TrainingProgress;

// Checks how the client turns its training calls into HTTP requests and the answers into typed
// results. A fake service records what arrives and is scripted with the status and body to send
// back. The four command references let tables and loops run a command through onApi, which
// reports a common outcome of status, field or error, and reason. Progress is a GET whose JSON
// becomes a TrainingProgress, or no value and a last error when the body cannot be read.
const DriverCall& kStart = driverCall(steamvr::DriverEndpoint::TrainingStart);
const DriverCall& kFinalize = driverCall(steamvr::DriverEndpoint::TrainingFinalize);
const DriverCall& kCancel = driverCall(steamvr::DriverEndpoint::TrainingCancel);
const DriverCall& kRecompute = driverCall(steamvr::DriverEndpoint::TrainingRecompute);

// Requests are compared by position, so the calls and the expected rows must stay in the same
// order. connectedClient has already dropped the probe's GET, which leaves startTraining at index
// 0.
TEST_F(DriverApiTest, TrainingRequestBodies) {
    auto client = connectedClient();
    client->startTraining();
    client->finalizeTraining(true, std::nullopt, std::nullopt);
    client->finalizeTraining(false, std::nullopt, std::nullopt);
    // 0.5 and 0.25 have exact binary forms and print short. 0.7f does not: widened to double it is
    // 0.69999998807907104..., which the body carries to 15 significant digits as
    // 0.699999988079071.
    client->finalizeTraining(false, 0.5f, 0.25f);
    client->finalizeTraining(true, 0.7f, std::nullopt);
    client->cancelTraining();
    client->recomputeTraining(0.7f);

    // An absent optional drops its key from the JSON instead of sending null: with just a
    // sensitivity of 0.7f, the finalize body has no threshold key.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/training/start", ""},
        {"/training/finalize", R"({"confirm":true})"},
        {"/training/finalize", R"({"confirm":false})"},
        {"/training/finalize", R"({"confirm":false,"sensitivity":0.5,"threshold":0.25})"},
        {"/training/finalize", R"({"confirm":true,"sensitivity":0.699999988079071})"},
        {"/training/cancel", ""},
        {"/training/recompute", R"({"sensitivity":0.699999988079071})"},
    };
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, expected[i].first);
        EXPECT_EQ(requests[i].body, expected[i].second);
        EXPECT_TRUE(requests[i].hasContentType);
        EXPECT_EQ(requests[i].contentType, "application/json");
    }
}

TEST_F(DriverApiTest, TrainingAnswerTables) {
    using enum TrainingCommandStatus;
    // Carries three keys at once so that a row shows which one was used: a 409 on start must give
    // busy from error, not f from field.
    const std::string errorBody = R"({"error":"busy","reason":"already running","field":"f"})";
    const std::string fieldBody = R"({"field":"sensitivity","reason":"out of range"})";
    struct Case {
        const DriverCall* command;
        int status;
        std::string body;
        TrainingCommandStatus expected;
        std::optional<std::string> fieldOrError;
        std::optional<std::string> reason;
        std::string ending;  // of the last error, after the method and path; "" for unchanged
    };
    // The same status can mean different things per command. 503 has its own text and a parsed
    // body on start, while the other three report a plain HTTP 503 without details; cancel gives
    // no special meaning to 400 or 409. Recompute treats 204 as Failed, so a 2xx status alone is
    // not success. A body that is not JSON, such as oops, keeps the status mapping and leaves both
    // details empty.
    const std::vector<Case> cases = {
        {&kStart, 200, "{}", Ok, {}, {}, ""},
        {&kStart, 400, fieldBody, ValidationRejected, "sensitivity", "out of range",
         ": 400 validation rejected"},
        {&kStart, 409, errorBody, Conflict, "busy", "already running", ": 409 conflict"},
        {&kStart, 503, errorBody, Failed, "busy", "already running", ": 503 service unavailable"},
        {&kStart, 503, "oops", Failed, {}, {}, ": 503 service unavailable"},
        {&kStart, 500, errorBody, Failed, {}, {}, ": HTTP 500"},
        {&kFinalize, 200, "{}", Ok, {}, {}, ""},
        {&kFinalize, 400, fieldBody, ValidationRejected, "sensitivity", "out of range",
         ": 400 validation rejected"},
        {&kFinalize, 409, errorBody, Conflict, "busy", "already running", ": 409 conflict"},
        {&kFinalize, 503, errorBody, Failed, {}, {}, ": HTTP 503"},
        {&kCancel, 200, "{}", Ok, {}, {}, ""},
        {&kCancel, 400, fieldBody, Failed, {}, {}, ": HTTP 400"},
        {&kCancel, 409, errorBody, Failed, {}, {}, ": HTTP 409"},
        {&kCancel, 503, errorBody, Failed, {}, {}, ": HTTP 503"},
        {&kRecompute, 200, "{}", Ok, {}, {}, ""},
        {&kRecompute,
         400,
         R"({"field":"sensitivity"})",
         ValidationRejected,
         "sensitivity",
         {},
         ": 400 validation rejected"},
        {&kRecompute, 409, R"({"error":null,"reason":"r"})", Conflict, {}, "r", ": 409 conflict"},
        {&kRecompute, 503, errorBody, Failed, {}, {}, ": HTTP 503"},
        {&kRecompute, 204, "", Failed, {}, {}, ": HTTP 204"},
    };
    // One client runs through the whole table, so its last error carries over from row to row.
    // That gives the unchanged check something to see: the finalize 200 row follows the start 500
    // row and must still find POST /training/start: HTTP 500.
    auto client = connectedClient();
    for (const Case& c : cases) {
        const std::string path(c.command->info().path);
        SCOPED_TRACE(path + " " + std::to_string(c.status) + " " + c.body);
        service.answer("POST", path, c.status, c.body);
        const std::string before = client->getLastError();
        const ApiOutcome result = c.command->onApi(*client);
        EXPECT_EQ(result.status, ApiStatus(c.expected));
        EXPECT_EQ(result.fieldOrError, c.fieldOrError);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(client->getLastError(), c.ending.empty() ? before : "POST " + path + c.ending);
        // An error status is still an answer from the service, so no row, 503 included, may end
        // the connection.
        EXPECT_TRUE(client->isConnected());
    }
}

TEST_F(DriverApiTest, TrainingCommandsWithoutTheService) {
    for (const DriverCall* command : {&kStart, &kFinalize, &kCancel, &kRecompute}) {
        const std::string path(command->info().path);
        SCOPED_TRACE(path);
        // Never connected: the status is the same NotConnected as for the lost service below, and
        // the last error is what tells the two apart.
        auto unreachable = unreachableClient();
        EXPECT_EQ(command->onApi(*unreachable).status,
                  ApiStatus(TrainingCommandStatus::NotConnected));
        EXPECT_EQ(unreachable->getLastError(), "POST " + path + ": not connected");

        // Connected, then the service went away: refused, and still connected.
        auto client = clientOfAVanishedService();
        EXPECT_EQ(command->onApi(*client).status, ApiStatus(TrainingCommandStatus::NotConnected));
        EXPECT_EQ(client->getLastError(), "POST " + path + ": transport error");
        EXPECT_TRUE(client->isConnected());
    }
}

TEST_F(DriverApiTest, TrainingProgressReading) {
    struct Case {
        const char* body;
        TrainingProgress expected;
    };
    TrainingProgress full;
    full.samplesCollected = 42;
    full.target = 50;
    full.state = "collecting";
    full.lastError = "too quiet";
    full.thresholdsPreview = ThresholdsPreview{0.5f, 0.25f, {1.5f, 0.75f, 64}};
    // Keys missing from the body take defaults: 0 samples, target 100, state idle, sensitivity 0.
    // A null profile summary reads like an absent one.
    TrainingProgress energyOnly{0, 100, ThresholdsPreview{0.0f, 0.125f, {}}, "idle", std::nullopt};
    // A JSON true is accepted for this float and becomes 1.0, whereas true for the integer
    // samples_collected fails the read further down.
    TrainingProgress boolSensitivity{0, 100, ThresholdsPreview{1.0f, 0.0f, {}}, "idle",
                                     std::nullopt};
    TrainingProgress truncated{7, 100, std::nullopt, "idle", std::nullopt};
    const Case cases[] = {
        {"{}", TrainingProgress{0, 100, std::nullopt, "idle", std::nullopt}},
        {R"({"samples_collected":42,"target":50,"state":"collecting","last_error":"too quiet",
             "thresholds_preview":{"sensitivity":0.5,"energy_threshold":0.25,
             "spectral_profile_summary":{"mean":1.5,"stddev":0.75,"size":64}}})",
         full},
        {R"({"thresholds_preview":{"energy_threshold":0.125,"spectral_profile_summary":null}})",
         energyOnly},
        {R"({"thresholds_preview":{"sensitivity":true}})", boolSensitivity},
        {R"({"thresholds_preview":[],"last_error":null})", TrainingProgress{}},
        {R"({"samples_collected":7.9})", truncated},
        {R"({"samples_collected":18446744073709551615,"target":0})",
         TrainingProgress{18446744073709551615u, 0, std::nullopt, "idle", std::nullopt}},
    };
    auto client = connectedClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        service.answer("GET", "/training/progress", 200, c.body);
        TrainingProgress expected = c.expected;
        if (expected.state.empty()) {
            expected.state = "idle";
        }
        // The getter returns an optional, and an empty one never equals a value, so a failed read
        // is caught here too.
        EXPECT_EQ(client->getTrainingProgress(), expected);
    }
    // Integers that do not fit the member fail the read rather than wrap.
    for (const char* body :
         {R"({"state":null})", R"({"target":"100"})", R"({"samples_collected":true})",
          R"({"thresholds_preview":{"spectral_profile_summary":{"size":"1"}}})", "[]",
          R"({"samples_collected":-1})", R"({"target":-9223372036854775808})",
          R"({"target":18446744073709551616})",
          R"({"thresholds_preview":{"spectral_profile_summary":{"size":-1}}})"}) {
        // The target 18446744073709551616 is 2^64, one more than the largest 64-bit unsigned
        // value, which the table above accepts for samples_collected.
        SCOPED_TRACE(body);
        service.answer("GET", "/training/progress", 200, body);
        EXPECT_FALSE(client->getTrainingProgress().has_value());
        // rfind with position 0 is a starts-with test; what follows the prefix is left open, so
        // the parser's wording may change.
        EXPECT_EQ(client->getLastError().rfind("GET /training/progress parse: ", 0), 0u);
    }
}

}  // namespace
}  // namespace quillon::test
