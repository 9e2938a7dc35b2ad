// The panel's API as its page uses it, against the in-process emulator: every route, the
// service's failures as the page sees them, who may use the panel, and the live stream.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_emulator/driver_emulator.h"
#include "panel/panel.h"
#include "steamvr/vr_session.h"
#include "tests/support/raw_client.h"
#include "tests/support/vr_runtime_script.h"
#include "tests/support/waiting.h"

namespace quillon::panel {
namespace {

using namespace std::chrono_literals;
using driver_emulator::DriverEmulator;
using driver_emulator::Fault;
using nlohmann::json;

using test::eventually;
using test::kPatience;

using steamvr::VRSessionState;
using steamvr::VRSessionStatus;

// A VR session the test sets the status of, as the session's thread would: each change is
// told to the subscribers on the thread that makes it. It counts the attempts asked for.
struct ScriptedVR {
    std::mutex mutex;
    VRSessionStatus now;
    std::vector<std::shared_ptr<std::function<void(const VRSessionStatus&)>>> listeners;
    int retries = 0;

    void set(VRSessionStatus changed) {
        std::lock_guard<std::mutex> lock(mutex);
        now = std::move(changed);
        for (const auto& listener : listeners) {
            (*listener)(now);
        }
    }
    int retried() {
        std::lock_guard<std::mutex> lock(mutex);
        return retries;
    }
};

class ScriptedVRSession : public steamvr::IVRSession {
public:
    explicit ScriptedVRSession(std::shared_ptr<ScriptedVR> script) : script(std::move(script)) {}

    VRSessionStatus status() const override {
        std::lock_guard<std::mutex> lock(script->mutex);
        return script->now;
    }
    steamvr::Subscription onStatus(std::function<void(const VRSessionStatus&)> changed) override {
        auto listener =
            std::make_shared<std::function<void(const VRSessionStatus&)>>(std::move(changed));
        std::lock_guard<std::mutex> lock(script->mutex);
        script->listeners.push_back(listener);
        // Under the script's lock: a change being told has ended when the cancel returns.
        return steamvr::Subscription([script = script, listener] {
            std::lock_guard<std::mutex> lock(script->mutex);
            std::erase(script->listeners, listener);
        });
    }
    steamvr::Subscription onEvent(std::function<void(const steamvr::VRInputEvent&)>) override {
        return {};
    }
    void retryNow() override {
        std::lock_guard<std::mutex> lock(script->mutex);
        ++script->retries;
    }

private:
    std::shared_ptr<ScriptedVR> script;
};

struct Reply {
    int status = 0;
    json body;
    std::string text;
    httplib::Headers headers;
};

class PanelApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        driver_emulator::EmulatorOptions options;
        options.firstPort = options.lastPort = 0;
        options.model.training.target = 20;
        options.model.training.samplesPerSecond = 400;
        auto started = DriverEmulator::start(options);
        ASSERT_TRUE(started.emulator) << started.error;
        emulator = std::move(started.emulator);
        startPanel();
    }

    void startPanel() {
        PanelOptions options;
        options.client.ports = {emulator->port(), emulator->port()};
        options.client.stateRefresh = 50ms;
        options.client.firstBackoff = 20ms;
        options.client.longestBackoff = 200ms;
        options.vr = vrOptions;
        options.vrRetryInterval = vrRetryInterval;
        if (vr) {
            options.makeVRSession = [script = vr](steamvr::VRSessionOptions) {
                return std::make_unique<ScriptedVRSession>(script);
            };
        }
        auto started = Panel::start(options);
        ASSERT_TRUE(started.panel) << started.error;
        panel = std::move(started.panel);
        // As the page does: the printed address gives a ticket, the ticket the session.
        const std::optional<std::string> ticket = freshTicket();
        ASSERT_TRUE(ticket);
        const Reply traded = tradeTicket(*ticket);
        ASSERT_EQ(traded.status, 200) << traded.text;
        session = traded.body.value("session", "");
        ASSERT_FALSE(session.empty());
        ASSERT_TRUE(eventually([&] {
            return call("GET", "/api/status").body.value("connection", "") == "connected";
        }));
    }

    // The ticket cookie ("quillon-panel-P=TICKET") the printed address sets, or nothing.
    std::optional<std::string> freshTicket() {
        httplib::Client client("127.0.0.1", panel->port());
        auto opened = client.Get(panel->url().substr(panel->url().find("/?")));
        if (!opened || opened->status != 303) {
            return std::nullopt;
        }
        const std::string set = opened->get_header_value("Set-Cookie");
        return set.substr(0, set.find(';'));
    }

    Reply tradeTicket(const std::string& cookie, httplib::Headers headers = {}) {
        headers.emplace("Cookie", cookie);
        return call("POST", "/api/session", "", headers, false);
    }

    Reply call(const std::string& method, const std::string& path, const std::string& body = "",
               httplib::Headers headers = {}, bool withSession = true) {
        httplib::Client client("127.0.0.1", panel->port());
        client.set_read_timeout(30, 0);
        if (withSession) {
            headers.emplace("X-Quillon-Session", session);
        }
        httplib::Result result =
            method == "GET"    ? client.Get(path, headers)
            : method == "POST" ? client.Post(path, headers, body, "application/json")
            : method == "PUT"  ? client.Put(path, headers, body, "application/json")
            : method == "HEAD" ? client.Head(path, headers)
                               : client.Delete(path, headers);
        Reply reply;
        if (!result) {
            return reply;
        }
        reply.status = result->status;
        reply.text = result->body;
        reply.headers = result->headers;
        reply.body = json::parse(result->body, nullptr, false);
        return reply;
    }

    json serviceSettings() {
        return json::parse(httplib::Client("127.0.0.1", emulator->port()).Get("/settings")->body);
    }

    std::unique_ptr<DriverEmulator> emulator;
    std::unique_ptr<Panel> panel;
    std::string session;
    // Set before startPanel(): the panel's VR session is the test's. Empty: the library's, on
    // whatever runtime this build has (the stand-in, in CI: not installed).
    std::shared_ptr<ScriptedVR> vr;
    steamvr::VRSessionOptions vrOptions;
    std::chrono::steady_clock::duration vrRetryInterval = PanelOptions{}.vrRetryInterval;
};

// The library's VR session, on a runtime the test scripts (the stand-in in CI, the fake
// runtime behind the SDK's loader where the build has one), with short pauses.
class PanelOnVRRuntimeTest : public PanelApiTest {
protected:
    void SetUp() override {
        runtime = test::createVRRuntimeScript();
        vrOptions.pollPeriod = 10ms;
        vrOptions.firstRetry = 20ms;
        vrOptions.longestRetry = 40ms;
        PanelApiTest::SetUp();
    }
    void TearDown() override {
        // The session lets go of the runtime before the runtime's script goes.
        panel.reset();
        runtime.reset();
    }

    std::string vrState() { return call("GET", "/api/vr").body.value("state", ""); }

    std::unique_ptr<test::VRRuntimeScript> runtime;
};

// The same with a VR session the test scripts.
class PanelVRTest : public PanelApiTest {
protected:
    void SetUp() override {
        vr = std::make_shared<ScriptedVR>();
        vr->now = waitingSince(std::chrono::steady_clock::now(), 0);
        PanelApiTest::SetUp();
    }

    static VRSessionStatus waitingSince(std::chrono::steady_clock::time_point since,
                                        std::int32_t failed) {
        VRSessionStatus status;
        status.state = VRSessionState::Waiting;
        status.since = since;
        status.failedAttempts = failed;
        return status;
    }
};

// The same, with every Try now passed on to the session, as if pressed a second apart.
class PanelVRUngatedTest : public PanelVRTest {
protected:
    void SetUp() override {
        vrRetryInterval = std::chrono::steady_clock::duration::zero();
        PanelVRTest::SetUp();
    }
};

json settingsWith(json settings, const std::string& section, const std::string& key, json value) {
    settings[section][key] = std::move(value);
    return settings;
}

// A save as the page sends it: each edited key with its new value and the value the form
// showed for it.
std::string saveBody(const std::string& key, json value, json base, bool overwrite = false) {
    json body{{"changes", {{key, {{"value", std::move(value)}, {"base", std::move(base)}}}}}};
    if (overwrite) {
        body["overwrite"] = true;
    }
    return body.dump();
}

TEST_F(PanelApiTest, EveryRouteAnswersWithTheServiceDocumentsOrItsReasons) {
    const json settings = serviceSettings();
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::string body;  // for a 405, the Allow header expected
        int status;
        json holds;  // keys and values the answer has
    };
    const Case cases[] = {
        {"status",
         "GET",
         "/api/status",
         "",
         200,
         {{"connection", "connected"}, {"port", emulator->port()}}},
        {"state", "GET", "/api/state", "", 200, {{"detection_state", "listening"}}},
        {"health", "GET", "/api/health", "", 200, {{"driver_detection_active", true}}},
        {"devices", "GET", "/api/devices", "", 200, json::object()},
        {"level", "GET", "/api/level", "", 200, json::object()},
        {"settings", "GET", "/api/settings", "", 200, settings},
        {"training", "GET", "/api/training", "", 200, {{"state", "idle"}}},
        {"settings accepted",
         "PUT",
         "/api/settings",
         saveBody("detection.sensitivity", 0.5, settings["detection"]["sensitivity"]),
         200,
         {{"ok", true}}},
        {"settings out of range: the service's field and reason",
         "PUT",
         "/api/settings",
         saveBody("detection.fftSize", 1000, settings["detection"]["fftSize"]),
         400,
         {{"error", "rejected"},
          {"field", "detection.fftSize"},
          {"reason", "must be a power of two"}}},
        {"a change without the value it was edited from",
         "PUT",
         "/api/settings",
         json{{"changes", {{"detection.cooldownMs", {{"value", 100}}}}}}.dump(),
         400,
         {{"error", "invalid"}, {"field", "detection.cooldownMs"}}},
        {"a value of the wrong type",
         "PUT",
         "/api/settings",
         saveBody("detection.fftSize", 1024.5, settings["detection"]["fftSize"]),
         400,
         {{"error", "invalid"}, {"field", "detection.fftSize"}}},
        {"a base that is not of the field's type",
         "PUT",
         "/api/settings",
         saveBody("detection.cooldownMs", 300, "x"),
         400,
         {{"error", "invalid"}, {"field", "detection.cooldownMs"}}},
        {"a base that is null",
         "PUT",
         "/api/settings",
         saveBody("steamvr.dashboardClickEnabled", false, nullptr),
         400,
         {{"error", "invalid"}, {"field", "steamvr.dashboardClickEnabled"}}},
        {"an unknown key",
         "PUT",
         "/api/settings",
         saveBody("detection.sensitivty", 0.5, 0.5),
         400,
         {{"error", "invalid"}, {"reason", "unknown key \"detection.sensitivty\""}}},
        {"overwrite that is not true or false",
         "PUT",
         "/api/settings",
         json{{"changes", {{"detection.cooldownMs", {{"value", 100}, {"base", 300}}}}},
              {"overwrite", "yes"}}
             .dump(),
         400,
         {{"error", "invalid"}, {"field", "overwrite"}}},
        {"a whole document is not a save",
         "PUT",
         "/api/settings",
         settings.dump(),
         400,
         {{"error", "invalid"}}},
        {"not JSON", "PUT", "/api/settings", "{\"version\":", 400, {{"error", "invalid"}}},
        {"nested too deep",
         "PUT",
         "/api/settings",
         std::string(100, '[') + std::string(100, ']'),
         400,
         {{"error", "invalid"}}},
        {"finalize before a round",
         "POST",
         "/api/training/finalize",
         R"({"confirm":true})",
         409,
         {{"error", "conflict"}, {"field", "training_not_ready"}}},
        {"recompute before a round",
         "POST",
         "/api/training/recompute",
         R"({"sensitivity":0.5})",
         409,
         {{"error", "conflict"}}},
        {"finalize without confirm",
         "POST",
         "/api/training/finalize",
         R"({"sensitivity":0.5})",
         400,
         {{"error", "invalid"}, {"field", "confirm"}}},
        {"a sensitivity single precision does not hold",
         "POST",
         "/api/training/recompute",
         R"({"sensitivity":1e39})",
         400,
         {{"error", "invalid"}, {"field", "sensitivity"}}},
        {"an unknown key in a command",
         "POST",
         "/api/training/finalize",
         R"({"confirm":true,"force":true})",
         400,
         {{"error", "invalid"}, {"field", "force"}, {"reason", "unknown key \"force\""}}},
        {"start", "POST", "/api/training/start", "", 200, {{"ok", true}}},
        {"start again",
         "POST",
         "/api/training/start",
         "",
         409,
         {{"error", "conflict"}, {"field", "training_in_progress"}}},
        {"discard", "POST", "/api/training/cancel", "", 200, {{"ok", true}}},
        {"clear error", "POST", "/api/clear-error", "", 200, {{"ok", true}}},
        {"trigger", "POST", "/api/trigger", "", 200, {{"ok", true}}},
        {"visibility of a page that is not open",
         "POST",
         "/api/visibility",
         R"({"page":"99","visible":true})",
         404,
         {{"error", "not_found"}}},
        {"an unknown route", "GET", "/api/nothing", "", 404, {{"error", "not_found"}}},
        {"a method a route does not take",
         "DELETE",
         "/api/state",
         "GET, HEAD",
         405,
         {{"error", "method_not_allowed"}}},
        {"a page's stream is not for HEAD", "HEAD", "/api/live", "GET", 405, json::object()},
        {"a read answers HEAD", "HEAD", "/api/status", "", 200, json::object()},
        {"the settings also take PUT",
         "DELETE",
         "/api/settings",
         "GET, HEAD, PUT",
         405,
         {{"error", "method_not_allowed"}, {"reason", "/api/settings takes GET, HEAD, PUT"}}},
        {"a command takes POST alone", "HEAD", "/api/trigger", "POST", 405, json::object()},
        {"the session is traded by POST alone",
         "GET",
         "/api/session",
         "POST",
         405,
         {{"reason", "/api/session takes POST"}}},
        {"the VR runtime's session", "GET", "/api/vr", "", 200, json::object()},
        {"the VR runtime's session, its head", "HEAD", "/api/vr", "", 200, json::object()},
        {"the VR runtime's session is read only",
         "PUT",
         "/api/vr",
         "GET, HEAD",
         405,
         {{"error", "method_not_allowed"}, {"reason", "/api/vr takes GET, HEAD"}}},
        {"an attempt at the VR runtime now", "POST", "/api/vr/retry", "", 200, {{"ok", true}}},
        {"an attempt is asked for by POST alone",
         "GET",
         "/api/vr/retry",
         "POST",
         405,
         {{"error", "method_not_allowed"}}},
        {"a body over the panel's limit",
         "PUT",
         "/api/settings",
         std::string(70 * 1024, ' '),
         413,
         {{"error", "payload_too_large"}, {"reason", "the body is larger than 64 KiB"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = call(c.method, c.path, c.body);
        if (c.status == 405) {
            EXPECT_EQ(reply.headers.find("Allow")->second, c.body);
        }
        EXPECT_EQ(reply.status, c.status) << reply.text;
        for (const auto& [key, value] : c.holds.items()) {
            EXPECT_EQ(reply.body.value(key, json()), value) << key << " in " << reply.text;
        }
        if (c.status != 413) {  // refused by the server before the panel saw it
            EXPECT_EQ(reply.headers.count("Cache-Control"), 1u);
            EXPECT_EQ(reply.headers.find("Cache-Control")->second, "no-store");
        }
    }
    // Only the accepted settings reached the service.
    EXPECT_EQ(serviceSettings(), settingsWith(settings, "detection", "sensitivity", 0.5));
}

TEST_F(PanelApiTest, ASaveWritesOnlyTheEditedFieldsAndNamesTheOnesChangedMeanwhile) {
    const json shown = call("GET", "/api/settings").body;  // what the page's form holds
    ASSERT_TRUE(shown.is_object());
    struct Case {
        const char* name;
        json meanwhile;  // another client's change, straight to the service: {section: {key: v}}
        std::string body;
        int status;
        json holds;       // keys and values the answer has
        json conflict;    // the first conflict the answer names, when 409
        json afterwards;  // {section: {key: value}} the service holds after
    };
    const json base = shown;
    const Case cases[] = {
        {"an edited field is written and another client's change to another field is kept",
         {{"detection", {{"minDurationMs", 333}}}},
         saveBody("detection.cooldownMs", 1234, base["detection"]["cooldownMs"]),
         200,
         {{"ok", true}},
         nullptr,
         {{"detection", {{"cooldownMs", 1234}, {"minDurationMs", 333}}}}},
        {"the sensitivity as the form showed it is its base",
         json::object(),
         saveBody("detection.sensitivity", 0.55, base["detection"]["sensitivity"]),
         200,
         {{"ok", true}},
         nullptr,
         {{"detection", {{"sensitivity", 0.550000011920929}}}}},
        {"a field another client changed meanwhile is not overwritten: both values are named",
         {{"detection", {{"fftSize", 4096}}}},
         saveBody("detection.fftSize", 512, base["detection"]["fftSize"]),
         409,
         {{"error", "conflict"}, {"field", "detection.fftSize"}},
         {{"field", "detection.fftSize"}, {"yours", 512}, {"theirs", 4096}},
         {{"detection", {{"fftSize", 4096}}}}},
        {"overwrite, asked for, writes it all the same",
         json::object(),
         saveBody("detection.fftSize", 512, base["detection"]["fftSize"], true),
         200,
         {{"ok", true}},
         nullptr,
         {{"detection", {{"fftSize", 512}}}}},
        {"another client wrote exactly the value asked for: nothing to refuse",
         {{"detection", {{"fftSize", 1024}}}},
         saveBody("detection.fftSize", 1024, base["detection"]["fftSize"]),
         200,
         {{"ok", true}},
         nullptr,
         {{"detection", {{"fftSize", 1024}}}}},
        {"nothing edited",
         json::object(),
         json{{"changes", json::object()}}.dump(),
         400,
         {{"error", "invalid"}},
         nullptr,
         {{"detection", {{"fftSize", 1024}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.meanwhile.empty()) {
            json other = serviceSettings();
            other.merge_patch(c.meanwhile);
            auto put = httplib::Client("127.0.0.1", emulator->port())
                           .Put("/settings", other.dump(), "application/json");
            ASSERT_TRUE(put && put->status == 200);
        }
        const Reply reply = call("PUT", "/api/settings", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.text;
        for (const auto& [key, value] : c.holds.items()) {
            EXPECT_EQ(reply.body.value(key, json()), value) << key << " in " << reply.text;
        }
        if (c.status == 200) {
            // The document read back after the write: the page's new base.
            EXPECT_EQ(reply.body.value("settings", json()), call("GET", "/api/settings").body);
        }
        if (!c.conflict.is_null()) {
            const json conflicts = reply.body.value("conflicts", json::array());
            ASSERT_FALSE(conflicts.empty()) << reply.text;
            for (const auto& [key, value] : c.conflict.items()) {
                EXPECT_EQ(conflicts[0].value(key, json()), value) << key << " in " << reply.text;
            }
        }
        const json held = serviceSettings();
        for (const auto& [section, keys] : c.afterwards.items()) {
            for (const auto& [key, value] : keys.items()) {
                EXPECT_EQ(held[section][key], value) << section << "." << key;
            }
        }
    }
}

TEST_F(PanelApiTest, FinalizeAnswersWithTheSettingsItApplied) {
    ASSERT_EQ(call("POST", "/api/training/start").status, 200);
    ASSERT_TRUE(eventually(
        [&] { return call("GET", "/api/training").body.value("state", "") == "ready"; }));
    const Reply finalized =
        call("POST", "/api/training/finalize", R"({"confirm":true,"sensitivity":0.6})");
    ASSERT_EQ(finalized.status, 200) << finalized.text;
    // The page takes these as its form's base before it lets Save send anything.
    EXPECT_EQ(finalized.body["settings"]["detection"]["sensitivity"], 0.6);
    EXPECT_EQ(finalized.body["settings"], call("GET", "/api/settings").body);
}

// The page draws the threshold the panel gives beside the settings; at a sensitivity of 1 it
// is the service's floor, -100 dB, not minus infinity (which JSON cannot carry).
TEST_F(PanelApiTest, TheSettingsCarryTheThresholdTheirSensitivityGives) {
    struct Case {
        double sensitivity;
        double thresholdDbfs;
    };
    const Case cases[] = {{0.5, -6.0206}, {0.9, -20.0}, {0.999999, -100.0}, {1.0, -100.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sensitivity);
        const json settings = call("GET", "/api/settings").body;
        const Reply saved = call("PUT", "/api/settings",
                                 saveBody("detection.sensitivity", c.sensitivity,
                                          settings["detection"]["sensitivity"], true));
        ASSERT_EQ(saved.status, 200) << saved.text;
        for (const json& document : {saved.body["settings"], call("GET", "/api/settings").body}) {
            ASSERT_TRUE(document.contains("thresholdDbfs")) << document;
            ASSERT_TRUE(document["thresholdDbfs"].is_number()) << document;
            EXPECT_NEAR(document["thresholdDbfs"].get<double>(), c.thresholdDbfs, 1e-3);
        }
    }
}

TEST_F(PanelApiTest, TheStatusTellsEachValuesAgeAndWhatFails) {
    // Each is read once the service is found; then all are known and within their bounds.
    json status;
    EXPECT_TRUE(eventually([&] {
        status = call("GET", "/api/status").body;
        for (const char* value : {"state", "settings", "training"}) {
            if (!status["values"][value].value("known", false) ||
                status["values"][value].value("stale", true)) {
                return false;
            }
        }
        return true;
    })) << status;
    EXPECT_TRUE(status["failing"].is_array()) << status;
    for (const char* value : {"state", "settings", "training", "level"}) {
        EXPECT_GT(status["values"][value].value("bound", 0), 0) << value << " in " << status;
    }
    // The state unreadable while the service still answers: the page learns it is not
    // current (stale, or failing once the client tells which reads fail).
    emulator->setFault("GET /state", Fault::withStatus(503));
    json seen;
    EXPECT_TRUE(eventually([&] {
        seen = call("GET", "/api/status").body;
        return seen["values"]["state"].value("stale", false) &&
               seen.value("connection", "") != "lost";
    })) << seen;
    emulator->clearFaults();

    // The service gone: what the panel still holds grows old and is said to be stale.
    emulator.reset();
    EXPECT_TRUE(eventually([&] {
        const Reply later = call("GET", "/api/status");
        return later.body["values"]["state"].value("stale", false) &&
               later.body["values"]["state"].value("known", false);
    }));
}

TEST_F(PanelApiTest, TheServiceFailuresReachThePageAsKindsWithTheirTexts) {
    struct Case {
        const char* name;
        const char* fault;  // as the emulator's command line writes it
        const char* method;
        const char* path;
        std::string body;
        int status;
        const char* error;
        int serviceStatus;  // the service's own answer's status, 0 when none came
    };
    const Case cases[] = {
        {"a command answered 503", "POST /training/start=503", "POST", "/api/training/start", "",
         503, "unavailable", 503},
        {"a query answered 503", "GET /state=503", "GET", "/api/state", "", 503, "unavailable",
         503},
        {"a query answered 500", "GET /state=500", "GET", "/api/state", "", 502, "protocol", 500},
        {"a query past the client's timeout", "GET /state=delay:1500ms", "GET", "/api/state", "",
         504, "timeout", 0},
        {"a command whose answer is lost", "POST /training/start=delay:3000ms", "POST",
         "/api/training/start", "", 504, "outcome_unknown", 0},
        {"a body that is not the service's", "GET /settings=body:not json", "GET", "/api/settings",
         "", 502, "protocol", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = driver_emulator::parseFaultSpec(c.fault);
        ASSERT_TRUE(spec.spec) << spec.error;
        emulator->clearFaults();
        emulator->setFault(spec.spec->request, spec.spec->fault);
        const Reply reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.text;
        EXPECT_EQ(reply.body.value("error", ""), c.error) << reply.text;
        EXPECT_EQ(reply.body.value("serviceStatus", -1), c.serviceStatus) << reply.text;
        EXPECT_FALSE(reply.body.value("message", "").empty()) << reply.text;
        emulator->clearFaults();
        // A failed read leaves the status degraded or lost until the service answers again.
        ASSERT_TRUE(eventually([&] {
            return call("GET", "/api/status").body.value("connection", "") == "connected";
        }));
    }

    // The service gone: the page hears why, and the panel keeps answering.
    const int port = emulator->port();
    emulator.reset();
    ASSERT_TRUE(eventually([&] {
        const Reply status = call("GET", "/api/status");
        return status.body.value("connection", "") != "connected" &&
               !status.body.value("lastFailure", "").empty();
    }));
    const Reply state = call("GET", "/api/state");
    EXPECT_TRUE(state.status == 503 || state.status == 504) << state.text;
    EXPECT_TRUE(state.body.value("error", "") == "not_connected" ||
                state.body.value("error", "") == "timeout")
        << state.text;

    // Back on the same port: found again.
    driver_emulator::EmulatorOptions options;
    options.firstPort = options.lastPort = port;
    auto started = DriverEmulator::start(options);
    ASSERT_TRUE(started.emulator) << started.error;
    emulator = std::move(started.emulator);
    EXPECT_TRUE(eventually(
        [&] { return call("GET", "/api/status").body.value("connection", "") == "connected"; }));
}

TEST_F(PanelApiTest, ReadsForPagesThatHaveGoneAreNotSent) {
    // Reloads against a slow service: each read waits behind the one in flight, and its page
    // leaves. Those still queued are dropped, not sent one after the other for nobody.
    emulator->setFault("GET /settings", Fault::hang());
    const auto sentSettings = [&] {
        std::size_t count = 0;
        for (const auto& request : emulator->requests()) {
            count += request.path == "/settings" ? 1 : 0;
        }
        return count;
    };
    const std::size_t before = sentSettings();
    std::vector<std::unique_ptr<test::RawClient>> pages;
    for (int i = 0; i < 8; ++i) {
        pages.push_back(std::make_unique<test::RawClient>(panel->port()));
        ASSERT_TRUE(pages.back()->send(
            "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quillon-Session: " + session +
            "\r\n\r\n"));
    }
    ASSERT_TRUE(eventually([&] { return sentSettings() > before; }));
    pages.clear();
    // A read queued after them is answered once they are out of the way.
    EXPECT_EQ(call("GET", "/api/state").status, 200);
    // The one in flight, and at most one refresh of the client's own besides.
    EXPECT_LE(sentSettings() - before, 2u);
}

TEST_F(PanelApiTest, OnlyThePanelsOwnPageWithItsSessionIsAnswered) {
    const std::string port = std::to_string(panel->port());
    const std::string own = "http://127.0.0.1:" + port;
    // A cookie reaches other local ports' pages too: neither the token nor a ticket in one is
    // taken for the page's proof.
    const std::string tokenCookie = panel->cookieName() + "=" + panel->token();
    const std::optional<std::string> ticket = freshTicket();
    ASSERT_TRUE(ticket);
    struct Case {
        const char* name;
        httplib::Headers headers;
        bool withSession;
        int status;
    };
    const Case cases[] = {
        {"nothing", {}, false, 401},
        {"the token as a cookie", {{"Cookie", tokenCookie}}, false, 401},
        {"a ticket cookie", {{"Cookie", *ticket}}, false, 401},
        {"a wrong session", {{"X-Quillon-Session", std::string(32, '0')}}, false, 401},
        {"the session with one byte more", {{"X-Quillon-Session", session + "0"}}, false, 401},
        {"the session", {}, true, 200},
        {"the session, with cookies besides", {{"Cookie", tokenCookie + "; a=b"}}, true, 200},
        {"the panel's own page", {{"Origin", own}}, true, 200},
        {"the panel's own page by name", {{"Origin", "http://localhost:" + port}}, true, 200},
        {"another local port's page", {{"Origin", "http://127.0.0.1:1"}}, true, 403},
        {"a web page", {{"Origin", "https://evil.example"}}, true, 403},
        {"a sandboxed page", {{"Origin", "null"}}, true, 403},
        {"the panel's own page, as the browser says",
         {{"Sec-Fetch-Site", "same-origin"}},
         true,
         200},
        {"another local port's page, as the browser says",
         {{"Sec-Fetch-Site", "same-site"}},
         true,
         403},
        {"another site's page, as the browser says", {{"Sec-Fetch-Site", "cross-site"}}, true, 403},
        {"a rebinding page's host", {{"Host", "evil.example:" + port}}, true, 421},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("POST", "/api/trigger", "", c.headers, c.withSession).status, c.status);
        EXPECT_EQ(call("GET", "/api/state", "", c.headers, c.withSession).status, c.status);
        EXPECT_EQ(call("GET", "/api/vr", "", c.headers, c.withSession).status, c.status);
        EXPECT_EQ(call("POST", "/api/vr/retry", "", c.headers, c.withSession).status, c.status);
    }

    // The event stream cannot send a header: its address carries the session, and only its.
    struct Stream {
        const char* name;
        std::string target;
        std::string headers;
        int status;
    };
    const Stream streams[] = {
        {"with the session", "/api/live?session=" + session, "", 200},
        {"with the session in the header", "/api/live", "X-Quillon-Session: " + session + "\r\n",
         200},
        {"without it", "/api/live", "", 401},
        {"with a wrong one", "/api/live?session=" + std::string(32, '0'), "", 401},
        {"with the token cookie only", "/api/live", "Cookie: " + tokenCookie + "\r\n", 401},
        {"from another local port's page", "/api/live?session=" + session,
         "Sec-Fetch-Site: same-site\r\n", 403},
        {"in another route's address", "/api/state?session=" + session, "", 401},
    };
    for (const Stream& c : streams) {
        SCOPED_TRACE(c.name);
        test::RawClient page(panel->port());
        ASSERT_TRUE(
            page.send("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n"));
        const auto head = page.readAnswer(kPatience, true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, c.status) << head->head;
    }
}

TEST_F(PanelApiTest, ThePrintedAddressGivesATicketTradedOnceForTheSession) {
    httplib::Client client("127.0.0.1", panel->port());
    auto wrong = client.Get("/?token=" + std::string(32, '0'));
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
    auto right = client.Get(panel->url().substr(panel->url().find("/?")));
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 303);
    EXPECT_EQ(right->get_header_value("Location"), "/");
    const std::string set = right->get_header_value("Set-Cookie");
    EXPECT_EQ(set.rfind(panel->cookieName() + "=", 0), 0u) << set;
    EXPECT_EQ(set.find(panel->token()), std::string::npos) << "the token left in a cookie";
    EXPECT_NE(set.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << set;
    EXPECT_EQ(right->get_header_value("Referrer-Policy"), "no-referrer");
    const std::string ticket = set.substr(0, set.find(';'));
    const std::string port = std::to_string(panel->port());

    struct Case {
        const char* name;
        std::string cookie;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"no ticket", "a=b", {}, 401},
        {"the token in the ticket's place", panel->cookieName() + "=" + panel->token(), {}, 401},
        {"a made-up ticket", panel->cookieName() + "=" + std::string(32, '0'), {}, 401},
        {"the ticket from another local port's page",
         ticket,
         {{"Origin", "http://127.0.0.1:1"}},
         403},
        {"the ticket, as another local port's page fetches",
         ticket,
         {{"Sec-Fetch-Site", "same-site"}},
         403},
        {"the ticket from the panel's page", ticket, {{"Origin", "http://127.0.0.1:" + port}}, 200},
        {"the same ticket again", ticket, {}, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply = tradeTicket(c.cookie, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.text;
        if (c.status == 200) {
            EXPECT_EQ(reply.body.value("session", ""), session);
            // The spent ticket is cleared from the browser.
            EXPECT_EQ(reply.headers.find("Set-Cookie")->second.rfind(panel->cookieName() + "=;", 0),
                      0u);
        }
    }
    EXPECT_EQ(call("GET", "/api/session").status, 405);

    // The page and its chart library are inside the program.
    for (const char* path : {"/", "/vendor/dygraph.min.js", "/vendor/dygraph.min.css"}) {
        auto file = client.Get(path);
        ASSERT_TRUE(file) << path;
        EXPECT_EQ(file->status, 200) << path;
        EXPECT_FALSE(file->body.empty()) << path;
    }
}

TEST_F(PanelApiTest, OnlyThePanelsOwnCookieIsRead) {
    // Other pages of this host (any port) may set large cookies; the browser sends them all.
    std::string others;
    for (int i = 0; i < 6; ++i) {
        others += "other" + std::to_string(i) + "=" + std::string(8 * 1024, 'a' + i) + "; ";
    }
    const std::optional<std::string> ticket = freshTicket();
    ASSERT_TRUE(ticket);
    const Reply traded = tradeTicket(others + *ticket + "; last=" + std::string(8 * 1024, 'z'));
    EXPECT_EQ(traded.status, 200) << traded.text;
    EXPECT_EQ(traded.body.value("session", ""), session);
    EXPECT_EQ(call("GET", "/api/status", "", {{"Cookie", others}}).status, 200);
    // Split over several Cookie lines too, as HTTP/2 gateways send them.
    test::RawClient page(panel->port());
    std::string lines;
    for (int i = 0; i < 6; ++i) {
        lines += "Cookie: other" + std::to_string(i) + "=" + std::string(8 * 1024, 'b') + "\r\n";
    }
    ASSERT_TRUE(page.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines +
                          "X-Quillon-Session: " + session + "\r\n\r\n"));
    const auto answer = page.readAnswer(kPatience);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
}

TEST_F(PanelApiTest, ARequestWithoutCredentialsIsRefusedBeforeItsBodyIsRead) {
    struct Case {
        const char* name;
        std::string head;  // the body never follows
        int status;
    };
    const Case cases[] = {
        {"a declared length past any limit", "Content-Length: 52428800\r\n", 401},
        {"a chunked body that never ends", "Transfer-Encoding: chunked\r\n", 401},
        {"a chunked body, waiting to be told to go on",
         "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n", 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawClient attacker(panel->port());
        ASSERT_TRUE(
            attacker.send("POST /api/trigger HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.head + "\r\n"));
        if (c.head.find("chunked") != std::string::npos) {
            ASSERT_TRUE(attacker.send("10\r\n0123456789abcdef\r\n"));
        }
        // Answered without the body: before the fix the server waited for it and then closed
        // the connection with no answer.
        const auto answer = attacker.readAnswer(kPatience);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status) << answer->body;
        EXPECT_TRUE(attacker.closedWithin(kPatience));
    }
    // With the session, the same length is the panel's body limit's to refuse.
    test::RawClient page(panel->port());
    ASSERT_TRUE(page.send("POST /api/trigger HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quillon-Session: " +
                          session + "\r\nContent-Length: 52428800\r\n\r\n"));
    const auto answer = page.readAnswer(kPatience);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
}

TEST_F(PanelApiTest, TheLiveStreamCarriesChangesAndFollowsThePagesVisibility) {
    test::RawClient page(panel->port());
    ASSERT_TRUE(page.send("GET /api/live?visible=0&session=" + session +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(page.readThrough("\r\n\r\n", kPatience));
    const auto hello = page.readThrough("\n\n", kPatience);
    ASSERT_TRUE(hello);
    const std::string prefix = "event: hello\ndata: ";
    ASSERT_EQ(hello->rfind(prefix, 0), 0u) << *hello;
    const std::string id = json::parse(hello->substr(prefix.size()))["page"].get<std::string>();
    ASSERT_TRUE(page.readThrough("event: status\ndata: {\"connection\":\"connected\"", kPatience));
    EXPECT_EQ(panel->pages(), 1u);
    EXPECT_FALSE(panel->levelVisible());

    // Shown: the level comes at the visible cadence.
    EXPECT_EQ(call("POST", "/api/visibility", json{{"page", id}, {"visible", true}}.dump()).status,
              200);
    EXPECT_TRUE(panel->levelVisible());
    ASSERT_TRUE(page.readThrough("event: level\ndata: {\"dbfs\":", kPatience));

    // A trigger, and the state that follows it.
    EXPECT_EQ(call("POST", "/api/trigger").status, 200);
    ASSERT_TRUE(page.readThrough("event: trigger\ndata: {\"at\":\"", kPatience));

    // Settings written through the panel are heard back.
    EXPECT_EQ(
        call("PUT", "/api/settings",
             saveBody("detection.cooldownMs", 1234, serviceSettings()["detection"]["cooldownMs"]))
            .status,
        200);
    ASSERT_TRUE(page.readThrough("\"cooldownMs\":1234", kPatience));

    // A training round is followed to ready.
    EXPECT_EQ(call("POST", "/api/training/start").status, 200);
    ASSERT_TRUE(page.readThrough("\"state\":\"ready\"", kPatience));

    // The service gone: the page hears it.
    emulator.reset();
    ASSERT_TRUE(page.readThrough("event: status\ndata: {\"connection\":\"lost\"", kPatience));

    // The page closed: it is forgotten, and the level goes back to the hidden cadence.
    page.finishSending();
    ASSERT_TRUE(page.closedWithin(kPatience));
    EXPECT_TRUE(eventually([&] { return panel->pages() == 0; }));
    EXPECT_FALSE(panel->levelVisible());
}

TEST_F(PanelApiTest, StoppingEndsOpenPagesAndWaitingRequestsPromptly) {
    emulator->setFault("GET /state", Fault::hang());
    test::RawClient page(panel->port());
    ASSERT_TRUE(
        page.send("GET /api/live?session=" + session + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(page.readThrough("event: hello", kPatience));
    test::RawClient waiting(panel->port());
    ASSERT_TRUE(waiting.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quillon-Session: " +
                             session + "\r\n\r\n"));
    // A GET /state is held by the service when the panel stops.
    ASSERT_TRUE(eventually([&] {
        for (const auto& request : emulator->requests()) {
            if (request.path == "/state" && request.status == 0 && request.outcome.empty()) {
                return true;
            }
        }
        return false;
    }));
    const auto start = std::chrono::steady_clock::now();
    panel->stop();
    // About a second; the margin is for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(page.closedWithin(kPatience));
    const auto answer = waiting.readAnswer(kPatience);
    if (answer) {
        EXPECT_GE(answer->status, 500);
    }
}

// No runtime at all, the usual case (the stand-in's default): the panel says so, and keeps
// answering for the service.
TEST_F(PanelApiTest, WithNoVRRuntimeThePanelSaysItIsNotInstalledAndKeepsWorking) {
    json document;
    // The first attempt is made on the session's thread, soon after the panel starts.
    EXPECT_TRUE(eventually([&] {
        document = call("GET", "/api/vr").body;
        return document.value("state", "") == "not installed";
    })) << document;
    EXPECT_FALSE(document.value("reason", "").empty()) << document;
    EXPECT_GE(document.value("failedAttempts", 0), 1) << document;
    EXPECT_TRUE(document["since"].is_number_integer()) << document;
    EXPECT_GE(document.value("since", -1), 0) << document;
    EXPECT_TRUE(document["nextAttempt"].is_null() || document["nextAttempt"].is_number())
        << document;
    EXPECT_EQ(call("POST", "/api/vr/retry").status, 200);
    EXPECT_EQ(call("GET", "/api/status").body.value("connection", ""), "connected");
}

// The runtime starts, asks the application to quit, refuses it for a while and comes back:
// the page hears each state, in order, and Try now is answered all along.
TEST_F(PanelOnVRRuntimeTest, ThePageFollowsTheRuntimeStartingQuittingAndComingBack) {
    ASSERT_TRUE(eventually([&] { return vrState() == "connected"; })) << vrState();
    test::RawClient page(panel->port());
    ASSERT_TRUE(page.send("GET /api/live?visible=0&session=" + session +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(page.readThrough("event: vr\ndata: {", kPatience));
    ASSERT_TRUE(page.readThrough("\"state\":\"connected\"}", kPatience));
    EXPECT_EQ(call("POST", "/api/vr/retry").status, 409);

    // Refused from now on (a background application cannot start it), then asked to quit.
    runtime->setInitError(vr::VRInitError_Init_NoServerForBackgroundApp);
    runtime->queueEvent(vr::VREvent_Quit);
    ASSERT_TRUE(page.readThrough("event: vr\ndata: {", kPatience));
    const auto quit = page.readThrough("\n\n", kPatience);
    ASSERT_TRUE(quit);
    const json left = json::parse("{" + quit->substr(0, quit->size() - 2), nullptr, false);
    EXPECT_EQ(left.value("state", ""), "waiting") << *quit;
    EXPECT_FALSE(left.value("reason", "").empty()) << *quit;
    // Refused: attempts fail and are counted; Try now is taken.
    json waiting;
    EXPECT_TRUE(eventually([&] {
        waiting = call("GET", "/api/vr").body;
        return waiting.value("failedAttempts", 0) >= 2;
    })) << waiting;
    EXPECT_EQ(waiting.value("state", ""), "waiting") << waiting;
    EXPECT_FALSE(waiting.value("reason", "").empty()) << waiting;
    EXPECT_EQ(call("POST", "/api/vr/retry").status, 200);

    // Started again: connected, and the page hears it.
    runtime->setInitError(vr::VRInitError_None);
    ASSERT_TRUE(page.readThrough("\"state\":\"connected\"}", kPatience));
    EXPECT_EQ(vrState(), "connected");
    EXPECT_EQ(call("GET", "/api/status").body.value("connection", ""), "connected");
}

TEST_F(PanelVRTest, TheVRDocumentSaysTheStateItsReasonItsAgeAndTheNextAttempt) {
    using std::chrono::seconds;
    struct Case {
        const char* name;
        VRSessionState state;
        const char* reason;
        seconds age;                 // how long ago the state began
        std::optional<seconds> due;  // when the next attempt is, from now
        std::int32_t failed;
        json expected;               // besides "since" and "nextAttempt"
        std::optional<double> next;  // "nextAttempt", seconds; none: null
    };
    const Case cases[] = {
        {"not installed",
         VRSessionState::NotInstalled,
         "OpenVR runtime is not installed",
         seconds(3),
         seconds(7),
         2,
         {{"state", "not installed"},
          {"reason", "OpenVR runtime is not installed"},
          {"failedAttempts", 2}},
         7.0},
        {"waiting, the attempt overdue",
         VRSessionState::Waiting,
         "Failed to initialize OpenVR: no server",
         seconds(30),
         seconds(-2),
         5,
         {{"state", "waiting"}, {"reason", "Failed to initialize OpenVR: no server"}},
         0.0},
        {"waiting, an attempt under way",
         VRSessionState::Waiting,
         "",
         seconds(1),
         std::nullopt,
         0,
         {{"state", "waiting"}, {"reason", ""}, {"failedAttempts", 0}},
         std::nullopt},
        {"connected",
         VRSessionState::Connected,
         "",
         seconds(120),
         std::nullopt,
         0,
         {{"state", "connected"}, {"reason", ""}},
         std::nullopt},
        {"stopped after a quit",
         VRSessionState::Stopped,
         "the runtime asked the application to quit",
         seconds(10),
         std::nullopt,
         0,
         {{"state", "stopped"}, {"reason", "the runtime asked the application to quit"}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = std::chrono::steady_clock::now();
        VRSessionStatus status;
        status.state = c.state;
        status.reason = c.reason;
        status.since = now - c.age;
        if (c.due) {
            status.nextAttempt = now + *c.due;
        }
        status.failedAttempts = c.failed;
        vr->set(status);
        const Reply reply = call("GET", "/api/vr");
        ASSERT_EQ(reply.status, 200) << reply.text;
        for (const auto& [key, value] : c.expected.items()) {
            EXPECT_EQ(reply.body.value(key, json()), value) << key << " in " << reply.text;
        }
        // Ages in milliseconds, as the status's values: no earlier than set, and the bound
        // above only for a machine that stalls the test for a minute.
        const std::int64_t since = reply.body.value("since", std::int64_t{-1});
        const std::int64_t age =
            std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count();
        EXPECT_GE(since, age) << reply.text;
        EXPECT_LT(since, age + 60000) << reply.text;
        if (c.next) {
            ASSERT_TRUE(reply.body["nextAttempt"].is_number()) << reply.text;
            EXPECT_LE(reply.body["nextAttempt"].get<double>(), *c.next) << reply.text;
            EXPECT_GE(reply.body["nextAttempt"].get<double>(), std::max(0.0, *c.next - 60.0))
                << reply.text;
        } else {
            EXPECT_TRUE(reply.body["nextAttempt"].is_null()) << reply.text;
        }
    }
}

TEST_F(PanelVRTest, TheLiveStreamCarriesTheVRStatusAtOnceAndOnEveryChange) {
    VRSessionStatus absent = waitingSince(std::chrono::steady_clock::now(), 1);
    absent.state = VRSessionState::NotInstalled;
    absent.reason = "OpenVR runtime is not installed";
    vr->set(absent);

    test::RawClient page(panel->port());
    ASSERT_TRUE(page.send("GET /api/live?visible=0&session=" + session +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(page.readThrough("event: hello", kPatience));
    // What holds now, after hello, as the status and the service's values are.
    ASSERT_TRUE(page.readThrough("event: vr\ndata: {", kPatience));
    const auto first = page.readThrough("\n\n", kPatience);
    ASSERT_TRUE(first);
    const json known = json::parse("{" + first->substr(0, first->size() - 2), nullptr, false);
    EXPECT_EQ(known.value("state", ""), "not installed") << *first;
    EXPECT_EQ(known.value("failedAttempts", 0), 1) << *first;

    // Each change, in order: the runtime started, then asked the application to quit.
    VRSessionStatus connected;
    connected.state = VRSessionState::Connected;
    connected.since = std::chrono::steady_clock::now();
    vr->set(connected);
    VRSessionStatus quit = waitingSince(std::chrono::steady_clock::now(), 0);
    quit.reason = "the runtime asked the application to quit";
    quit.nextAttempt = quit.since + 1s;
    vr->set(quit);
    ASSERT_TRUE(
        page.readThrough("event: vr\ndata: {\"failedAttempts\":0,\"nextAttempt\":null,"
                         "\"reason\":\"\",\"since\":",
                         kPatience));
    ASSERT_TRUE(page.readThrough("\"state\":\"connected\"}", kPatience));
    ASSERT_TRUE(page.readThrough("event: vr\ndata: {", kPatience));
    ASSERT_TRUE(page.readThrough(
        "\"reason\":\"the runtime asked the application to quit\",\"since\":", kPatience));
    ASSERT_TRUE(page.readThrough("\"state\":\"waiting\"}", kPatience));

    // Stopping the panel ends its subscription: a change afterwards reaches nobody.
    panel->stop();
    EXPECT_TRUE(page.closedWithin(kPatience));
    vr->set(absent);
    std::lock_guard<std::mutex> lock(vr->mutex);
    EXPECT_TRUE(vr->listeners.empty());
}

TEST_F(PanelVRUngatedTest, TryNowAsksForAnAttemptWhileNotConnected) {
    struct Case {
        const char* name;
        VRSessionState state;
        int status;
        json holds;
        int attempts;  // asked of the session, in all, after the request
    };
    const Case cases[] = {
        {"waiting", VRSessionState::Waiting, 200, {{"ok", true}, {"asked", true}}, 1},
        {"not installed: looked for again",
         VRSessionState::NotInstalled,
         200,
         {{"ok", true}, {"asked", true}},
         2},
        {"stopped after a quit", VRSessionState::Stopped, 200, {{"ok", true}, {"asked", true}}, 3},
        {"connected: nothing to try", VRSessionState::Connected, 409, {{"error", "conflict"}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VRSessionStatus status = waitingSince(std::chrono::steady_clock::now(), 0);
        status.state = c.state;
        vr->set(status);
        const Reply reply = call("POST", "/api/vr/retry");
        EXPECT_EQ(reply.status, c.status) << reply.text;
        for (const auto& [key, value] : c.holds.items()) {
            EXPECT_EQ(reply.body.value(key, json()), value) << key << " in " << reply.text;
        }
        EXPECT_FALSE(reply.body.value("reason", json("")).get<std::string>().empty() &&
                     c.status != 200)
            << reply.text;
        EXPECT_EQ(vr->retried(), c.attempts);
    }
}

// A storm of Try now (a held key, a script) is not a storm of attempts: each attempt loads the
// runtime's client library and tells every page twice. The panel passes one on at most once a
// second and answers the rest as taken, for the attempt just asked for stands for them.
TEST_F(PanelVRTest, TryNowInAStormAsksTheSessionAtMostOncePerSecond) {
    struct Press {
        std::chrono::steady_clock::time_point sent;
        std::chrono::steady_clock::time_point answered;
        bool passedOn = false;
    };
    std::vector<Press> presses;
    // Until two were passed on, a second or so apart; the bound is for a machine that stalls.
    ASSERT_TRUE(eventually([&] {
        const int before = vr->retried();
        Press press;
        press.sent = std::chrono::steady_clock::now();
        const Reply reply = call("POST", "/api/vr/retry");
        press.answered = std::chrono::steady_clock::now();
        EXPECT_EQ(reply.status, 200) << reply.text;
        EXPECT_EQ(reply.body.value("ok", false), true) << reply.text;
        press.passedOn = vr->retried() > before;
        EXPECT_EQ(reply.body.value("asked", !press.passedOn), press.passedOn) << reply.text;
        presses.push_back(press);
        return vr->retried() >= 2;
    }));
    ASSERT_TRUE(presses.front().passedOn);
    // Two passed on, one after the other, lie a second apart: no answer of the later came
    // sooner than a second after the earlier was sent.
    std::optional<Press> last;
    for (const Press& press : presses) {
        if (!press.passedOn) {
            continue;
        }
        if (last) {
            EXPECT_GE(press.answered - last->sent, 1s);
        }
        last = press;
    }
    EXPECT_EQ(vr->retried(), 2);

    // Connected: refused as before, whatever the gate says.
    VRSessionStatus connected;
    connected.state = VRSessionState::Connected;
    vr->set(connected);
    EXPECT_EQ(call("POST", "/api/vr/retry").status, 409);
    EXPECT_EQ(vr->retried(), 2);
}

}  // namespace
}  // namespace quillon::panel
