// The settings document, getSettings and putSettings.
#include <bit>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/steamvr/driver_test_support.h"

namespace quillon::test {
namespace {

using nlohmann::json;
using steamvr::PutSettingsStatus;
using steamvr::Settings;
using steamvr::settingsFromJson;
using steamvr::settingsToJson;

// These tests pin the settings document first as text, through settingsToJson and
// settingsFromJson, and then as the body that getSettings reads and putSettings sends. This
// constant serves both halves: it is the serialised form of default settings and the exact body of
// a PUT. The library sorts object keys, hence the alphabetical order, and the float 0.7 is written
// as the double it widens to, 0.699999988079071. Reading is tolerant of absent or unknown keys but
// strict about the type and range of known members. The client tests then check how each answer
// maps to a status, a text and the connection flag.
constexpr const char* kDefaultDocument =
    R"({"audio":{"bufferSizeMs":10},"detection":{"cooldownMs":300,"fftSize":2048,)"
    R"("minDurationMs":300,"sensitivity":0.699999988079071},"shownTrayNotification":false,)"
    R"("steamvr":{"customActionBinding":"","dashboardClickEnabled":true},)"
    R"("training":{"dataFile":"training_data.bin"},"version":1})";

TEST(SettingsDocumentTest, DefaultsSerialiseExactly) {
    const Settings defaults;
    // 0x3F333333 is the bit pattern of 0.7f; the long decimal in the document depends on exactly
    // this value.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(defaults.detection.sensitivity), 0x3F333333u);
    // The device name has a default but no key in the document, so a service never learns it from
    // a PUT.
    EXPECT_EQ(defaults.audio.deviceName, L"Beyond");
    EXPECT_EQ(settingsToJson(defaults).dump(), kDefaultDocument);
    // Absent sections and members fall back to the same defaults the struct has, so an empty
    // object is a valid document.
    EXPECT_EQ(settingsFromJson(json::object()), defaults);
}

TEST(SettingsDocumentTest, RoundTripKeepsEveryDocumentMember) {
    Settings s;
    s.version = 7;
    s.audio.bufferSizeMs = -5;
    s.detection = {0.1f, 1, 2, 4096};
    // Quotes, backslashes and a non-ASCII letter must survive escaping. audio.deviceName is left
    // at its default, since the document would not carry a change to it.
    s.steamvr = {false, "/actions/main/in/click \"quoted\" ü"};
    s.training.dataFile = "C:\\data\\t.bin";
    s.shownTrayNotification = true;
    // The values cover inexact decimals, a tiny number, the largest float and negative zero.
    for (float sensitivity : {0.1f, 0.7f, 1e-30f, 3.4028235e38f, -0.0f, 0.33333334f}) {
        s.detection.sensitivity = sensitivity;
        // Going through dump and parse covers the text form, where digits could be lost, and not
        // only the tree in memory.
        const Settings back = settingsFromJson(json::parse(settingsToJson(s).dump()));
        EXPECT_EQ(back, s);
        // Equality treats -0.0f and 0.0f as the same, so only the bits show that the sign
        // survived.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back.detection.sensitivity),
                  std::bit_cast<std::uint32_t>(sensitivity));
    }
}

TEST(SettingsDocumentTest, ReadingConvertsSkipsAndRefuses) {
    struct Case {
        const char* document;
        Settings expected;
    };
    Settings sensitivityOnly;
    sensitivityOnly.detection.sensitivity = 1.0f;
    Settings truncated;
    truncated.detection.fftSize = 1024;
    Settings boolean;
    boolean.audio.bufferSizeMs = 1;
    Settings extremes;
    extremes.version = 2147483647;
    extremes.detection.cooldownMs = -2147483648;
    // Numbers convert as in the reading rules: 1024.9 is cut to 1024 and true becomes 1. A section
    // that is not an object is skipped and keeps its defaults, and unknown keys, deviceName among
    // them, are ignored.
    const Case cases[] = {
        {R"({"detection":{"sensitivity":1}})", sensitivityOnly},
        {R"({"detection":{"fftSize":1024.9}})", truncated},
        {R"({"audio":{"bufferSizeMs":true}})", boolean},
        {R"({"version":2147483647,"detection":{"cooldownMs":-2147483648}})", extremes},
        {R"({"audio":5,"detection":"x","steamvr":null,"training":[1]})", Settings{}},
        {R"({"unknown":{"a":1},"audio":{"deviceName":"x"}})", Settings{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(settingsFromJson(json::parse(c.document)), c.expected);
    }
    // Skipping ends at the section: a known member of the wrong type inside an object refuses the
    // whole document, and so does a top level that is no object. Without the range check
    // 4294967297 would wrap to 1, -4294967296 to 0 and 18446744073709551615 to -1, each a
    // plausible setting.
    const char* refused[] = {
        R"({"audio":{"bufferSizeMs":null}})",
        R"({"version":"1"})",
        R"({"steamvr":{"dashboardClickEnabled":1}})",
        R"({"training":{"dataFile":5}})",
        R"({"shownTrayNotification":null})",
        R"([])",
        R"("settings")",
        R"({"detection":{"fftSize":1e12}})",
        // Integers outside the member's range, which would otherwise wrap.
        R"({"version":4294967297})",
        R"({"version":2147483648})",
        R"({"audio":{"bufferSizeMs":18446744073709551615}})",
        R"({"detection":{"fftSize":-4294967296}})",
        R"({"detection":{"minDurationMs":-2147483649}})",
        R"({"detection":{"cooldownMs":9223372036854775807}})",
    };
    for (const char* document : refused) {
        // The base class is expected because wrong types and out-of-range numbers raise different
        // exceptions of the library.
        EXPECT_THROW(settingsFromJson(json::parse(document)), json::exception) << document;
    }
}

TEST_F(DriverApiTest, GetSettingsReadsTheDocument) {
    auto client = connectedClient();
    service.answer("GET", "/settings", 200, R"({"version":3,"detection":{"cooldownMs":50}})");
    Settings expected;
    expected.version = 3;
    expected.detection.cooldownMs = 50;
    EXPECT_EQ(client->getSettings(), expected);

    // A wrong member type, a wrong top level and a syntax error all end as a failed query; the
    // exceptions the reader throws do not reach the caller.
    for (const char* body : {R"({"version":"2"})", "[]", "not json"}) {
        service.answer("GET", "/settings", 200, body);
        EXPECT_FALSE(client->getSettings().has_value());
        EXPECT_EQ(client->getLastError().rfind("GET /settings parse: ", 0), 0u) << body;
    }
}

TEST_F(DriverApiTest, PutSettingsSendsTheWholeDocument) {
    auto client = connectedClient();
    service.answer("PUT", "/settings", 200);
    const auto result = client->putSettings(Settings{});
    EXPECT_EQ(result.status, PutSettingsStatus::Ok);
    EXPECT_FALSE(result.field.has_value());
    const auto requests = service.requests();
    // One request and nothing else: the settings are not fetched before or after the PUT.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].contentType, "application/json");
    EXPECT_EQ(requests[0].body, kDefaultDocument);
    EXPECT_EQ(client->getLastError(), "");
}

TEST_F(DriverApiTest, PutSettingsAnswerTable) {
    struct Case {
        int status;
        const char* body;
        PutSettingsStatus expected;
        std::optional<std::string> field;
        std::optional<std::string> reason;
        const char* lastError;
    };
    // The status alone decides the outcome; a 400 body only adds detail. field and reason are read
    // separately, so a numeric field is dropped while "bad" is kept, and an unreadable body leaves
    // both empty. Outside 400 the body is not used: the 409 carries a reason that is not passed
    // on. 201 is a failure too, since only 200 counts as accepted.
    const Case cases[] = {
        {400, R"({"field":"detection.fftSize","reason":"not a power of two"})",
         PutSettingsStatus::ValidationRejected, "detection.fftSize", "not a power of two",
         "PUT /settings: 400 validation rejected"},
        {400, "not json", PutSettingsStatus::ValidationRejected, std::nullopt, std::nullopt,
         "PUT /settings: 400 validation rejected"},
        {400, R"({"field":3,"reason":"bad"})", PutSettingsStatus::ValidationRejected, std::nullopt,
         "bad", "PUT /settings: 400 validation rejected"},
        {400, R"(["field"])", PutSettingsStatus::ValidationRejected, std::nullopt, std::nullopt,
         "PUT /settings: 400 validation rejected"},
        {201, "{}", PutSettingsStatus::Failed, std::nullopt, std::nullopt,
         "PUT /settings: HTTP 201"},
        {409, R"({"error":"busy","reason":"r"})", PutSettingsStatus::Failed, std::nullopt,
         std::nullopt, "PUT /settings: HTTP 409"},
        {500, "{}", PutSettingsStatus::Failed, std::nullopt, std::nullopt,
         "PUT /settings: HTTP 500"},
    };
    auto client = connectedClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        service.answer("PUT", "/settings", c.status, c.body);
        const auto result = client->putSettings(Settings{});
        EXPECT_EQ(result.status, c.expected);
        EXPECT_EQ(result.field, c.field);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(client->getLastError(), c.lastError);
        EXPECT_TRUE(client->isConnected());
    }
}

TEST_F(DriverApiTest, PutSettingsOnARefusedConnectionKeepsTheConnection) {
    auto client = clientOfAVanishedService();
    // The status speaks of this request, the flag below of the client: a refused PUT reports
    // NotConnected and yet leaves isConnected() true.
    EXPECT_EQ(client->putSettings(Settings{}).status, PutSettingsStatus::NotConnected);
    EXPECT_EQ(client->getLastError(), "PUT /settings: connection refused");
    EXPECT_TRUE(client->isConnected());
    // A query over the same refused port clears the connection.
    EXPECT_FALSE(client->getSettings().has_value());
    EXPECT_EQ(client->getLastError(), "GET /settings failed");
    EXPECT_FALSE(client->isConnected());
}

TEST_F(DriverApiTest, PutSettingsWithInvalidUtf8ThrowsBeforeSending) {
    auto client = connectedClient();
    Settings s;
    s.steamvr.customActionBinding = "\xff\xfe";
    // These bytes are not valid UTF-8, which the library refuses when it writes the text. The
    // exception passes through putSettings to the caller, with nothing sent and no error text set,
    // so callers must supply valid UTF-8 or be ready to catch.
    EXPECT_THROW(client->putSettings(s), json::type_error);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(client->getLastError(), "");

    // Not connected: the not-connected outcome comes first, nothing is thrown.
    auto unreachable = unreachableClient();
    // The connection is checked before the document is written, so the same bad string goes
    // unnoticed here.
    EXPECT_EQ(unreachable->putSettings(s).status, PutSettingsStatus::NotConnected);
}

}  // namespace
}  // namespace quillon::test
