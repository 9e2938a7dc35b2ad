// quillonctl's command lines, run in-process against the emulator: what each prints, its exit
// status, and what reached the service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillonctl/quillonctl.h"
#include "tests/driver_emulator/emulator_test_support.h"
#include "tests/support/port_block.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quillonctl::runQuillonctl;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class QuillonctlTest : public EmulatorTest {
protected:
    // quillonctl with the emulator's port as its range, then `args`.
    Outcome run(std::vector<std::string> args) {
        args.insert(args.begin(), {"quillonctl", "--ports", ports()});
        return runRaw(args);
    }

    static Outcome runRaw(const std::vector<std::string>& args) {
        std::ostringstream out;
        std::ostringstream err;
        const int status = runQuillonctl(args, {out, err, false});
        return {status, out.str(), err.str()};
    }

    std::string ports() const {
        return std::to_string(emulator->port()) + "-" + std::to_string(emulator->port());
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(QuillonctlTest, EverySubcommandPrintsItsTableAndSucceeds) {
    clock.advance(4500ms);  // one burst, so that a trigger time shows
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // each a part of the standard output
    };
    const std::string port = std::to_string(emulator->port());
    const std::vector<Case> cases = {
        {{"probe"}, {"host  127.0.0.1\n", "port  " + port + "\n"}},
        {{"status"}, {"status  ok\n"}},
        {{"health"},
         {"detection active  yes\n", "training active   no\n", "audio enabled     yes\n"}},
        {{"state"},
         {"detection           listening\n", "audio device        mic-usb-1\n",
          "last error          none\n", "last trigger        2024-03-"}},
        {{"devices"}, {"mic-usb-1      USB Microphone (default)\n", "mic-headset-2  "}},
        {{"level"}, {"rms   0.", "dBFS  -"}},
        {{"settings", "get"},
         {"detection.sensitivity          0.7\n", "version                        1\n"}},
        {{"trigger"}, {"status  ok\n"}},
        {{"clear-error"}, {"status  ok\n"}},
        {{"train", "start"}, {"status  ok\n"}},
        {{"train", "progress"}, {"state       collecting\n", "samples     0 / 100\n"}},
        {{"train", "cancel"}, {"status  ok\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(contains(r.out, line)) << r.out;
        }
    }
}

TEST_F(QuillonctlTest, JsonOutputHasTheServicesKeys) {
    const auto parsed = [this](std::vector<std::string> args) {
        args.insert(args.begin(), "--json");
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);  // the one document, nothing else
    };
    EXPECT_EQ(parsed({"probe"})["port"], emulator->port());
    EXPECT_EQ(parsed({"state"}), json::parse(R"({"driver_loaded":true,"steamvr_running":true,
                "detection_state":"listening","last_trigger_at":null,"last_error":null,
                "audio_device_id":"mic-usb-1","audio_device_state":"active"})"));
    EXPECT_EQ(parsed({"health"}), json::parse(R"({"driver_detection_active":true,
                "driver_training_active":false,"driver_audio_enabled":true})"));
    EXPECT_EQ(parsed({"devices"})["devices"][1]["id"], "mic-headset-2");
    const json level = parsed({"level"});
    EXPECT_TRUE(level["rms_normalized"].is_number());
    EXPECT_TRUE(level["dbfs"].is_number());
    EXPECT_EQ(parsed({"settings", "get"}), emulator->model().settings());

    ASSERT_EQ(run({"train", "start"}).status, 0);
    clock.advance(1s);
    const json progress = parsed({"train", "progress"});
    EXPECT_EQ(progress["samples_collected"], 20);
    EXPECT_EQ(progress["state"], "collecting");
    EXPECT_EQ(progress["thresholds_preview"]["sensitivity"], 0.7);
    EXPECT_EQ(parsed({"train", "recompute", "--sensitivity", "0.9"}), json({{"status", "ok"}}));
}

TEST_F(QuillonctlTest, SettingsSetReadsChangesAndWritesBack) {
    emulator->clearRequests();
    const Outcome r = run({"settings", "set", "detection.sensitivity=0.65",
                           "steamvr.customActionBinding=/a/b", "shownTrayNotification=true"});
    ASSERT_EQ(r.status, 0) << r.err;

    const auto requests = emulator->requests();
    ASSERT_EQ(requests.size(), 3u);  // the probe, the read, the write
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /settings");
    EXPECT_EQ(requests[2].method + " " + requests[2].path, "PUT /settings");
    EXPECT_EQ(requests[2].contentType, "application/json");
    steamvr::Settings expected;
    expected.detection.sensitivity = 0.65f;
    expected.steamvr.customActionBinding = "/a/b";
    expected.shownTrayNotification = true;
    EXPECT_EQ(steamvr::settingsFromJson(json::parse(requests[2].body)), expected);
    EXPECT_EQ(driver->getSettings(), expected);

    // A whole document from a file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("quillonctl-settings-" + std::to_string(emulator->port()) + ".json");
    std::ofstream(file) << R"({"detection":{"fftSize":4096}})";
    EXPECT_EQ(run({"settings", "put", file.string()}).status, 0);
    std::filesystem::remove(file);
    EXPECT_EQ(driver->getSettings()->detection.fftSize, 4096);
    EXPECT_EQ(driver->getSettings()->detection.sensitivity, 0.7f);
}

TEST_F(QuillonctlTest, UsageErrorsExitTwoAndSendNothing) {
    emulator->clearRequests();
    const std::vector<std::vector<std::string>> cases = {
        {"settings", "set", "nope=1"},
        {"settings", "set", "detection.fftSize=big"},
        {"settings", "set", "detection.sensitivity"},
        {"settings", "set", "steamvr.dashboardClickEnabled=yes"},
        {"settings", "put", "/nonexistent/settings.json"},
        {"train", "recompute"},
        {"train"},
        {"bogus"},
        {},
        {"--ports", "9-1", "state"},
        {"--ports", "70000", "state"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(r.err.empty());
    }
    EXPECT_TRUE(emulator->requests().empty());
    EXPECT_EQ(runRaw({"quillonctl", "--help"}).status, 0);
}

TEST_F(QuillonctlTest, ServiceFailuresExitOneWithTheClientsText) {
    struct Case {
        std::vector<std::string> args;
        const char* request;  // the fault's, or "" for none
        int faultStatus;
        std::vector<std::string> err;
    };
    const std::vector<Case> cases = {
        {{"state"}, "GET /state", 503, {"quillonctl: GET /state failed\n"}},
        {{"settings", "get"}, "GET /settings", 500, {"quillonctl: GET /settings failed\n"}},
        {{"status"}, "GET /status", 500, {"quillonctl: Status check failed\n"}},
        {{"settings", "set", "detection.fftSize=1000"},
         "",
         0,
         {"quillonctl: PUT /settings: 400 validation rejected\n", "  field: detection.fftSize\n",
          "  reason: must be a power of two\n"}},
        {{"train", "finalize", "--discard"},
         "",
         0,
         {"quillonctl: POST /training/finalize: 409 conflict\n", "  error: training_not_ready\n"}},
        {{"train", "start"},
         "POST /training/start",
         503,
         {"quillonctl: POST /training/start: 503 service unavailable\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        if (*c.request) {
            emulator->setFault(c.request, driver_emulator::Fault::withStatus(c.faultStatus));
        }
        const Outcome r = run(c.args);
        emulator->clearFaults();
        EXPECT_EQ(r.status, 1);
        for (const std::string& line : c.err) {
            EXPECT_TRUE(contains(r.err, line)) << r.err;
        }
    }
    emulator->setFault("GET /state", driver_emulator::Fault::withStatus(503));
    const Outcome quiet = run({"-q", "state"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "");
    const Outcome asJson = run({"--json", "state"});
    EXPECT_EQ(json::parse(asJson.out), json({{"error", "GET /state failed"}}));
}

TEST_F(QuillonctlTest, AnUnreachableServiceOrRuntimeExitsThree) {
    PortBlock closed(2);
    const std::string range =
        std::to_string(closed.firstPort()) + "-" + std::to_string(closed.lastPort());
    for (const char* command : {"probe", "state", "train"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{"quillonctl", "--ports", range, command};
        if (std::string(command) == "train") {
            args.push_back("start");
        }
        const Outcome r = runRaw(args);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err,
                  "quillonctl: Driver not listening on any port (ECONNREFUSED on all ports)\n");
    }

    // The stand-in runtime is not installed.
    const Outcome vr = runRaw({"quillonctl", "vr", "status"});
    EXPECT_EQ(vr.status, 3);
    EXPECT_TRUE(contains(vr.out, "last error   OpenVR runtime is not installed\n")) << vr.out;
    EXPECT_TRUE(contains(vr.out, "initialized  no\n")) << vr.out;
    const Outcome events = runRaw({"quillonctl", "vr", "events", "--duration", "1"});
    EXPECT_EQ(events.status, 3);
    EXPECT_EQ(events.err, "quillonctl: OpenVR runtime is not installed\n");
}

}  // namespace
}  // namespace quillon::test
