// The emulator as an HTTP service: its answers to what the client never sends, the control
// interface, persistence, the fault syntax and concurrent use.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_emulator/devices_file.h"
#include "driver_emulator/request_validation.h"
#include "driver_emulator/settings_file.h"
#include "tests/support/emulator_fixture.h"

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

// Sends requests with long queries until the log has dropped its oldest entries: it is full.
void fillTheLog(httplib::Client& client, const DriverEmulator& emulator) {
    client.set_keep_alive(true);
    const std::string target = "/health?" + std::string(15000, 'q');
    // About 1100 requests fill it; the bound is a safeguard.
    for (int i = 0; i < 5000 && emulator.droppedRequests() == 0; ++i) {
        ASSERT_TRUE(client.Get(target));
    }
    ASSERT_GT(emulator.droppedRequests(), 0u);
}

// Reads the whole log page by page; the pages' entries, joined, oldest first.
std::vector<json> readTheLog(httplib::Client& client, std::size_t limit, int* pages = nullptr) {
    std::vector<json> entries;
    std::uint64_t since = 0;
    // Bounded: the log holds a few thousand entries at most.
    for (int page = 0; page < 100000; ++page) {
        const auto result = client.Get("/_emulator/requests?since=" + std::to_string(since) +
                                       "&limit=" + std::to_string(limit));
        if (!result || result->status != 200) {
            ADD_FAILURE() << "page after " << since << ": "
                          << (result ? result->body : httplib::to_string(result.error()));
            break;
        }
        const json body = json::parse(result->body);
        for (const json& entry : body["requests"]) {
            entries.push_back(entry);
        }
        if (pages) {
            ++*pages;
        }
        if (!body.value("more", false)) {
            break;
        }
        since = body["next"].get<std::uint64_t>();
    }
    return entries;
}

class EmulatorControlTest : public EmulatorServiceTest {
protected:
    void SetUp() override {
        EmulatorOptions options;
        options.control = true;
        startEmulator(options);
    }
};

// A full log read page by page, by two readers at once, holds no serving thread: GET /state on
// another connection is answered meanwhile, every time within a second (a bound tolerant of a
// loaded machine; the benchmark measures the milliseconds). Two readers, as the server has two
// threads. Several seconds without optimisation (about 40 under ThreadSanitizer on a loaded
// machine): the log is filled with 16 MiB and made into JSON twice.
TEST_F(EmulatorControlTest, ReadingAFullLogHoldsUpNoOtherRequest) {
    auto client = http();
    fillTheLog(client, *emulator);
    std::atomic<int> readersDone{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            auto reader = http();
            reader.set_read_timeout(60, 0);
            reader.set_keep_alive(true);
            // The pages are not parsed: only "more" and "next" are looked for, so that the
            // test's time goes to the emulator's side.
            std::string since = "0";
            // Bounded: a full log is a few dozen pages.
            for (int page = 0; page < 100000; ++page) {
                const auto result = reader.Get("/_emulator/requests?limit=1000&since=" + since);
                if (!result || result->status != 200) {
                    ADD_FAILURE() << "page after " << since;
                    break;
                }
                const std::string& body = result->body;
                const std::size_t next = body.find("\"next\":");
                if (body.find("\"more\":true") == std::string::npos || next == std::string::npos) {
                    break;
                }
                since = body.substr(next + 7,
                                    body.find_first_not_of("0123456789", next + 7) - next - 7);
            }
            ++readersDone;
        });
    }
    double worstMs = 0.0;
    int timed = 0;
    auto state = http();
    // Bounded by the readers' end, and in count as a safeguard.
    for (int i = 0; i < 1000000 && readersDone.load() < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = state.Get("/state");
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        worstMs = std::max(worstMs, ms);
        if (!result) {
            ADD_FAILURE() << "GET /state not answered after " << ms << " ms";
            break;
        }
        EXPECT_EQ(result->status, 200);
        ++timed;
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_GT(timed, 0);
    EXPECT_LT(worstMs, 1000.0) << timed << " GET /state timed";
}

TEST_F(EmulatorControlTest, TheLogIsReadInPagesThatJoinToTheWhole) {
    auto client = http();
    constexpr int kRequests = 250;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(client.Get("/health?n=" + std::to_string(i)));
    }
    for (std::size_t limit : {std::size_t{1}, std::size_t{7}, driver_emulator::kRequestPageMax}) {
        SCOPED_TRACE(limit);
        int pages = 0;
        const std::vector<json> entries = readTheLog(client, limit, &pages);
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(kRequests));
        EXPECT_EQ(pages, static_cast<int>((kRequests + limit - 1) / limit));
        for (int i = 0; i < kRequests; ++i) {
            EXPECT_EQ(entries[i]["query"], "n=" + std::to_string(i));
            if (i > 0) {
                EXPECT_GT(entries[i]["id"].get<std::uint64_t>(),
                          entries[i - 1]["id"].get<std::uint64_t>());
            }
        }
    }
    // Without a query: the first kRequestPageDefault entries, and where to read on.
    const json first = json::parse(client.Get("/_emulator/requests")->body);
    ASSERT_EQ(first["requests"].size(), driver_emulator::kRequestPageDefault);
    EXPECT_EQ(first["more"], true);
    EXPECT_EQ(first["next"], first["requests"].back()["id"]);
    EXPECT_EQ(first["dropped"], 0);
    const json rest = json::parse(
        client.Get("/_emulator/requests?limit=1000&since=" + first["next"].dump())->body);
    EXPECT_EQ(rest["requests"].size(), kRequests - driver_emulator::kRequestPageDefault);
    EXPECT_EQ(rest["more"], false);
    // Past the newest: nothing yet, and the same place to read on from.
    const json none =
        json::parse(client.Get("/_emulator/requests?since=" + rest["next"].dump())->body);
    EXPECT_EQ(none["requests"].size(), 0u);
    EXPECT_EQ(none["more"], false);
    EXPECT_EQ(none["next"], rest["next"]);

    struct Bad {
        const char* query;
        const char* field;
    };
    const Bad bad[] = {
        {"since=-1", "since"},        {"since=x", "since"},
        {"since=", "since"},          {"since", "since"},
        {"since=1&since=2", "since"}, {"limit=0", "limit"},
        {"limit=1001", "limit"},      {"limit=1.5", "limit"},
        {"limit=+5", "limit"},        {"limit=5&limit=5", "limit"},
        {"from=1", "from"},           {"since=99999999999999999999", "since"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.query);
        const auto result = client.Get(std::string("/_emulator/requests?") + b.query);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400);
        const json body = json::parse(result->body, nullptr, false);
        EXPECT_EQ(body.value("field", std::string("absent")), b.field);
        EXPECT_FALSE(body.value("reason", std::string()).empty());
    }
}

// A reset ends the requests in flight: a delayed PUT and a hung GET get 503 "reset" at once,
// and the PUT changes nothing; a reset and a clear of the log both zero its count of dropped
// entries. The delay is long so that only the reset can end it in the test's time.
TEST_F(EmulatorControlTest, AResetEndsTheRequestsInFlightAndClearsTheDropCount) {
    using driver_emulator::Fault;
    const std::string put = R"({"detection":{"sensitivity":0.2}})";
    const json before = emulator->model().settings();
    for (const char* how : {"POST /_emulator/reset", "reset()"}) {
        SCOPED_TRACE(how);
        auto client = http();
        emulator->setFault("PUT /settings", Fault::delayed(120s));
        emulator->setFault("GET /devices", Fault::hang());
        std::optional<httplib::Result> putResult;
        std::optional<httplib::Result> getResult;
        std::thread putter([&] {
            auto own = http();
            own.set_read_timeout(60, 0);
            putResult = own.Put("/settings", put, "application/json");
        });
        std::thread getter([&] {
            auto own = http();
            own.set_read_timeout(60, 0);
            getResult = own.Get("/devices");
        });
        // Both waiting: they are in the log, unanswered.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto log = emulator->requests();
            if (std::count_if(log.begin(), log.end(), [](const auto& r) {
                    return (r.method == "PUT" && r.path == "/settings") ||
                           (r.method == "GET" && r.path == "/devices");
                }) == 2) {
                break;
            }
            std::this_thread::yield();
        }
        const auto resetAt = std::chrono::steady_clock::now();
        if (std::string(how) == "reset()") {
            EXPECT_EQ(emulator->reset(), "");
        } else {
            EXPECT_EQ(client.Post("/_emulator/reset", "", "application/json")->status, 200);
        }
        putter.join();
        getter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - resetAt, 30s);
        for (const auto* result : {&putResult, &getResult}) {
            ASSERT_TRUE(result->has_value() && **result);
            EXPECT_EQ((**result)->status, 503);
            EXPECT_EQ(json::parse((**result)->body).value("error", ""), "reset");
        }
        EXPECT_EQ(emulator->model().settings(), before);
        EXPECT_EQ(json::parse(client.Get("/settings")->body), before);
    }

    // The count of dropped entries goes with the log, by either way of emptying it.
    for (const char* how : {"DELETE /_emulator/requests", "POST /_emulator/reset"}) {
        SCOPED_TRACE(how);
        auto client = http();
        fillTheLog(client, *emulator);
        const auto emptied = std::string(how).rfind("DELETE", 0) == 0
                                 ? client.Delete("/_emulator/requests")
                                 : client.Post("/_emulator/reset", "", "application/json");
        ASSERT_TRUE(emptied);
        EXPECT_EQ(emptied->status, 200);
        EXPECT_EQ(emulator->droppedRequests(), 0u);
        EXPECT_EQ(json::parse(client.Get("/_emulator/requests")->body)["dropped"], 0);
    }
}

// Rates are drawn from the seed, and a reset starts the draws again: the same fault after a
// reset meets the same requests as after a fresh start, by either way of resetting.
TEST_F(EmulatorServiceTest, AResetStartsTheRatesDrawsAgainFromTheSeed) {
    using driver_emulator::Fault;
    EmulatorOptions options;
    options.control = true;
    options.model.seed = 26;
    emulator.reset();
    startEmulator(options);
    Fault halfTheTime = Fault::withStatus(503);
    halfTheTime.rate = 0.5;
    auto client = http();
    const auto faulted = [&] {
        std::string pattern;
        for (int i = 0; i < 40; ++i) {
            const auto result = client.Get("/state");
            pattern += result && result->status == 503 ? 'x' : (result ? '.' : '?');
        }
        return pattern;
    };
    emulator->setFault("GET /state", halfTheTime);
    const std::string fresh = faulted();
    // The seed gives a pattern of both: otherwise the comparison proves nothing.
    ASSERT_NE(fresh.find('x'), std::string::npos) << fresh;
    ASSERT_NE(fresh.find('.'), std::string::npos) << fresh;
    for (const char* how : {"POST /_emulator/reset", "reset()"}) {
        SCOPED_TRACE(how);
        if (std::string(how) == "reset()") {
            EXPECT_EQ(emulator->reset(), "");
        } else {
            EXPECT_EQ(client.Post("/_emulator/reset", "", "application/json")->status, 200);
        }
        emulator->setFault("GET /state", halfTheTime);
        EXPECT_EQ(faulted(), fresh);
    }
}

// The model's schedule runs on the steady clock: the wall clock set back an hour in the middle
// of a training changes neither the collection nor the bursts; only the dates it reports move.
TEST(DriverModelTest, AWallClockSetBackChangesNoSchedule) {
    driver_emulator::ManualClock clock;
    driver_emulator::ModelOptions options;
    options.clock = clock.clock();
    driver_emulator::DriverModel model(options);
    const auto samples = [&model] {
        return json::parse(model.handle("GET", "/training/progress", "").body)["samples_collected"]
            .get<int>();
    };
    const auto lastTrigger = [&model] {
        return json::parse(model.handle("GET", "/state", "").body)["last_trigger_at"];
    };
    ASSERT_EQ(model.handle("POST", "/training/start", "").status, 200);
    clock.advance(1s);
    EXPECT_EQ(samples(), 20);
    clock.setWallBy(-1h);
    clock.advance(1s);
    EXPECT_EQ(samples(), 40);  // 20 a second, as before the step
    clock.advance(1s);
    EXPECT_EQ(samples(), 60);
    ASSERT_EQ(model.handle("POST", "/training/cancel", "").status, 200);
    // A burst every 4 s from the start; none fired during the training (3 s so far).
    EXPECT_EQ(lastTrigger(), nullptr);
    clock.advance(1500ms);  // 4.5 s: the burst at 4 s
    EXPECT_EQ(lastTrigger(), driver_emulator::isoUtc(clock.now() - 500ms));
    clock.setWallBy(-1h);
    clock.advance(4s);  // 8.5 s: the burst at 8 s, dated on the wall clock as it now reads
    EXPECT_EQ(lastTrigger(), driver_emulator::isoUtc(clock.now() - 500ms));
}

// Whether a PUT /settings under each fault reached the model: read back over a clean request.
// The faults that cut an answer (drop, reset, truncate, dribble) and a delay act on a request
// the model has handled; a status, a body, a hang and reset-unapplied never let it through. A
// fault whose rate spares the request leaves it as any other.
TEST_F(EmulatorControlTest, EachFaultKindAppliesAPutOrNotAsDocumented) {
    struct Case {
        const char* fault;
        bool applied;
    };
    const Case cases[] = {
        {"503", false},         {"delay:10ms", true}, {"drop", true},
        {"body:{}", false},     {"reset", true},      {"reset-unapplied", false},
        {"hang", false},        {"truncate:5", true}, {"dribble:40ms", true},
        {"reset,rate:0", true}, {"503,rate:0", true},
    };
    auto control = http();
    const auto sensitivity = [this] {
        auto client = http();
        const auto answer = client.Get("/settings");
        EXPECT_TRUE(answer && answer->status == 200);
        return answer ? json::parse(answer->body)["detection"]["sensitivity"].get<double>() : -1.0;
    };
    double value = 0.11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const double before = sensitivity();
        value += 0.01;
        const auto posted = control.Post(
            "/_emulator/faults", json{{"fault", std::string("PUT /settings=") + c.fault}}.dump(),
            "application/json");
        ASSERT_TRUE(posted);
        ASSERT_EQ(posted->status, 200) << posted->body;
        json document = driver_emulator::defaultSettingsDocument();
        document["detection"]["sensitivity"] = value;
        // A hung request is given up after a second: nothing it does depends on how long. The
        // others are waited for however slow the machine: a delayed request whose client has
        // gone is never handled.
        httplib::Client client("127.0.0.1", emulator->port());
        client.set_read_timeout(std::string_view(c.fault) == "hang" ? 1 : 60, 0);
        client.Put("/settings", document.dump(), "application/json");
        ASSERT_EQ(control.Delete("/_emulator/faults")->status, 200);
        EXPECT_EQ(sensitivity(), c.applied ? value : before);
    }
}

// The level the model reports during a burst is the one its detection compares with the
// threshold (1 - sensitivity): a burst read above it has triggered, dated at the burst's start,
// and one read at or below it has not. The clock is stepped by hand across twelve bursts.
TEST(DriverModelTest, TriggersFireOnTheLevelTheMeterReports) {
    constexpr auto kStep = 50ms;
    constexpr int kBursts = 12;
    int fired = 0;
    int quiet = 0;
    for (const std::uint64_t seed : {1u, 2u, 7u, 1234u}) {
        for (const double sensitivity : {0.3, 0.45, 0.5, 0.55, 0.7}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", sensitivity " +
                         std::to_string(sensitivity));
            driver_emulator::ManualClock clock;
            const auto started = clock.now();
            driver_emulator::ModelOptions options;
            options.clock = clock.clock();
            options.seed = seed;
            options.settings = driver_emulator::defaultSettingsDocument();
            options.settings["detection"]["sensitivity"] = sensitivity;
            driver_emulator::DriverModel model(options);
            const double threshold = 1.0 - sensitivity;
            const auto period = options.signal.burstPeriod;
            const auto length = options.signal.burstLength;
            std::chrono::milliseconds elapsed{0};
            bool readAbove = false;
            int burst = 0;  // the one read last, 0 before the first
            const auto lastTrigger = [&model] {
                return json::parse(model.handle("GET", "/state", "").body)["last_trigger_at"];
            };
            const auto endBurst = [&] {
                if (burst == 0) {
                    return;
                }
                const json dated = driver_emulator::isoUtc(started + burst * period);
                if (readAbove) {
                    ++fired;
                    EXPECT_EQ(lastTrigger(), dated) << "burst " << burst;
                } else {
                    ++quiet;
                    EXPECT_NE(lastTrigger(), dated) << "burst " << burst;
                }
                readAbove = false;
                burst = 0;
            };
            while (elapsed < kBursts * period + period / 2) {
                clock.advance(kStep);
                elapsed += kStep;
                const bool inBurst = elapsed >= period && elapsed % period < length;
                if (!inBurst) {
                    endBurst();
                    continue;
                }
                burst = static_cast<int>(elapsed / period);
                const double level =
                    json::parse(model.handle("GET", "/telemetry/level", "").body)["rms_normalized"]
                        .get<double>();
                if (level > threshold) {
                    readAbove = true;
                    EXPECT_EQ(lastTrigger(), driver_emulator::isoUtc(started + burst * period))
                        << "burst " << burst << " read " << level;
                }
            }
        }
    }
    // The table holds bursts of both kinds.
    EXPECT_GT(fired, 0);
    EXPECT_GT(quiet, 0);
}

// A burst heard while it cannot fire (a threshold above its level, detection off) fires once it
// can, before it ends, as the meter then shows it above the threshold.
TEST(DriverModelTest, ABurstFiresWhenItsLevelCrossesAThresholdChangedDuringIt) {
    enum class Change { Sensitivity, Detection };
    for (const Change change : {Change::Sensitivity, Change::Detection}) {
        SCOPED_TRACE(change == Change::Sensitivity ? "sensitivity" : "detection");
        driver_emulator::ManualClock clock;
        const auto started = clock.now();
        driver_emulator::ModelOptions options;
        options.clock = clock.clock();
        options.settings = driver_emulator::defaultSettingsDocument();
        if (change == Change::Sensitivity) {
            options.settings["detection"]["sensitivity"] = 0.0;  // nothing is above 1
        }
        driver_emulator::DriverModel model(options);
        if (change == Change::Detection) {
            model.setDetectionEnabled(false);
        }
        const auto level = [&model] {
            return json::parse(model.handle("GET", "/telemetry/level", "").body)["rms_normalized"]
                .get<double>();
        };
        const auto lastTrigger = [&model] {
            return json::parse(model.handle("GET", "/state", "").body)["last_trigger_at"];
        };
        clock.advance(options.signal.burstPeriod + 50ms);  // in the first burst
        const double heard = level();
        EXPECT_EQ(lastTrigger(), nullptr);
        clock.advance(100ms);
        if (change == Change::Sensitivity) {
            json document = options.settings;
            document["detection"]["sensitivity"] = 1.0 - heard + 0.01;  // just below the level
            ASSERT_EQ(model.handle("PUT", "/settings", document.dump()).status, 200);
        } else {
            model.setDetectionEnabled(true);
        }
        clock.advance(50ms);
        EXPECT_EQ(level(), heard);
        EXPECT_EQ(lastTrigger(), driver_emulator::isoUtc(started + options.signal.burstPeriod));
    }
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
        const char* body = "";  // of a body fault
        std::optional<std::uint64_t> times = std::nullopt;
    };
    const Case cases[] = {
        {"GET /state=503", "GET /state", Fault::Kind::Status, "503"},
        {"POST /training/finalize=delay:1500ms", "POST /training/finalize", Fault::Kind::Delay,
         "delay:1500ms"},
        {"GET /state=delay:100-300ms", "GET /state", Fault::Kind::Delay, "delay:100-300ms"},
        {"GET /health=drop", "GET /health", Fault::Kind::Drop, "drop"},
        {"GET /settings=body:not json", "GET /settings", Fault::Kind::Body, "body:not json",
         "not json"},
        {"PUT /settings=body:{\"a\":1,\"b\":2}", "PUT /settings", Fault::Kind::Body,
         "body:{\"a\":1,\"b\":2}", "{\"a\":1,\"b\":2}"},
        {"PUT /settings=body:", "PUT /settings", Fault::Kind::Body, "body:"},
        // Modifiers apply to a body fault too; what comes before them is the body.
        {"GET /state=body:TEXT,times:2", "GET /state", Fault::Kind::Body, "body:TEXT,times:2",
         "TEXT", 2},
        {"GET /state=body:a,b,rate:0.5,times:1", "GET /state", Fault::Kind::Body,
         "body:a,b,times:1,rate:0.5", "a,b", 1},
        {"GET /state=body:,times:3", "GET /state", Fault::Kind::Body, "body:,times:3", "", 3},
        {"GET /state=body:x,times:2,y", "GET /state", Fault::Kind::Body, "body:x,times:2,y",
         "x,times:2,y"},
        {"GET /devices=reset", "GET /devices", Fault::Kind::Reset, "reset"},
        {"PUT /settings=reset-unapplied,times:1", "PUT /settings", Fault::Kind::ResetUnapplied,
         "reset-unapplied,times:1", "", 1},
        {"GET /state=hang", "GET /state", Fault::Kind::Hang, "hang"},
        {"GET /state=truncate:10", "GET /state", Fault::Kind::Truncate, "truncate:10"},
        {"GET /state=dribble:2000ms", "GET /state", Fault::Kind::Dribble, "dribble:2000ms"},
        {"GET /state=503,times:2", "GET /state", Fault::Kind::Status, "503,times:2", "", 2},
        {"GET /state=reset,rate:0.1", "GET /state", Fault::Kind::Reset, "reset,rate:0.1"},
        {"GET /state=hang,rate:0.25,times:3", "GET /state", Fault::Kind::Hang,
         "hang,times:3,rate:0.25", "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parse = parseFaultSpec(c.text);
        ASSERT_TRUE(parse.spec) << parse.error;
        EXPECT_EQ(parse.spec->request, c.request);
        EXPECT_EQ(parse.spec->fault.kind, c.kind);
        EXPECT_EQ(parse.spec->fault.describe(), c.described);
        EXPECT_EQ(parse.spec->fault.body, c.body);
        EXPECT_EQ(parse.spec->fault.times, c.times);
        // What the control interface lists reads back as the same fault.
        const auto again = parseFaultSpec(c.request + std::string("=") + c.described);
        ASSERT_TRUE(again.spec) << again.error;
        EXPECT_EQ(again.spec->fault.describe(), c.described);
    }
    // Every kind of the table reads back as itself, from its own spelling.
    for (const auto& info : driver_emulator::faultKinds()) {
        SCOPED_TRACE(info.written);
        EXPECT_EQ(&driver_emulator::faultKind(info.kind), &info);
        EXPECT_NE(driver_emulator::faultKindsText().find(info.written), std::string::npos);
    }
    EXPECT_EQ(driver_emulator::faultKinds().size(), 9u);
    EXPECT_TRUE(parseFaultSpec("device-lost").spec->deviceLost);
    for (const char* bad :
         {"GET /state", "GET /state=200", "GET /state=600", "GET /nowhere=503", "PUT /state=503",
          "GET /state=delay:soon", "GET /state=delay:-1ms", "GET /state=delay:300-100ms",
          "GET /state=delay:1-700000ms", "/state=503", "", "=drop", "ET /state=503",
          "GET /state=503,times:0", "GET /state=503,times:1,times:2", "GET /state=503,rate:1.5",
          "GET /state=503,rate:nan", "GET /state=503,often", "GET /state=truncate:-1",
          "GET /state=dribble:x", "GET /state=reset,", "GET /state=reset-", "GET /state=resets",
          "GET /state=reset-unapplied:1",
          // A modifier of a body fault that is not valid is refused, not
          // taken as part of the body.
          "GET /state=body:TEXT,times:0", "GET /state=body:TEXT,times:x",
          "GET /state=body:{\"a\":1,rate:0.5}", "GET /state=body:TEXT,times:1,times:2"}) {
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

// A file that cannot be parsed is said to be so, in the settings file's words, not taken for
// a list of the wrong shape.
TEST(DevicesFileTest, AFileThatIsNotJsonIsSaidToBeSo) {
    TemporaryFolder folder;
    const struct {
        const char* what;
        std::string text;
    } rows[] = {
        {"empty", ""},
        {"a syntax error", R"([{"id":"a","name":"A"},])"},
        {"invalid UTF-8", "[{\"id\":\"a\",\"name\":\"\xff\"}]"},
        {"a UTF-16 byte order mark", std::string("\xff\xfe[\0]\0", 6)},
        {"a UTF-8 byte order mark before a syntax error", "\xef\xbb\xbf[{\"id\":\"a\"},,]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::filesystem::path path = folder.path / "devices.json";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << row.text;
        const auto read = driver_emulator::readDevicesFile(path.string());
        EXPECT_FALSE(read.devices);
        EXPECT_EQ(read.error, "devices file " + path.string() + ": the file is not valid JSON");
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
