// quillonctl's command lines, run in-process against the emulator: what each prints, its exit
// status, and what reached the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillonctl/quillonctl.h"
#include "tests/support/emulator_fixture.h"
#include "tests/support/port_block.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quillonctl::runQuillonctl;

// What one run leaves behind. The tests below expect status 0 for success, 1 for a failed request
// or output that cannot be written, 2 for a usage error and 3 for a service, host or runtime that
// cannot be reached.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the program inside the test process. The base fixture supplies the emulator, its clock and
// a `driver` client, which the tests use to check the service's state without going through
// quillonctl.
class QuillonctlTest : public EmulatorTest {
protected:
    // quillonctl with the emulator's port as its range, then `args`.
    Outcome run(std::vector<std::string> args) {
        // The range goes in front of the subcommand, since it is an option of the program itself.
        // A test that passes its own --ports, or none, has to use runRaw() instead.
        args.insert(args.begin(), {"quillonctl", "--ports", ports()});
        return runRaw(args);
    }

    static Outcome runRaw(const std::vector<std::string>& args) {
        std::ostringstream out;
        std::ostringstream err;
        // Both flags false and no function stand for output that is not a terminal. The terminal
        // tests at the end of the file pass true and a function that returns a number such as 80.
        const int status = runQuillonctl(args, {out, err, false, false, {}});
        return {status, out.str(), err.str()};
    }

    std::string ports() const {
        // The A-B form with both ends equal, so that the probe can find this emulator and no other
        // service on a neighbouring port.
        return std::to_string(emulator->port()) + "-" + std::to_string(emulator->port());
    }
};

// An empty `part` is found in every text, so a case with an empty expectation would check nothing.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Empty unsets.
void setEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows by itself; the other branch needs unsetenv
    // for the same effect, since setenv would leave a variable that is set but empty.
    _putenv_s(name, value.c_str());
#else
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
#endif
}

TEST_F(QuillonctlTest, EverySubcommandPrintsItsTableAndSucceeds) {
    clock.advance(4500ms);  // one burst, so that a trigger time shows
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // each a part of the standard output
    };
    const std::string port = std::to_string(emulator->port());
    // The cases share one emulator and run in this order, which matters for training: start comes
    // before progress, progress still sees 0 samples because the clock does not move in between,
    // and cancel ends the session.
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
        // Only parts of the output are compared, with their column padding, so a change of a
        // table's layout fails here while an additional row does not.
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(contains(r.out, line)) << r.out;
        }
    }
}

TEST_F(QuillonctlTest, JsonOutputHasTheServicesKeys) {
    // run() puts the program's name and port range before --json, so the flag still precedes the
    // subcommand. json::parse throws on text after the document, which makes a stray line on the
    // standard output a failure.
    const auto parsed = [this](std::vector<std::string> args) {
        args.insert(args.begin(), "--json");
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);  // the one document, nothing else
    };
    EXPECT_EQ(parsed({"probe"})["port"], emulator->port());
    // The clock has not been advanced in this test, so there has been no burst yet and
    // last_trigger_at is null, unlike in the table test above.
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

    // Recording has to be started first; one second of the emulator's clock then yields 20
    // samples. No real time passes, so the count is exact.
    ASSERT_EQ(run({"train", "start"}).status, 0);
    clock.advance(1s);
    const json progress = parsed({"train", "progress"});
    EXPECT_EQ(progress["samples_collected"], 20);
    EXPECT_EQ(progress["state"], "collecting");
    EXPECT_EQ(progress["thresholds_preview"]["sensitivity"], 0.7);
    EXPECT_EQ(parsed({"train", "recompute", "--sensitivity", "0.9"}), json({{"status", "ok"}}));
}

TEST_F(QuillonctlTest, SettingsSetReadsChangesAndWritesBack) {
    // Drops what the fixture may have sent before, so that index 0 below is this command's own
    // probe.
    emulator->clearRequests();
    const Outcome r = run({"settings", "set", "detection.sensitivity=0.65",
                           "steamvr.customActionBinding=/a/b", "shownTrayNotification=true"});
    ASSERT_EQ(r.status, 0) << r.err;

    const auto requests = emulator->requests();
    ASSERT_EQ(requests.size(), 3u);  // the probe, the read, the write
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /settings");
    EXPECT_EQ(requests[2].method + " " + requests[2].path, "PUT /settings");
    EXPECT_EQ(requests[2].contentType, "application/json");
    // Starts from the defaults and changes just the three keys that were set. Comparing whole
    // Settings objects thus also shows that the untouched keys were written back with the values
    // that were read. 0.65f, because the setting is held in single precision.
    steamvr::Settings expected;
    expected.detection.sensitivity = 0.65f;
    expected.steamvr.customActionBinding = "/a/b";
    expected.shownTrayNotification = true;
    // Compared twice: the body that was sent, and below what the service holds afterwards.
    EXPECT_EQ(steamvr::settingsFromJson(json::parse(requests[2].body)), expected);
    EXPECT_EQ(driver->getSettings(), expected);

    // A whole document from a file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("quillonctl-settings-" + std::to_string(emulator->port()) + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command opens it.
    std::ofstream(file) << R"({"detection":{"fftSize":4096}})";
    EXPECT_EQ(run({"settings", "put", file.string()}).status, 0);
    std::filesystem::remove(file);
    EXPECT_EQ(driver->getSettings()->detection.fftSize, 4096);
    // The document names only fftSize, so sensitivity is back at its default of 0.7 and not at the
    // 0.65 set above: put replaces the settings, while set changes single keys of what it has
    // read.
    EXPECT_EQ(driver->getSettings()->detection.sensitivity, 0.7f);
}

TEST_F(QuillonctlTest, UsageErrorsExitTwoAndSendNothing) {
    emulator->clearRequests();
    // 0xe9 opens a three-byte sequence in UTF-8, and the "." after it does not continue one, so
    // this text is invalid UTF-8.
    const std::string latin1 = "caf\xe9.bin";
    // 400 digits are far beyond the largest double, about 1.8e308, so the number overflows in any
    // type it is read into.
    const std::string huge(400, '9');
    struct Case {
        std::vector<std::string> args;
        std::string err;  // a part of the standard error
    };
    // The number cases sit on both sides of what a float holds. 1e39 is above its maximum of about
    // 3.4e38. 1e-50 would round to zero; 1e-40 would survive as a subnormal with fewer digits,
    // below the smallest normal value of about 1.2e-38, and is refused as well. Spellings such as
    // 0x1p-2, which C's strtod accepts, are not decimal numbers here.
    const std::vector<Case> cases = {
        {{"settings", "set", "nope=1"}, "unknown key \"nope\""},
        {{"settings", "set", "detection.sensitivty=0.5"}, "(did you mean detection.sensitivity?)"},
        {{"settings", "set", "detection.fftSize=big"}, "detection.fftSize takes a whole number"},
        {{"settings", "set", "detection.fftSize=" + huge}, "from -2147483648 to 2147483647"},
        {{"settings", "set", "detection.fftSize="}, "takes a whole number"},
        {{"settings", "set", "detection.sensitivity"}, "expected KEY=VALUE"},
        {{"settings", "set", "steamvr.dashboardClickEnabled=yes"}, "takes true or false"},
        {{"settings", "set", "training.dataFile=" + latin1},
         "training.dataFile takes text in UTF-8"},
        {{"settings", "set", latin1 + "=1"}, "unknown key"},
        {{"settings", "set", "steamvr.customActionBinding= /a"}, "without blanks around it"},
        {{"settings", "set", "detection.sensitivity=0.5 "}, "without blanks around it"},
        {{"settings", "set", "detection.sensitivity=nan"}, "finite number"},
        {{"settings", "set", "detection.sensitivity=-inf"}, "finite number"},
        {{"settings", "set", "detection.sensitivity=1e-50"}, "underflows"},
        {{"settings", "set", "detection.sensitivity=1e-40"}, "underflows"},
        {{"settings", "set", "detection.sensitivity=1e39"}, "single precision holds"},
        {{"settings", "set", "detection.sensitivity=0x1p-2"}, "takes a decimal number"},
        {{"settings", "set", "detection.sensitivity=" + huge}, "single precision holds"},
        {{"settings", "set", "detection.sensitivity="}, "takes a decimal number"},
        {{"settings", "get", "sensitivity"}, "(did you mean detection.sensitivity?)"},
        {{"settings", "set", "audio=5"}, "\"audio\" is a section; its keys: audio.bufferSizeMs"},
        {{"settings", "set", "detection.cooldownMs=1", "detection.cooldownMs=2"},
         "\"detection.cooldownMs\" is given twice"},
        {{"train", "finalize", "--discard", "--sensitivity", "0.3"}, "--discard applies nothing"},
        {{"settings", "get", latin1}, "unknown key"},
        {{"settings", "get", ""}, "settings get: unknown key \"\""},
        {{"settings", "put", "/nonexistent/settings.json"}, "cannot open"},
        {{"train", "recompute"}, "--sensitivity is required"},
        {{"train", "recompute", "--sensitivity", "nan"}, "--sensitivity takes a finite number"},
        {{"train", "recompute", "--sensitivity", ""}, "--sensitivity takes a decimal number"},
        {{"train", "recompute", "--sensitivity", latin1}, "--sensitivity takes a decimal number"},
        {{"train", "finalize", "--sensitivity", "inf"}, "--sensitivity takes a finite number"},
        {{"train", "finalize", "--threshold", huge}, "--threshold takes a finite number"},
        {{"train", "finalize", "--threshold", "1e-300"}, "underflows"},
        {{"level", "--watch", "--duration", "nan"}, "--duration takes a number of seconds"},
        {{"level", "--watch", "--duration", "0"}, "--duration takes a number of seconds"},
        {{"level", "--watch", "--duration", "-1"}, "--duration takes a number of seconds"},
        {{"level", "--watch", "--duration", huge}, "--duration takes a number of seconds"},
        {{"level", "--watch", "--duration", ""}, "--duration takes a number of seconds"},
        {{"level", "--duration", "1"}, "--duration goes with --watch"},
        {{"state", "--duration", "1"}, "--duration goes with --watch"},
        {{"train"}, "A subcommand is required"},
        {{"stat"}, "unknown command \"stat\" (did you mean state?)"},
        {{"--json", "stat"}, "(did you mean state?)"},
        {{"settings", "sett"}, "unknown command \"sett\" for settings (did you mean set?)"},
        {{"--host", "h", "trian", "start"}, "(did you mean train?)"},
        {{latin1}, "unknown command \"caf\xef\xbf\xbd.bin\""},
        {{}, "A subcommand is required"},
        {{"completion", "fish"}, "no script for \"fish\""},
        {{"--ports", "9-1", "state"}, "--ports takes a range"},
        {{"--ports", "70000", "state"}, "--ports takes a range"},
        {{"--ports", latin1, "state"}, "--ports takes a range"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        // Kept apart from `c.args` because it is run three times: as it is for the --ports cases,
        // then with -q, then with --json in the same place.
        std::vector<std::string> own{"quillonctl"};
        own.insert(own.end(), c.args.begin(), c.args.end());
        // Cases that bring their own --ports must not get the emulator's range as well, so they
        // bypass run().
        const Outcome r = !c.args.empty() && c.args[0] == "--ports" ? runRaw(own) : run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        // With --json the error is also a document on the standard output, so the output is empty
        // only for the other cases.
        if (c.args.empty() || c.args[0] != "--json") {
            EXPECT_EQ(r.out, "");
        }
        // -q silences it; --json puts it on the standard output as well.
        own.insert(own.begin() + 1, "-q");
        // `own` does not name the emulator's port in most cases. That makes no difference, since a
        // usage error has to end the run before the port range is used.
        const Outcome quiet = runRaw(own);
        EXPECT_EQ(quiet.status, 2);
        EXPECT_EQ(quiet.err, "");
        // Replaces the -q just inserted; adding --json beside it would test the two together.
        own[1] = "--json";
        const Outcome asJson = runRaw(own);
        EXPECT_EQ(asJson.status, 2);
        // Twelve characters are enough to recognise the message: "unknown key \"nope\"" is looked
        // for as "unknown key " alone. A missing "error" key gives "", which then fails the check.
        EXPECT_TRUE(contains(json::parse(asJson.out).value("error", ""), c.err.substr(0, 12)))
            << asJson.out;
    }
    // Checked once after all cases: not even a probe went out, including from the runs through
    // run() that had the right port.
    EXPECT_TRUE(emulator->requests().empty());

    // -q and --json however they are written: in a group of flags, with a value.
    const Outcome grouped = run({"-qv", "bogus"});
    // The command itself is unknown, so -q has to take effect although the line as a whole does
    // not parse, and the v beside it must not bring the message back.
    EXPECT_EQ(grouped.status, 2);
    EXPECT_EQ(grouped.err, "");
    const Outcome valued = run({"--json=true", "bogus"});
    EXPECT_EQ(valued.status, 2);
    EXPECT_EQ(json::parse(valued.out)["error"], "unknown command \"bogus\"");

    // Commands that need no service are not held up by a bad default port range.
    setEnvironment("QUILLON_PORTS", "abc");
    EXPECT_EQ(runRaw({"quillonctl", "completion", "bash"}).status, 0);
    EXPECT_TRUE(contains(runRaw({"quillonctl", "state"}).err,
                         "QUILLON_PORTS takes a range A-B of ports from 1 to 65535: \"abc\""));
    setEnvironment("QUILLON_PORTS", "");
}

// A document that is not exactly a settings document is refused whole, with the first
// problem, before anything is sent; the library would have dropped, rounded or defaulted it.
TEST_F(QuillonctlTest, SettingsPutSendsTheDocumentAsWrittenOrNothing) {
    // The port in the name keeps test processes that run at the same time from writing to one
    // another's file, since their emulators listen on different ports.
    const auto file = std::filesystem::temp_directory_path() /
                      ("quillonctl-put-" + std::to_string(emulator->port()) + ".json");
    // Opening the stream truncates the file, so each document replaces the last one. Binary mode
    // keeps Windows from altering line ends, and the stream is closed before the command reads.
    const auto put = [&](const std::string& document) {
        std::ofstream(file, std::ios::binary) << document;
        return run({"settings", "put", file.string()});
    };
    emulator->clearRequests();
    struct Case {
        std::string document;
        std::string err;
    };
    // Several values would pass if they were simply converted: 4294967296 is 2^32 and becomes 0
    // when cut to 32 bits, 1024.9 becomes 1024, and -2147483649 is one below the smallest 32-bit
    // integer. The long key has 1048566 bytes; with the seven characters around it the document is
    // 1048573 bytes, just under the 1 MiB of 1048576, so it gets past the size limit and is
    // refused for its key.
    const std::vector<Case> cases = {
        {R"({"detecton": {"sensitivity": 0.2}})",
         "unknown key \"detecton\" (did you mean detection?)"},
        {R"({"detection": {"sensitivty": 0.2}})", "(did you mean detection.sensitivity?)"},
        {R"({"detection.sensitivity": 0.2})",
         R"(the document nests it: {"detection": {"sensitivity")"},
        {R"({"detection": 5})", "detection must be an object"},
        {R"({"audio": {"x": {}}})", "unknown key \"audio.x\" (audio has audio.bufferSizeMs)"},
        {R"({"audio": 5, "audio": {"bufferSizeMs": 10}})", "the key \"audio\" is given twice"},
        {R"({"audio": {"bufferSizeMs": 10, "bufferSizeMs": 20}})",
         "\"bufferSizeMs\" is given twice"},
        {R"({"detection": {"fftSize": 1024.9}})",
         "detection.fftSize takes a whole number, not a fraction: 1024.9"},
        {R"({"detection": {"fftSize": true}})", "detection.fftSize takes a whole number: true"},
        {R"({"detection": {"fftSize": 4294967296}})", "out of range for a 32-bit integer"},
        {R"({"version": -2147483649})", "out of range for a 32-bit integer"},
        {R"({"version": 1e10})", "out of range for a 32-bit integer"},
        {R"({"detection": {"sensitivity": true}})", "detection.sensitivity takes a number: true"},
        {R"({"detection": {"sensitivity": "0.5"}})", "takes a number"},
        {R"({"detection": {"sensitivity": 1e-50}})", "underflows"},
        {R"({"detection": {"sensitivity": 1e300}})", "out of range for single precision"},
        {R"({"steamvr": {"dashboardClickEnabled": 1}})", "takes true or false: 1"},
        {R"({"training": {"dataFile": null}})", "takes text: null"},
        {R"({"shownTrayNotification": "yes"})", "takes true or false"},
        {R"([1, 2])", "the document is not a JSON object"},
        {"", "not a JSON document"},
        {"{\"training\": {\"dataFile\": \"caf\xe9\"}}", "not a JSON document"},
        {std::string(100000, '[') + std::string(100000, ']'), "nested deeper than 64 levels"},
        {"{\"version\": " + std::string(70, '[') + std::string(70, ']') + "}", "nested deeper"},
        {"{\"training\": {\"dataFile\": \"" + std::string(2 << 20, 'a') + "\"}}",
         "is larger than 1 MiB"},
        // A key of a megabyte is refused at once, and named by its start only.
        {"{\"" + std::string((1 << 20) - 10, 'k') + "\": 1}", "kkk\"... (1048566 bytes)"},
    };
    for (const Case& c : cases) {
        // Cut to 60 bytes, because some documents are over a megabyte long.
        SCOPED_TRACE(c.document.substr(0, 60));
        const Outcome r = put(c.document);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, c.err)) << r.err.substr(0, 300);
        // Whatever the document's size, the message stays short: a refused key or value must not
        // be echoed in full.
        EXPECT_LT(r.err.size(), 400u);
    }
    // A directory in place of a file is a usage error too, not an empty document.
    EXPECT_EQ(run({"settings", "put", std::filesystem::temp_directory_path().string()}).status, 2);
    EXPECT_TRUE(emulator->requests().empty());

    // A whole number written as a float is a whole number; every key keeps its value.
    ASSERT_EQ(put(R"({"version": 1, "detection": {"fftSize": 4096.0, "sensitivity": 0.25},
                      "steamvr": {"customActionBinding": "/x"}})")
                  .status,
              0);
    // The service is asked directly, so these lines prove what was stored and not just what the
    // command printed. 0.25 has an exact binary form, so the comparison does not depend on
    // rounding.
    EXPECT_EQ(driver->getSettings()->detection.fftSize, 4096);
    EXPECT_EQ(driver->getSettings()->detection.sensitivity, 0.25f);
    EXPECT_EQ(driver->getSettings()->steamvr.customActionBinding, "/x");
    std::filesystem::remove(file);
}

TEST_F(QuillonctlTest, ServiceFailuresExitOneWithTheClientsText) {
    struct Case {
        std::vector<std::string> args;
        const char* request;  // the fault's, or "" for none
        int faultStatus;
        std::vector<std::string> err;
    };
    // An empty request means that no fault is set and the emulator refuses by its own rules: 1000
    // is not a power of two, and there is no training to finalize. In the other cases the fault
    // supplies the status.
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
        // Tests the first character, so "" sets no fault.
        if (*c.request) {
            emulator->setFault(c.request, driver_emulator::Fault::withStatus(c.faultStatus));
        }
        const Outcome r = run(c.args);
        // Cleared before the checks, so that the next case meets a service that works.
        emulator->clearFaults();
        EXPECT_EQ(r.status, 1);
        for (const std::string& line : c.err) {
            EXPECT_TRUE(contains(r.err, line)) << r.err;
        }
    }
    // This fault stays in place for both runs below: first -q, which leaves only the status, then
    // --json, whose message comes without the "quillonctl: " prefix.
    emulator->setFault("GET /state", driver_emulator::Fault::withStatus(503));
    const Outcome quiet = run({"-q", "state"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "");
    const Outcome asJson = run({"--json", "state"});
    EXPECT_EQ(json::parse(asJson.out), json({{"error", "GET /state failed"}}));
}

TEST_F(QuillonctlTest, AnUnreachableServiceOrRuntimeExitsThree) {
    // Two ports, so that the range in the message has two different ends and the text really
    // speaks for all the ports that were tried.
    PortBlock closed(2);
    const std::string range =
        std::to_string(closed.firstPort()) + "-" + std::to_string(closed.lastPort());
    for (const char* command : {"probe", "state", "trigger", "train"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{"quillonctl", "--ports", range, command};
        // "train" alone is a usage error and would exit with 2 before looking for the service; it
        // needs its own subcommand to get as far as the probe.
        if (std::string(command) == "train") {
            args.push_back("start");
        }
        const Outcome r = runRaw(args);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err,
                  "quillonctl: Driver not listening on any port (ECONNREFUSED on all ports)\n"
                  "  tried host 127.0.0.1, ports " +
                      range + "\n");
        // Index 1 is the place right after the program's name. The -q added below goes in front of
        // this --json, so the last run has both.
        args.insert(args.begin() + 1, "--json");
        const Outcome asJson = runRaw(args);
        EXPECT_EQ(asJson.status, 3);
        EXPECT_EQ(json::parse(asJson.out)["ports"], range);
        args.insert(args.begin() + 1, "-q");
        const Outcome quiet = runRaw(args);
        EXPECT_EQ(quiet.status, 3);
        EXPECT_EQ(quiet.err, "");
    }
    // A host that does not resolve is not a service that refuses.
    for (const char* host : {"nonexistent.invalid", "", "caf\xe9.invalid"}) {
        // The .invalid domain is reserved and never resolves, so the lookup fails without
        // depending on the network the test runs in.
        const Outcome r = runRaw({"quillonctl", "--host", host, "--ports", range, "state"});
        EXPECT_EQ(r.status, 3);
        // The message shows the raw byte 0xe9 as the four characters \xe9. For the empty host,
        // host[0] is the terminating zero, so the comparison is valid there as well.
        const std::string shown = host[0] == 'c' ? "caf\\xe9.invalid" : host;
        EXPECT_EQ(r.err, "quillonctl: cannot resolve host " + shown + "\n");
        const Outcome asJson =
            runRaw({"quillonctl", "--json", "--host", host, "--ports", range, "state"});
        EXPECT_TRUE(contains(json::parse(asJson.out)["error"], "cannot resolve host"));
    }

    // The stand-in runtime is not installed.
    const Outcome vr = runRaw({"quillonctl", "vr", "status"});
    EXPECT_EQ(vr.status, 3);
    // vr status still prints its table when the runtime is missing and puts the reason in it; vr
    // events has nothing to list and reports the same reason on the standard error.
    EXPECT_TRUE(contains(vr.out, "last error   OpenVR runtime is not installed\n")) << vr.out;
    EXPECT_TRUE(contains(vr.out, "initialized  no\n")) << vr.out;
    const Outcome events = runRaw({"quillonctl", "vr", "events", "--duration", "1"});
    EXPECT_EQ(events.status, 3);
    EXPECT_EQ(events.err, "quillonctl: OpenVR runtime is not installed\n");
}

// A stream whose writes fail after `room` bytes, as a full disk or a reader that has gone.
class FailingBuffer : public std::streambuf {
public:
    explicit FailingBuffer(std::size_t room) : room(room) {}

protected:
    // The buffer never sets up a put area, so the stream calls this for each character and `room`
    // counts single bytes. Returning eof sets the stream's badbit, which is how the writer learns
    // of the failure; the bytes themselves are dropped.
    int_type overflow(int_type c) override {
        if (room == 0) {
            return traits_type::eof();
        }
        --room;
        return c;
    }

private:
    std::size_t room;
};

TEST_F(QuillonctlTest, OutputThatCannotBeWrittenIsAFailure) {
    const std::vector<std::vector<std::string>> cases = {
        {"--json", "settings", "get"},
        {"state"},
        {"level", "--watch"},  // no duration: only the failed write ends it
        {"--json", "level", "--watch"},
        {"state", "--watch"},
        {"completion", "bash"},
        {"--help"},
        {"--version"},
        {"--json", "bogus"},  // a usage error's JSON is output too
    };
    // Each line runs twice: with no room at all, and with room for a beginning. The second size is
    // 10 bytes when the line starts with an option, because the output of --version is hardly
    // longer, and 100 for the others.
    for (const auto& args : cases) {
        // Nothing written, and a failure after the first lines.
        for (const std::size_t room :
             {std::size_t{0}, std::size_t{args[0].rfind("--", 0) == 0 ? 10u : 100u}}) {
            SCOPED_TRACE(args.back() + " " + std::to_string(room));
            FailingBuffer buffer(room);
            std::ostream out(&buffer);
            std::ostringstream err;
            std::vector<std::string> line{"quillonctl", "--ports", ports()};
            line.insert(line.end(), args.begin(), args.end());
            // Always 1, also for the usage error that would otherwise give 2: a reader that got no
            // complete output has to be told so first.
            EXPECT_EQ(runQuillonctl(line, {out, err, false, false, {}}), 1);
            EXPECT_TRUE(contains(err.str(), "quillonctl: cannot write the standard output"))
                << err.str();
        }
    }
    FailingBuffer buffer(0);
    std::ostream out(&buffer);
    std::ostringstream err;
    // With -q the exit status is the only sign of the failed write, so it must stay 1 while the
    // standard error stays empty.
    EXPECT_EQ(runQuillonctl({"quillonctl", "-q", "--ports", ports(), "state"},
                            {out, err, false, false, {}}),
              1);
    EXPECT_EQ(err.str(), "");
}

TEST_F(QuillonctlTest, WatchesPrintTimedFramesAndExitWithTheLastReadsStatus) {
    using Lines = std::vector<json>;
    // One document per line: a frame spread over several lines, or a line of plain text among
    // them, makes json::parse throw and the test fail.
    const auto frames = [](const std::string& out) {
        Lines lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(json::parse(line));
        }
        return lines;
    };
    // Checks the shape of a time such as 2024-03-01T12:00:00.000Z: 24 characters, with T at index
    // 10, the point at 19 and Z at the end. A missing time gives "", whose size already fails, so
    // the indexing is not reached.
    const auto isoTime = [](const json& frame) {
        const std::string time = frame.value("time", "");
        return time.size() == 24 && time[10] == 'T' && time[19] == '.' && time.back() == 'Z';
    };

    // Healthy: every frame has its time; the state view prints only changes (one here).
    for (const char* view : {"level", "state", "health"}) {
        SCOPED_TRACE(view);
        // The duration is real time, not the emulator's clock, so each view costs half a second
        // here.
        const Outcome r = run({"--json", view, "--watch", "--duration", "0.5"});
        EXPECT_EQ(r.status, 0) << r.err;
        const Lines lines = frames(r.out);
        // An ASSERT, since the loop below would pass without checking anything if there were no
        // frames.
        ASSERT_FALSE(lines.empty());
        for (const json& frame : lines) {
            EXPECT_TRUE(isoTime(frame)) << frame;
            EXPECT_FALSE(frame.contains("error")) << frame;
        }
        if (std::string(view) != "level") {
            EXPECT_EQ(lines.size(), 1u) << r.out;
        }
    }

    // Every read fails: error frames, exit 1, the failure on the standard error.
    emulator->setFault("GET /telemetry/level", driver_emulator::Fault::withStatus(503));
    emulator->setFault("GET /state", driver_emulator::Fault::withStatus(503));
    for (const char* view : {"level", "state"}) {
        SCOPED_TRACE(view);
        const Outcome r = run({"--json", view, "--watch", "--duration", "0.5"});
        EXPECT_EQ(r.status, 1);
        const Lines lines = frames(r.out);
        ASSERT_FALSE(lines.empty());
        for (const json& frame : lines) {
            EXPECT_TRUE(isoTime(frame)) << frame;
            EXPECT_TRUE(contains(frame.value("error", ""), " failed")) << frame;
        }
        EXPECT_TRUE(contains(r.err, "quillonctl: GET /")) << r.err;
        // -q silences the failure during a watch as well; the frames on the standard output are
        // not looked at here.
        EXPECT_EQ(run({"-q", view, "--watch", "--duration", "0.3"}).err, "");
    }
    emulator->clearFaults();

    // The service goes away during the view: its last reads cannot find it.
    const Outcome plain = [&] {
        // Cleared before the stopper looks, or the earlier views' requests would stop the
        // service before this view reads anything.
        emulator->clearRequests();
        // The loop waits for three requests, so that the view has found the service and read it
        // before it goes away. It gives up after 3000 rounds of 5 ms, at least 15 seconds, so that
        // a view that sends nothing cannot hang the test.
        std::thread stopper([&] {
            for (int i = 0; i < 3000 && emulator->requests().size() < 3; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            emulator->stop();
        });
        const Outcome r = run({"level", "--watch", "--duration", "1.5"});
        // Joined before the lambda returns: destroying a thread that is still joinable ends the
        // process, and the thread uses the emulator.
        stopper.join();
        return r;
    }();
    // The good readings at the start do not count; the status is that of the last read, which no
    // longer found the service.
    EXPECT_EQ(plain.status, 3);
    EXPECT_TRUE(contains(plain.err, "\n  tried host 127.0.0.1, ports " + ports() + "\n"))
        << plain.err;
    // Both kinds of line have to appear: levels from before the stop, and then the lines that say
    // why there is none.
    EXPECT_TRUE(contains(plain.out, " dBFS")) << plain.out;
    EXPECT_TRUE(contains(plain.out, "no level: ")) << plain.out;
}

TEST_F(QuillonctlTest, ConveniencesOfACommandLineTool) {
    // One setting, as text or as JSON.
    EXPECT_EQ(run({"settings", "get", "detection.sensitivity"}).out, "0.7\n");
    EXPECT_EQ(run({"settings", "get", "training.dataFile"}).out, "training_data.bin\n");
    EXPECT_EQ(run({"--json", "settings", "get", "training.dataFile"}).out,
              "\"training_data.bin\"\n");
    // A section's name selects all its keys: a JSON object of short names with --json, and a table
    // of full key names without it.
    EXPECT_EQ(json::parse(run({"--json", "settings", "get", "audio"}).out),
              json({{"bufferSizeMs", 10}}));
    EXPECT_EQ(run({"settings", "get", "audio"}).out, "audio.bufferSizeMs  10\n");

    // The version CMake sets, on the standard output.
    const Outcome version = runRaw({"quillonctl", "--version"});
    EXPECT_EQ(version.status, 0);
    // "quillonctl " is 11 characters and the line end is one more, so a size above 12 means that
    // at least one character of a version follows the name.
    EXPECT_TRUE(version.out.rfind("quillonctl ", 0) == 0 && version.out.size() > 12) << version.out;

    // Environment defaults, below the command line.
    const std::string port = std::to_string(emulator->port());
    setEnvironment("QUILLON_PORTS", port);
    setEnvironment("QUILLON_HOST", "localhost");
    const Outcome fromEnvironment = runRaw({"quillonctl", "probe"});
    EXPECT_EQ(fromEnvironment.status, 0) << fromEnvironment.err;
    // The host is shown as it was given, "localhost", and not as the address it resolves to.
    EXPECT_TRUE(contains(fromEnvironment.out, "host  localhost\nport  " + port))
        << fromEnvironment.out;
    setEnvironment("QUILLON_PORTS", "1-2");
    // The range 1-2 in the environment would not reach the emulator, so success proves that the
    // option on the command line replaced it.
    EXPECT_EQ(runRaw({"quillonctl", "--ports", port, "probe"}).status, 0);
    const Outcome help = runRaw({"quillonctl", "--help"});
    // Unset before the rest of the test runs, and in any case before the fixture's next test could
    // pick up the range.
    setEnvironment("QUILLON_PORTS", "");
    setEnvironment("QUILLON_HOST", "");
    EXPECT_TRUE(contains(help.out, "QUILLON_HOST") && contains(help.out, "QUILLON_PORTS"));

    // The help and both completion scripts name every command.
    const Outcome bash = runRaw({"quillonctl", "completion", "bash"});
    const Outcome zsh = runRaw({"quillonctl", "completion", "zsh"});
    EXPECT_EQ(bash.status, 0);
    EXPECT_EQ(zsh.status, 0);
    EXPECT_TRUE(contains(zsh.out, "#compdef quillonctl"));
    for (const char* command :
         {"probe", "status", "health", "state", "devices", "level", "settings get", "settings set",
          "settings put", "train start", "train progress", "train finalize", "train cancel",
          "train recompute", "clear-error", "trigger", "vr status", "vr events", "completion"}) {
        SCOPED_TRACE(command);
        // The command must stand at the start of a line, indented by two spaces and followed by a
        // space or the line end. Without that, "train" or "stat" inside another word or
        // description would do.
        EXPECT_TRUE(contains(help.out, std::string("\n  ") + command + " ") ||
                    contains(help.out, std::string("\n  ") + command + "\n"));
        std::string word = command;
        const std::size_t space = word.find(' ');
        // The scripts hold each command as a parent and a word joined by a colon: "settings get"
        // is looked for as 'settings:get', and "probe", which has no parent, as ':probe'.
        const std::string pattern = space == std::string::npos
                                        ? "':" + word + "'"
                                        : "'" + word.replace(space, 1, ":") + "'";
        EXPECT_TRUE(contains(bash.out, pattern)) << pattern;
        EXPECT_TRUE(contains(zsh.out, pattern)) << pattern;
    }
}

// Every command fed with values no one should type: invalid UTF-8, NaN, huge and empty. Each
// ends with one of the documented statuses, never with an exception.
TEST_F(QuillonctlTest, NoInputEndsTheProgramWithAnException) {
    // Each value is meant for a different weak spot: text that is not UTF-8, numbers that parse
    // but are not finite or overflow a double, nothing at all, a terminal escape, and printf
    // conversions.
    const std::vector<std::string> values = {"caf\xe9", "nan", std::string(400, '9'), "", "-1e999",
                                             "\x1b[2J", "%s%n"};
    const std::vector<std::string> options = {"--host",        "--ports",     "--duration",
                                              "--sensitivity", "--threshold", "--watch"};
    std::vector<std::vector<std::string>> commands;
    // The commands are taken from the program's own help, so a command added there is covered here
    // without a change to this test.
    std::istringstream help(runRaw({"quillonctl", "--help"}).out);
    bool listed = false;
    // Descriptions are indented by six spaces and commands by two. The deeper indent has to be
    // tested first, because a line with six spaces also starts with two. Any other line, such as a
    // blank one or the next heading, ends the list.
    for (std::string line; std::getline(help, line);) {
        if (line == "Commands:") {
            listed = true;
        } else if (listed && line.rfind("      ", 0) == 0) {
            continue;  // a description
        } else if (listed && line.rfind("  ", 0) == 0) {
            // The path is the lowercase words before the options and arguments.
            std::istringstream words(line);
            std::vector<std::string> path;
            // An entry such as "settings set KEY=VALUE" gives the path settings, set: the first
            // word that does not begin with a lowercase letter stops the loop.
            for (std::string word; words >> word && word[0] >= 'a' && word[0] <= 'z';) {
                path.push_back(word);
            }
            commands.push_back(path);
        } else {
            listed = false;
        }
    }
    // Guards the loops below: if the help's layout changed and nothing were recognised, they would
    // run zero times and the test would pass.
    ASSERT_GE(commands.size(), 19u);
    for (const auto& command : commands) {
        for (const std::string& value : values) {
            // Nine lines for each command and value: the value as an argument, the value after
            // each of the six options, and two settings that take it as a number and as text. Many
            // are usage errors, which is fine, as only the way they end is checked.
            std::vector<std::vector<std::string>> lines = {command};
            lines.back().push_back(value);
            for (const std::string& option : options) {
                lines.push_back(command);
                lines.back().push_back(option);
                lines.back().push_back(value);
            }
            lines.push_back({"settings", "set", "detection.sensitivity=" + value});
            lines.push_back({"settings", "set", "steamvr.customActionBinding=" + value});
            for (const auto& args : lines) {
                std::string shown;
                for (const auto& a : args) {
                    shown += a + " ";
                }
                SCOPED_TRACE(shown);
                // Value-initialised, so that the status is defined even if run() throws and the
                // assignment does not happen.
                Outcome r{};
                EXPECT_NO_THROW(r = run(args));
                EXPECT_GE(r.status, 0);
                EXPECT_LE(r.status, 3);
            }
        }
    }
}

// The service's texts reach a terminal as text: no escape sequence in them can clear the screen,
// retitle the window or forge a line. JSON carries them as they were.
TEST_F(QuillonctlTest, TextFromTheServiceIsShownSafely) {
    const std::string hostile = R"(\u001b[2J\u001b]0;X\u0007listen\rFAKE\u009b31m)";
    // The trigger time is noon UTC, and the check below leaves out the last digit of the day: a
    // time zone far enough east already has the 16th.
    emulator->setFault("GET /state", driver_emulator::Fault::withBody(
                                         R"({"driver_loaded":true,"steamvr_running":true,)"
                                         R"("detection_state":")" +
                                         hostile +
                                         R"(","last_trigger_at":"2300-06-15T12:00:00Z",)"
                                         R"("last_error":null,"audio_device_id":"m\u0000x",)"
                                         R"("audio_device_state":"active"})"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"state"}, {"state", "--watch", "--duration", "0.3"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
        // Each control character appears as \x and two hex digits for every byte of it, so U+009B
        // takes two of them. The printable text around it stays as it was.
        EXPECT_TRUE(contains(r.out, "\\x1b[2J\\x1b]0;X\\x07listen\\x0dFAKE\\xc2\\x9b31m")) << r.out;
        EXPECT_TRUE(contains(r.out, "m\\x00x")) << r.out;
        // A date past 2262 is that date, not one wrapped around a 64-bit count of nanoseconds.
        EXPECT_TRUE(contains(r.out, "2300-06-1")) << r.out;
    }
    // One value, printed as text, is text from the service too.
    ASSERT_EQ(
        run({"settings", "set", "steamvr.customActionBinding=\x1b]0;X\x07\xe2\x80\xae"}).status, 0);
    // The bytes e2 80 ae are U+202E, which reverses the direction of the text after it. It is not
    // a control character by its code, yet it can disguise what a line says, so it is escaped too.
    EXPECT_EQ(run({"settings", "get", "steamvr.customActionBinding"}).out,
              "\\x1b]0;X\\x07\\xe2\\x80\\xae\n");

    const json asJson = json::parse(run({"--json", "state"}).out);
    // The literal is split after \x9b because a hex escape takes in every hex digit that follows;
    // written in one piece, the 3 and the 1 would become part of it.
    EXPECT_EQ(asJson["detection_state"],
              "\x1b[2J\x1b]0;X\x07listen\rFAKE\xc2\x9b"
              "31m");

    // A failed read's text on the meter's terminal starts a line of its own.
    emulator->setFault("GET /telemetry/level", driver_emulator::Fault::withStatus(503));
    std::ostringstream both;
    // One stream serves as both outputs, as on a real terminal, so that the order of the meter's
    // text and the error message can be checked.
    const int status =
        runQuillonctl({"quillonctl", "--ports", ports(), "level", "--watch", "--duration", "0.3"},
                      {both, both, true, false, [] { return 80; }});
    EXPECT_EQ(status, 1);
    // The meter's line is ended first, then ESC [?25h makes the cursor visible again, and only
    // then comes the message. In another order the error would be appended to the meter's line.
    EXPECT_TRUE(contains(both.str(), "failed\n\x1b[?25hquillonctl: GET /telemetry/level failed\n"))
        << both.str();
}

// --json on a terminal: whole lines of JSON, nothing redrawn or cut.
TEST_F(QuillonctlTest, JsonFramesOnATerminalAreWholeLines) {
    auto twice = driver_emulator::Fault::withStatus(503);
    // The fault answers two reads and then no longer applies, so the view shows failures first and
    // levels after them, and ends with status 0 because its last read succeeded.
    twice.times = 2;
    emulator->setFault("GET /telemetry/level", twice);
    std::ostringstream out;
    std::ostringstream err;
    // Thirty columns are fewer than a frame needs: its time field alone takes at least 33
    // characters. If JSON were cut to the width like the meter's line, the parse below would fail.
    EXPECT_EQ(runQuillonctl({"quillonctl", "--ports", ports(), "--json", "level", "--watch",
                             "--duration", "1"},
                            {out, err, true, true, [] { return 30; }}),
              0);
    std::istringstream lines(out.str());
    int frames = 0;
    for (std::string line; std::getline(lines, line); ++frames) {
        EXPECT_NO_THROW(json::parse(line)) << line;
    }
    // The two failed reads and at least one good one.
    EXPECT_GE(frames, 3);
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
}

}  // namespace
}  // namespace quillon::test
