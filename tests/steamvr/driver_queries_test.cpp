// getState, getDevices and getTelemetryLevel, and the rules by which bodies are read.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "steamvr/driver_readers.h"
#include "tests/steamvr/driver_test_support.h"
#include "tests/support/driver_calls.h"

namespace quillon::test {
namespace {

using std::chrono::sys_seconds;
using steamvr::AudioDevice;
using steamvr::DriverState;
using steamvr::TelemetryLevel;

// Each query test scripts the fake service's answer for a path, makes the call through a connected
// client, then compares the value or the failure text, and in places the connection flag. A body
// that fits gives a value with defaults for absent keys; a body that does not fit, or a status
// other than 200, fails the call yet leaves the client connected. The failure test also covers
// commands and clients that reach no service. The last two tests call the timestamp and key
// readers directly, without a service. This helper compares only the start of a text, because the
// library words the rest.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST_F(DriverApiTest, StateKeyTable) {
    auto client = connectedClient();

    // An empty object is a full answer: absent keys take their defaults, and the two optional
    // members stay empty.
    service.answer("GET", "/state", 200, "{}");
    EXPECT_EQ(client->getState(),
              (DriverState{false, false, "idle", std::nullopt, std::nullopt, "", "ok"}));

    // 2024-03-05 is day 19787 of the epoch, so 19787 * 86400 + 25689 seconds for 07:08:09 gives
    // 1709622489. The unknown key "extra" is ignored.
    service.answer("GET", "/state", 200, R"({
        "driver_loaded": true, "steamvr_running": true, "detection_state": "listening",
        "last_trigger_at": "2024-03-05T07:08:09Z", "last_error": "mic lost",
        "audio_device_id": "{0.0.1}", "audio_device_state": "lost", "extra": [1, 2]})");
    EXPECT_EQ(client->getState(),
              (DriverState{true, true, "listening", sys_seconds(std::chrono::seconds(1709622489)),
                           "mic lost", "{0.0.1}", "lost"}));
}

TEST_F(DriverApiTest, StateOptionalKeysNeverFail) {
    auto client = connectedClient();
    struct Case {
        const char* body;
        std::optional<sys_seconds> lastTriggerAt;
        std::optional<std::string> lastError;
    };
    // For these two keys a value of the wrong type or form reads as absent, so one bad timestamp
    // does not cost the caller the rest of the state. An empty last_error is still a text,
    // distinct from none, and the epoch is a time, distinct from no time. A fraction or an offset
    // in place of the Z spoils the timestamp, but whatever follows the Z is ignored.
    const Case cases[] = {
        {R"({"last_trigger_at": 1709622489})", std::nullopt, std::nullopt},
        {R"({"last_trigger_at": null, "last_error": null})", std::nullopt, std::nullopt},
        {R"({"last_trigger_at": "2024-03-05T07:08:09.5Z", "last_error": 3})", std::nullopt,
         std::nullopt},
        {R"({"last_trigger_at": "2024-03-05 07:08:09Z", "last_error": ""})", std::nullopt, ""},
        {R"({"last_trigger_at": "2024-03-05T07:08:09+01:00"})", std::nullopt, std::nullopt},
        {R"({"last_trigger_at": "1970-01-01T00:00:00Z"})", sys_seconds{}, std::nullopt},
        {R"({"last_trigger_at": "2024-03-05T07:08:09Zjunk"})",
         sys_seconds(std::chrono::seconds(1709622489)), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        service.answer("GET", "/state", 200, c.body);
        const auto state = client->getState();
        ASSERT_TRUE(state.has_value()) << client->getLastError();
        EXPECT_EQ(state->lastTriggerAt, c.lastTriggerAt);
        EXPECT_EQ(state->lastError, c.lastError);
    }
}

TEST_F(DriverApiTest, QueryBodiesThatDoNotFitFailWithTheParseText) {
    using enum steamvr::DriverEndpoint;
    struct Case {
        steamvr::DriverEndpoint endpoint;
        const char* body;
    };
    // Unlike the optional keys above, the other keys refuse a wrong type, and null counts as a
    // wrong type, not as absent. One bad list element fails the whole device list. 1e308 is a
    // valid double but lies beyond the largest float, about 3.4e38, as does -1e39, so narrowing
    // them has to be refused.
    const Case cases[] = {
        {State, R"({"driver_loaded": 1})"},
        {State, R"({"detection_state": null})"},
        {State, R"([])"},
        {State, "not json"},
        {State, ""},
        {Devices, R"({"devices": ["mic", {"id": "a"}]})"},
        {Devices, R"({"devices": [{"isDefault": "yes"}]})"},
        {Devices, R"({"devices": [{"name": null}]})"},
        {Level, R"({"dbfs": "-12"})"},
        {Level, R"({"rms_normalized": null})"},
        {Level, R"("level")"},
        {Level, R"({"dbfs": 1e308})"},  // no float holds it: not an infinity
        {Level, R"({"rms_normalized": -1e39})"},
    };
    auto client = connectedClient();
    for (const Case& c : cases) {
        // The endpoint selects both the path to script and the matching client call, so one loop
        // serves three queries with different result types.
        const DriverCall& call = driverCall(c.endpoint);
        const std::string path(call.info().path);
        SCOPED_TRACE(path + " " + c.body);
        service.answer("GET", path, 200, c.body);
        const bool got = call.onApi(*client).ok;
        EXPECT_FALSE(got);
        // Syntax, type and range errors of the JSON library share this beginning, so one check
        // covers them all.
        EXPECT_TRUE(startsWith(client->getLastError(), "GET " + path + " parse: [json.exception."))
            << client->getLastError();
        // The service did answer, so an unreadable body says nothing against the connection.
        EXPECT_TRUE(client->isConnected());
    }
}

TEST_F(DriverApiTest, DeviceLists) {
    auto client = connectedClient();
    struct Case {
        const char* body;
        std::vector<AudioDevice> expected;
    };
    // The outer shape is read leniently: no "devices" key, a "devices" that is not an array, or an
    // array at the top all mean no devices, where getState refuses a top-level array. Inside the
    // list, absent members take defaults, order is kept and duplicates stay, so the third entry
    // equals the first.
    const Case cases[] = {
        {"{}", {}},
        {R"({"devices": {"id": "a"}})", {}},
        {R"([{"id": "a"}])", {}},
        {R"({"devices": []})", {}},
        {R"({"devices": [{"id": "a", "name": "Mic", "isDefault": true, "x": 1}, {"id": "b"},
                         {"id": "a", "name": "Mic", "isDefault": true}]})",
         {{"a", "Mic", true}, {"b", "", false}, {"a", "Mic", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        service.answer("GET", "/devices", 200, c.body);
        EXPECT_EQ(client->getDevices(), c.expected);
    }
}

TEST_F(DriverApiTest, TelemetryLevels) {
    auto client = connectedClient();
    struct Case {
        const char* body;
        TelemetryLevel expected;
    };
    // Silence is the default: level 0 and -60 dBFS, each applied separately when its key is
    // absent. Booleans convert as numbers, true to 1 and false to 0, whereas null and strings fail
    // as shown above.
    const Case cases[] = {
        {"{}", {0.0f, -60.0f}},
        {R"({"rms_normalized": 1, "dbfs": -12.5})", {1.0f, -12.5f}},
        {R"({"rms_normalized": true, "dbfs": false})", {1.0f, 0.0f}},
        {R"({"rms_normalized": 0.1})", {0.1f, -60.0f}},
        {R"({"rms_normalized": 7, "dbfs": 30})", {7.0f, 30.0f}},  // passed on unchecked
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        service.answer("GET", "/telemetry/level", 200, c.body);
        EXPECT_EQ(client->getTelemetryLevel(), c.expected);
    }
}

// The failure rows every query shares, shown on each path.
TEST_F(DriverApiTest, QueryFailureRows) {
    using enum steamvr::DriverEndpoint;
    for (const auto endpoint : {State, Devices, Level, Settings, TrainingProgress, Health}) {
        const DriverCall& call = driverCall(endpoint);
        const std::string path(call.info().path);
        SCOPED_TRACE(path);
        auto client = connectedClient();
        // Any status but 200, a redirect and other 2xx included: failed, still connected.
        for (int status : {201, 204, 302, 404, 500}) {
            service.answer("GET", path, status, "{}");
            EXPECT_FALSE(call.onApi(*client).ok);
            EXPECT_EQ(client->getLastError(), "GET " + path + " failed");
            EXPECT_TRUE(client->isConnected());
        }
        // Five statuses, five requests: a failed query is not retried. For /health this also
        // relies on connectedClient() handing over a client whose connecting probe is no longer on
        // record.
        EXPECT_EQ(service.requestCount("GET", path), 5u);
    }
}

// Beside each text, a typed record of the same failure, for code that must not read texts.
TEST_F(DriverApiTest, EachFailureIsRecordedWithItsText) {
    using Kind = steamvr::DriverCallFailure::Kind;
    using Failure = steamvr::DriverCallFailure;
    {
        auto client = unreachableClient();
        // Before the first failure the record equals a default-constructed one.
        EXPECT_EQ(client->getLastFailure(), Failure{});
        EXPECT_FALSE(client->getState());
        EXPECT_EQ(client->getLastFailure(), (Failure{Kind::NoService, 0}));
        EXPECT_EQ(client->startTraining().status, steamvr::TrainingCommandStatus::NotConnected);
        // A command that finds no service leaves the same record as a query does; the status is 0
        // because no HTTP answer came.
        EXPECT_EQ(client->getLastFailure(), (Failure{Kind::NoService, 0}));
    }
    {
        auto client = clientOfAVanishedService();
        // This client still counts as connected when it sends, so the failure comes from the
        // request itself and not from a search for the service.
        EXPECT_EQ(client->putSettings(steamvr::Settings{}).status,
                  steamvr::PutSettingsStatus::NotConnected);
#ifndef _WIN32
        // Windows: a refused loopback connection surfaces as a timeout (see driver_api.h).
        EXPECT_EQ(client->getLastFailure(), (Failure{Kind::Refused, 0}));
#endif
    }
    struct Case {
        const char* what;
        int status;
        std::string body;
        std::function<void(steamvr::IDriverApi&)> call;
        std::string path;
        Failure expected;
        std::string text;
    };
    const auto state = [](steamvr::IDriverApi& c) { EXPECT_FALSE(c.getState()); };
    const auto start = [](steamvr::IDriverApi& c) { c.startTraining(); };
    // The record holds what the text leaves out: 503 and 500 give the same "GET /state failed" but
    // differ in status. An unreadable body keeps the 200 it came with, so the kind, not the
    // status, marks it as a failure. For commands the text names the status as well.
    const std::vector<Case> cases = {
        {"a query answered 503",
         503,
         "{}",
         state,
         "/state",
         {Kind::Status, 503},
         "GET /state failed"},
        {"a query answered 500",
         500,
         "{}",
         state,
         "/state",
         {Kind::Status, 500},
         "GET /state failed"},
        {"a query's body that is not JSON",
         200,
         "not json",
         state,
         "/state",
         {Kind::BadBody, 200},
         "GET /state parse: "},
        {"a command answered 400",
         400,
         R"({"field":"f","reason":"r"})",
         start,
         "/training/start",
         {Kind::Status, 400},
         "POST /training/start: 400 validation rejected"},
        {"a command answered 409",
         409,
         R"({"error":"e","reason":"r"})",
         start,
         "/training/start",
         {Kind::Status, 409},
         "POST /training/start: 409 conflict"},
        {"a command answered 503",
         503,
         R"({"error":"e","reason":"r"})",
         start,
         "/training/start",
         {Kind::Status, 503},
         "POST /training/start: 503 service unavailable"},
        {"a command answered 418",
         418,
         "{}",
         start,
         "/training/start",
         {Kind::Status, 418},
         "POST /training/start: HTTP 418"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connectedClient();
        // The cases name only a path; /state is the one query among them, so the other path is a
        // POST.
        service.answer(c.path == "/state" ? "GET" : "POST", c.path, c.status, c.body);
        c.call(*client);
        EXPECT_EQ(client->getLastFailure(), c.expected);
        EXPECT_TRUE(client->getLastError().starts_with(c.text)) << client->getLastError();
        // A success keeps both, as it keeps the text.
        service.answer("GET", "/health", 200);
        // After a 503 on /state and a good /health the record still says 503. It describes the
        // latest failure, not the latest call, so callers must look at a call's own result first.
        EXPECT_TRUE(client->getHealth());
        EXPECT_EQ(client->getLastFailure(), c.expected);
    }
}

TEST(IsoTimestampTest, ParsesOnlyTheExactUtcForm) {
    using nlohmann::json;
    using steamvr::detail::parseIsoTimestamp;
    EXPECT_EQ(parseIsoTimestamp(json("2024-03-05T07:08:09Z")),
              sys_seconds(std::chrono::seconds(1709622489)));
    // The last second of a leap day in a century year: 11016 full days * 86400 + 86399 =
    // 951868799.
    EXPECT_EQ(parseIsoTimestamp(json("2000-02-29T23:59:59Z")),
              sys_seconds(std::chrono::seconds(951868799)));
    // The reader takes any JSON value and reports a misfit as no value instead of throwing. The
    // month 13 case shows that the fields are checked as a date, not just by their shape.
    for (const json& value : {json("2024-03-05T07:08:09"), json("2024-03-05"), json(""),
                              json("T07:08:09Z"), json(1709622489), json(nullptr), json::array(),
                              json("2024-13-05T07:08:09Z"), json("2024-03-05t07:08:09Z")}) {
        EXPECT_EQ(parseIsoTimestamp(value), std::nullopt) << value.dump();
    }
}

TEST(ReadingRulesTest, DefaultedKeysConvertNumbersAndRefuseEverythingElse) {
    using nlohmann::json;
    using steamvr::detail::readDefaulted;
    const json body = json::parse(R"({"f": 1024.9, "neg": -3.7, "b": true, "big": 1e20,
                                      "n": null, "s": "1", "u": 18446744073709551615})");
    // Fractions are cut toward zero, so 1024.9 becomes 1024 and -3.7 becomes -3, not -4.
    EXPECT_EQ(readDefaulted<std::int32_t>(body, "f", 0), 1024);
    EXPECT_EQ(readDefaulted<std::int32_t>(body, "neg", 0), -3);
    EXPECT_EQ(readDefaulted<std::int32_t>(body, "b", 0), 1);
    EXPECT_EQ(readDefaulted<std::int32_t>(body, "absent", 7), 7);
    // The largest 64-bit value has to arrive exactly; a detour through double would round it up to
    // 2^64.
    EXPECT_EQ(readDefaulted<std::uint64_t>(body, "u", 0), 18446744073709551615u);
    EXPECT_EQ(readDefaulted<float>(body, "b", 0.0f), 1.0f);
    // Values that do not fit raise the library's exceptions instead of undefined conversions.
    EXPECT_THROW(readDefaulted<std::int32_t>(body, "big", 0), json::out_of_range);
    EXPECT_THROW(readDefaulted<std::uint64_t>(body, "neg", 0), json::out_of_range);
    EXPECT_THROW(readDefaulted<std::int32_t>(body, "u", 0), json::out_of_range);
    // Sign and width are checked for integers too: -1 has no unsigned form, and 2147483648 is one
    // above the largest int32, while -2147483648 below is the smallest and fits.
    EXPECT_THROW(readDefaulted<std::uint64_t>(json{{"i", -1}}, "i", 0), json::out_of_range);
    EXPECT_THROW(readDefaulted<std::int32_t>(json{{"i", 2147483648LL}}, "i", 0),
                 json::out_of_range);
    EXPECT_EQ(readDefaulted<std::int32_t>(json{{"i", -2147483648LL}}, "i", 0), -2147483648LL);
    // Booleans convert to int32 and float but not to uint64, so changing a member's type can
    // change which bodies are accepted.
    EXPECT_THROW(readDefaulted<std::uint64_t>(body, "b", 0), json::type_error);
    // The default stands in for an absent key only; a key that is present with null is refused.
    EXPECT_THROW(readDefaulted<std::int32_t>(body, "n", 0), json::type_error);
    EXPECT_THROW(readDefaulted<bool>(body, "f", false), json::type_error);
    EXPECT_THROW(readDefaulted<std::string>(body, "f", ""), json::type_error);
    // A body that is not an object throws as well, rather than counting as one without the key.
    EXPECT_THROW(readDefaulted<bool>(json::array(), "x", false), json::type_error);
}

}  // namespace
}  // namespace quillon::test
