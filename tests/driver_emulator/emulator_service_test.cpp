// The emulator as an HTTP service: its answers to what the client never sends, the control
// interface, persistence, the fault syntax and concurrent use.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_emulator/request_validation.h"
#include "driver_emulator/settings_file.h"
#include "tests/driver_emulator/emulator_test_support.h"

#ifndef _WIN32
#include <csignal>

#include <sys/resource.h>
#endif

namespace quillon::test {
namespace {

using namespace std::chrono_literals;
using driver_emulator::DriverEmulator;
using driver_emulator::EmulatorOptions;
using nlohmann::json;

// A folder of its own for one test, removed afterwards.
class TemporaryFolder {
public:
    TemporaryFolder() {
        path = std::filesystem::temp_directory_path() /
               ("quillon-emulator-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TemporaryFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class EmulatorServiceTest : public EmulatorTest {
protected:
    httplib::Client http() {
        httplib::Client client("127.0.0.1", emulator->port());
        client.set_read_timeout(5, 0);
        return client;
    }
};

TEST_F(EmulatorServiceTest, RequestsOutsideTheInterfaceGetJsonErrors) {
    auto client = http();
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        int status;
        const char* key;    // of the JSON body
        const char* value;  // at that key
        const char* allow;  // the Allow header, for 405
    };
    const Case cases[] = {
        {"GET", "/nope", "", 404, "error", "not_found", ""},
        {"DELETE", "/state", "", 405, "error", "method_not_allowed", "GET"},
        {"POST", "/settings", "{}", 405, "error", "method_not_allowed", "GET, PUT"},
        {"PUT", "/settings", std::string(1024 * 1024 + 1, ' '), 413, "error", "payload_too_large",
         ""},
        {"PUT", "/settings", "{not json", 400, "field", "", ""},
        {"GET", "/caf%E9", "", 404, "error", "not_found", ""},
        {"PUT", "/settings", "[1]", 400, "field", "", ""},
        {"PUT", "/settings", R"({"audio":{"bufferSizeMs":"10"}})", 400, "field",
         "audio.bufferSizeMs", ""},
        {"PUT", "/settings", R"({"detection":{"fftSize":2048.5}})", 400, "field",
         "detection.fftSize", ""},
        {"PUT", "/settings", R"({"extra":1})", 400, "field", "extra", ""},
        {"PUT", "/settings", R"({"steamvr":[]})", 400, "field", "steamvr", ""},
        {"POST", "/training/finalize", R"({"sensitivity":0.5})", 400, "field", "confirm", ""},
        {"POST", "/training/recompute", R"({"sensitivity":"high"})", 400, "field", "sensitivity",
         ""},
        {"GET", "/_emulator/requests", "", 404, "error", "not_found", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 40));
        const std::string method = c.method;
        const auto result = method == "GET"      ? client.Get(c.path)
                            : method == "DELETE" ? client.Delete(c.path)
                            : method == "POST"   ? client.Post(c.path, c.body, "application/json")
                                                 : client.Put(c.path, c.body, "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->get_header_value("Allow"), c.allow);
        const json body = json::parse(result->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << result->body;
        EXPECT_EQ(body.value(c.key, std::string("absent")), c.value);
        EXPECT_TRUE(body.value("reason", std::string()).size() > 0) << result->body;
    }
    // Still answering.
    EXPECT_TRUE(driver->getState());
}

TEST_F(EmulatorServiceTest, ControlInterfaceSetsFaultsReadsTheLogAndResets) {
    EmulatorOptions options;
    options.control = true;
    emulator.reset();
    startEmulator(options);
    auto client = http();

    steamvr::Settings settings;
    settings.detection.cooldownMs = 450;
    ASSERT_EQ(driver->putSettings(settings).status, steamvr::PutSettingsStatus::Ok);
    auto log = json::parse(client.Get("/_emulator/requests")->body);
    EXPECT_EQ(log["dropped"], 0);
    ASSERT_EQ(log["requests"].size(),
              2u);  // the probe, then the PUT; control requests are not kept
    const json& put = log["requests"][1];
    EXPECT_EQ(put["method"], "PUT");
    EXPECT_EQ(put["path"], "/settings");
    EXPECT_EQ(put["status"], 200);
    EXPECT_EQ(put["content_type"], "application/json");
    EXPECT_EQ(put["body_bytes"], put["body"].get<std::string>().size());
    EXPECT_EQ(json::parse(put["body"].get<std::string>())["detection"]["cooldownMs"], 450);
    EXPECT_EQ(emulator->requests().size(), 2u);
    EXPECT_EQ(json::parse(client.Get("/_emulator/")->body).count("POST /_emulator/faults"), 1u);

    // Faults come and go one by one; a counted one goes by itself.
    for (const char* fault : {"GET /state=503,times:1", "GET /devices=hang,rate:0.5"}) {
        const auto set =
            client.Post("/_emulator/faults", json{{"fault", fault}}.dump(), "application/json");
        ASSERT_TRUE(set);
        EXPECT_EQ(set->status, 200) << set->body;
    }
    EXPECT_EQ(json::parse(client.Get("/_emulator/faults")->body),
              json({{"GET /state", "503,times:1"}, {"GET /devices", "hang,rate:0.5"}}));
    EXPECT_FALSE(driver->getState());
    EXPECT_TRUE(driver->getState());
    // A removal that names no fault exactly removes nothing.
    for (const char* query : {"?request=GET%20/devices%ZZ", "?requests=GET%20/devices",
                              "?request=GET%20/devices&x=1"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(client.Delete((std::string("/_emulator/faults") + query).c_str())->status, 400);
    }
    EXPECT_EQ(json::parse(client.Get("/_emulator/faults")->body).size(), 1u);
    EXPECT_EQ(client.Delete("/_emulator/faults?request=GET%20%2Fdevices")->status, 200);
    EXPECT_EQ(client.Delete("/_emulator/faults?request=GET+/devices")->status, 404);
    EXPECT_EQ(json::parse(client.Get("/_emulator/faults")->body), json::object());
    const auto refused =
        client.Post("/_emulator/faults", R"({"fault":"GET /nowhere=503"})", "application/json");
    EXPECT_EQ(refused->status, 400);
    const auto wrongMethod = client.Put("/_emulator/faults", "{}", "application/json");
    EXPECT_EQ(wrongMethod->status, 405);
    EXPECT_EQ(wrongMethod->get_header_value("Allow"), "GET, POST, DELETE");

    ASSERT_EQ(client.Post("/_emulator/reset", "", "application/json")->status, 200);
    EXPECT_TRUE(driver->getState());
    EXPECT_EQ(driver->getSettings(), steamvr::Settings{});
    EXPECT_EQ(json::parse(client.Get("/_emulator/requests")->body)["requests"].size(), 2u);
}

TEST_F(EmulatorServiceTest, SettingsPersistAcrossRestartsAndACorruptFileIsRefused) {
    TemporaryFolder folder;
    const auto file = folder.path / "settings.json";
    EmulatorOptions options;
    options.settingsFile = file.string();
    emulator.reset();
    startEmulator(options);
    EXPECT_FALSE(std::filesystem::exists(file));  // defaults until the first change

    steamvr::Settings settings;
    settings.detection.fftSize = 4096;
    settings.training.dataFile = "../../elsewhere.bin";  // data, never a path to write
    ASSERT_EQ(driver->putSettings(settings).status, steamvr::PutSettingsStatus::Ok);
    emulator.reset();
    EXPECT_FALSE(std::filesystem::exists(folder.path / "../../elsewhere.bin"));
    // Nothing but the file is left in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path),
                            std::filesystem::directory_iterator()),
              1);

    startEmulator(options);
    EXPECT_EQ(driver->getSettings(), settings);
    emulator.reset();

    for (const char* corrupt : {"{\"version\":", "[]", R"({"detection":{"fftSize":3}})"}) {
        SCOPED_TRACE(corrupt);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << corrupt;
        auto started = DriverEmulator::start(options);
        EXPECT_FALSE(started.emulator);
        EXPECT_EQ(started.error.rfind("settings file " + file.string() + ": ", 0), 0u)
            << started.error;
        EXPECT_EQ(readText(file), corrupt);  // never replaced by the defaults
    }
}

#ifndef _WIN32
// Links need privileges on Windows; the rules are the same there.
TEST_F(EmulatorServiceTest, SettingsSavesNeverFollowAPlantedLinkAndKeepALinkedPath) {
    TemporaryFolder folder;
    const auto victim = folder.path / "victim.txt";
    std::ofstream(victim) << "precious";
    const auto real = folder.path / "real-settings.json";
    const auto file = folder.path / "settings.json";
    std::filesystem::create_symlink(real, file);
    // Where a writer with a fixed temporary name would write.
    std::filesystem::create_symlink(victim, file.string() + ".tmp");
    std::filesystem::create_symlink(victim, real.string() + ".tmp");

    EmulatorOptions options;
    options.settingsFile = file.string();
    options.control = true;
    emulator.reset();
    startEmulator(options);
    steamvr::Settings settings;
    settings.detection.cooldownMs = 777;
    ASSERT_EQ(driver->putSettings(settings).status, steamvr::PutSettingsStatus::Ok);
    EXPECT_EQ(readText(victim), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_NE(readText(real).find("\"cooldownMs\": 777"), std::string::npos);
}
#endif

TEST_F(EmulatorServiceTest, TwoEmulatorsSavingOneFileNeverShowAReaderAMixedDocument) {
    TemporaryFolder folder;
    const auto file = folder.path / "settings.json";
    EmulatorOptions options;
    options.settingsFile = file.string();
    options.firstPort = options.lastPort = 0;
    auto other = DriverEmulator::start(options);
    ASSERT_TRUE(other.emulator) << other.error;
    emulator.reset();
    startEmulator(options);
    auto otherDriver =
        steamvr::createDriverApi("127.0.0.1", other.emulator->port(), other.emulator->port());

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> broken{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::ifstream in(file, std::ios::binary);
            if (!in.is_open()) {
                continue;  // not written yet
            }
            std::ostringstream text;
            text << in.rdbuf();
            reads.fetch_add(1);
            broken += driver_emulator::validateSettingsDocument(text.str()).document ? 0 : 1;
            in.close();
            std::this_thread::yield();
        }
    });
    // Both save at once, each with documents of its own length.
    std::atomic<int> saved{0};
    const auto save = [&saved](steamvr::IDriverApi& writer, std::size_t length) {
        for (int i = 0; i < 30; ++i) {
            steamvr::Settings settings;
            settings.detection.cooldownMs = 1000 + i;
            settings.steamvr.customActionBinding = std::string(length, 'a');
            saved += writer.putSettings(settings).status == steamvr::PutSettingsStatus::Ok;
        }
    };
    std::thread first(save, std::ref(*driver), 10);
    std::thread second(save, std::ref(*otherDriver), 250);
    first.join();
    second.join();
    done.store(true);
    EXPECT_EQ(saved.load(), 60);
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(EmulatorServiceTest, SavesThatFailSaySoAndLeaveNothingBehind) {
    TemporaryFolder folder;
    const auto sub = folder.path / "sub";
    std::filesystem::create_directories(sub);
    EmulatorOptions options;
    options.settingsFile = (sub / "settings.json").string();
    options.control = true;
    emulator.reset();
    startEmulator(options);
    std::filesystem::remove_all(sub);
    steamvr::Settings changed;
    changed.detection.sensitivity = 0.2f;
    EXPECT_EQ(driver->putSettings(changed).status, steamvr::PutSettingsStatus::Failed);
    const auto reset = http().Post("/_emulator/reset", "", "application/json");
    EXPECT_EQ(reset->status, 500);
    EXPECT_NE(reset->body.find("settings_not_saved"), std::string::npos);
    EXPECT_NE(emulator->reset(), "");

#ifndef _WIN32
    // A write that fails half way (the file size limit stands in for a full disk) leaves no
    // temporary file, and a save keeps the file's permissions.
    std::filesystem::create_directories(sub);
    const auto file = sub / "settings.json";
    const nlohmann::json document = driver_emulator::defaultSettingsDocument();
    ASSERT_EQ(driver_emulator::writeSettingsFileAtomically(file.string(), document), "");
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &small);
    const std::string error = driver_emulator::writeSettingsFileAtomically(file.string(), document);
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, previousHandler);
    EXPECT_NE(error, "");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub),
                            std::filesystem::directory_iterator()),
              1);
    ASSERT_EQ(driver_emulator::writeSettingsFileAtomically(file.string(), document), "");
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST_F(EmulatorServiceTest, ResetRestoresTheSettingsItStartedWith) {
    TemporaryFolder folder;
    const auto file = folder.path / "settings.json";
    std::ofstream(file) << R"({"detection":{"sensitivity":0.55}})";
    EmulatorOptions options;
    options.settingsFile = file.string();
    options.control = true;
    emulator.reset();
    startEmulator(options);
    steamvr::Settings changed;
    changed.detection.sensitivity = 0.2f;
    ASSERT_EQ(driver->putSettings(changed).status, steamvr::PutSettingsStatus::Ok);
    ASSERT_EQ(http().Post("/_emulator/reset", "", "application/json")->status, 200);
    EXPECT_FLOAT_EQ(driver->getSettings()->detection.sensitivity, 0.55f);
    EXPECT_EQ(driver_emulator::validateSettingsDocument(readText(file))
                  .document->at("detection")
                  .at("sensitivity"),
              0.55);
}

TEST_F(EmulatorServiceTest, LocalFilesAndBodiesOfAnyDepthOrSizeAreRefusedNotFatal) {
    TemporaryFolder folder;
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const auto write = [&folder](const char* name, const std::string& text) {
        std::ofstream(folder.path / name, std::ios::binary) << text;
        return (folder.path / name).string();
    };
    const std::string deepFile = write("deep.json", deep);
    const std::string hugeFile = write("huge.json", std::string(3u << 20, ' '));
    const std::string emptyFile = write("empty.json", "");
    EmulatorOptions fromEmpty;
    fromEmpty.settingsFile = emptyFile;
    fromEmpty.firstPort = fromEmpty.lastPort = 0;
    EXPECT_EQ(DriverEmulator::start(fromEmpty).error,
              "settings file " + emptyFile + ": the file is not valid JSON");
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 1001; ++i) {
        many.push_back({{"id", std::to_string(i)}, {"name", std::string(900, 'n')}});
    }
    EXPECT_EQ(driver_emulator::readDevicesJson(many.dump()).error, "more than 1000 devices");
    many.erase(1000);
    many[999]["id"] = 7;
    EXPECT_LT(driver_emulator::readDevicesJson(many.dump()).error.size(), 200u);
    for (const std::string& path : {deepFile, hugeFile}) {
        SCOPED_TRACE(path);
        const auto devices = driver_emulator::readDevicesFile(path);
        EXPECT_FALSE(devices.devices);
        EXPECT_EQ(devices.error.find('\n'), std::string::npos);
        EmulatorOptions options;
        options.settingsFile = path;
        options.firstPort = options.lastPort = 0;
        const auto started = DriverEmulator::start(options);
        EXPECT_FALSE(started.emulator);
        EXPECT_EQ(started.error.rfind("settings file " + path + ": ", 0), 0u) << started.error;
    }
    // The same depth as a request body: refused, and the emulator goes on.
    auto client = http();
    for (const char* path : {"/settings", "/training/finalize", "/training/recompute"}) {
        const auto answer = std::string(path) == "/settings"
                                ? client.Put(path, deep, "application/json")
                                : client.Post(path, deep, "application/json");
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 400) << path;
    }
    EXPECT_TRUE(driver->getState());
}

TEST_F(EmulatorServiceTest, TheRequestLogIsBoundedInBytes) {
    auto client = http();
    const std::string body(5000, 'x');
    // A long query string fills the log four times faster than the body alone, which is cut:
    // a thousand-odd requests rather than four thousand (slow under Wine on a busy machine).
    const std::string target = "/settings?" + std::string(12000, 'q');
    const std::size_t perEntry = driver_emulator::kRecordedBodyBytes + 12000;
    const std::size_t requests = driver_emulator::kRequestLogBytes / perEntry + 200;
    for (std::size_t i = 0; i < requests; ++i) {
        ASSERT_TRUE(client.Put(target, body, "application/json"));
    }
    const auto log = emulator->requests();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().body.size(), driver_emulator::kRecordedBodyBytes);
    EXPECT_EQ(log.back().bodyBytes, body.size());
    EXPECT_EQ(log.back().status, 400);
    EXPECT_GT(emulator->droppedRequests(), 0u);
    EXPECT_EQ(log.size() + emulator->droppedRequests(), requests);
    EXPECT_LT(log.size() * driver_emulator::kRecordedBodyBytes, driver_emulator::kRequestLogBytes);
}

TEST(EmulatorStartTest, RefusesOtherHostsWithoutPermissionAndBusyRanges) {
    EmulatorOptions remote;
    remote.host = "0.0.0.0";
    remote.firstPort = remote.lastPort = 0;
    const auto refused = DriverEmulator::start(remote);
    EXPECT_FALSE(refused.emulator);
    EXPECT_NE(refused.error.find("no authentication"), std::string::npos);

    EmulatorOptions first;
    first.firstPort = first.lastPort = 0;
    auto one = DriverEmulator::start(first);
    ASSERT_TRUE(one.emulator) << one.error;
    EmulatorOptions busy;
    busy.firstPort = busy.lastPort = one.emulator->port();
    const auto second = DriverEmulator::start(busy);
    EXPECT_FALSE(second.emulator);
    EXPECT_EQ(second.error, "no free port in " + std::to_string(busy.firstPort) + "-" +
                                std::to_string(busy.lastPort) + " on 127.0.0.1");
}

TEST(FaultSpecTest, ParsesEveryKindAndRefusesTheRest) {
    using driver_emulator::Fault;
    using driver_emulator::parseFaultSpec;
    struct Case {
        const char* text;
        const char* request;
        Fault::Kind kind;
        const char* described;  // as the control interface lists it
    };
    const Case cases[] = {
        {"GET /state=503", "GET /state", Fault::Kind::Status, "503"},
        {"POST /training/finalize=delay:1500ms", "POST /training/finalize", Fault::Kind::Delay,
         "delay:1500ms"},
        {"GET /state=delay:100-300ms", "GET /state", Fault::Kind::Delay, "delay:100-300ms"},
        {"GET /health=drop", "GET /health", Fault::Kind::Drop, "drop"},
        {"GET /settings=body:not json", "GET /settings", Fault::Kind::Body, "body:not json"},
        {"PUT /settings=body:{\"a\":1,rate:0.5}", "PUT /settings", Fault::Kind::Body,
         "body:{\"a\":1,rate:0.5}"},
        {"PUT /settings=body:", "PUT /settings", Fault::Kind::Body, "body:"},
        {"GET /devices=reset", "GET /devices", Fault::Kind::Reset, "reset"},
        {"GET /state=hang", "GET /state", Fault::Kind::Hang, "hang"},
        {"GET /state=truncate:10", "GET /state", Fault::Kind::Truncate, "truncate:10"},
        {"GET /state=dribble:2000ms", "GET /state", Fault::Kind::Dribble, "dribble:2000ms"},
        {"GET /state=503,times:2", "GET /state", Fault::Kind::Status, "503,times:2"},
        {"GET /state=reset,rate:0.1", "GET /state", Fault::Kind::Reset, "reset,rate:0.1"},
        {"GET /state=hang,rate:0.25,times:3", "GET /state", Fault::Kind::Hang,
         "hang,times:3,rate:0.25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parse = parseFaultSpec(c.text);
        ASSERT_TRUE(parse.spec) << parse.error;
        EXPECT_EQ(parse.spec->request, c.request);
        EXPECT_EQ(parse.spec->fault.kind, c.kind);
        EXPECT_EQ(parse.spec->fault.describe(), c.described);
    }
    EXPECT_TRUE(parseFaultSpec("device-lost").spec->deviceLost);
    for (const char* bad : {"GET /state",
                            "GET /state=200",
                            "GET /state=600",
                            "GET /nowhere=503",
                            "PUT /state=503",
                            "GET /state=delay:soon",
                            "GET /state=delay:-1ms",
                            "GET /state=delay:300-100ms",
                            "GET /state=delay:1-700000ms",
                            "/state=503",
                            "",
                            "=drop",
                            "ET /state=503",
                            "GET /state=503,times:0",
                            "GET /state=503,times:1,times:2",
                            "GET /state=503,rate:1.5",
                            "GET /state=503,rate:nan",
                            "GET /state=503,often",
                            "GET /state=truncate:-1",
                            "GET /state=dribble:x",
                            "GET /state=reset,"}) {
        SCOPED_TRACE(bad);
        const auto parse = parseFaultSpec(bad);
        EXPECT_FALSE(parse.spec);
        EXPECT_FALSE(parse.error.empty());
    }
}

TEST(DevicesFileTest, ReadsListsAndRefusesIncoherentOnes) {
    using driver_emulator::readDevicesJson;
    const auto read =
        readDevicesJson(R"({"devices":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})");
    ASSERT_TRUE(read.devices) << read.error;
    ASSERT_EQ(read.devices->size(), 2u);
    EXPECT_TRUE((*read.devices)[0].isDefault);  // the first, when none is
    EXPECT_TRUE(readDevicesJson(R"([{"id":"a","name":"A","isDefault":true}])").devices);
    for (const char* bad :
         {"[]", "{}", "not json", R"([{"id":"","name":"A"}])", R"([{"id":"a"}])",
          R"([{"id":"a","name":"A"},{"id":"a","name":"B"}])",
          R"([{"id":"a","name":"A","isDefault":true},{"id":"b","name":"B","isDefault":true}])",
          R"([{"id":"a","name":"A","isDefault":1}])"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(readDevicesJson(bad).devices);
    }
}

// Many clients at once, while faults, device loss and resets change underneath: every request
// is answered and the model stays coherent. Run under ThreadSanitizer too. The clients wait as
// long as it takes: what is tested is the emulator's coherence, not its speed on a busy machine.
TEST_F(EmulatorServiceTest, ConcurrentClientsAndChangesAreAnsweredCoherently) {
    constexpr int kClients = 4;
    constexpr int kRequestsPerClient = 60;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            auto client = http();
            client.set_connection_timeout(30, 0);
            client.set_read_timeout(30, 0);
            const auto isJson = [](const httplib::Result& r, int status) {
                return r && r->status == status && json::accept(r->body);
            };
            for (int i = 0; i < kRequestsPerClient; ++i) {
                bool ok = false;
                switch ((c + i) % 4) {
                    case 0:
                        ok = isJson(client.Get("/state"), 200);
                        break;
                    case 1:
                        ok = isJson(client.Get("/training/progress"), 200);
                        break;
                    case 2:
                        ok = isJson(client.Put("/settings", "{}", "application/json"), 200);
                        break;
                    default: {
                        // Refused while the device is lost or a training runs; answered anyway.
                        const auto start = client.Post("/training/start", "", "application/json");
                        ok = start && json::accept(start->body) &&
                             isJson(client.Post("/training/cancel", "", "application/json"), 200);
                        break;
                    }
                }
                answered += ok ? 1 : 0;
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        emulator->setDeviceLost(i % 2 == 0);
        emulator->model().setDetectionEnabled(i % 3 != 0);
        clock.advance(250ms);
        if (i % 10 == 9) {
            emulator->reset();
        }
        std::this_thread::sleep_for(2ms);
    }
    for (auto& thread : clients) {
        thread.join();
    }
    EXPECT_EQ(answered.load(), kClients * kRequestsPerClient);
    for (const auto& request : emulator->requests()) {
        EXPECT_NE(request.status, 0) << request.method << ' ' << request.path;
    }
    emulator->setDeviceLost(false);
    EXPECT_TRUE(driver->getState());
}

}  // namespace
}  // namespace quillon::test
