// The emulator's tables wired to what it serves: the model's routes (every request of the
// client's endpoint table answered, 404 and 405 with Allow), the control interface's routes (as
// GET /_emulator/ lists them) and the fault kinds (in the help and the parser's texts), and the
// example of driver_emulator.h as it is written there.
#include <gtest/gtest.h>

#include <httplib.h>

#include <map>
#include <set>
#include <string>

#include "driver_emulator/driver_emulator.h"
#include "steamvr/driver_endpoints.h"
#include "tests/support/driver_calls.h"
#include "tests/support/emulator_fixture.h"

namespace quillon::test {
namespace {

using driver_emulator::DriverModel;
using nlohmann::json;

const char* const kMethods[] = {"GET", "HEAD", "PUT", "POST", "DELETE", "PATCH"};

// The methods each path of the client's endpoint table is asked with, as an Allow lists them.
std::map<std::string, std::set<std::string>> endpointMethods() {
    std::map<std::string, std::set<std::string>> methods;
    for (const DriverCall& call : driverCalls()) {
        methods[std::string(call.info().path)].insert(std::string(call.info().method));
    }
    return methods;
}

std::set<std::string> listed(const std::string& allow) {
    std::set<std::string> methods;
    for (std::size_t start = 0; start <= allow.size();) {
        const std::size_t comma = allow.find(", ", start);
        methods.insert(allow.substr(start, comma - start));
        start = comma == std::string::npos ? allow.size() + 1 : comma + 2;
    }
    return methods;
}

TEST(EmulatorRoutesTest, TheModelAnswersEveryRouteAndRefusesTheRestWithAllow) {
    DriverModel model{driver_emulator::ModelOptions{}};
    for (const auto& [path, methods] : endpointMethods()) {
        SCOPED_TRACE(path);
        const std::string allow = DriverModel::allowedMethods(path);
        // The model's table and the client's take the same methods for each path, and the
        // Allow lists no HEAD.
        EXPECT_EQ(listed(allow), methods);
        for (const char* method : kMethods) {
            SCOPED_TRACE(method);
            const std::string asked = std::string(method) == "HEAD" ? "GET" : method;
            const auto reply = model.handle(method, path, "{}");
            if (methods.count(asked) != 0) {
                EXPECT_TRUE(DriverModel::takes(asked, path));
                EXPECT_NE(reply.status, 404);
                EXPECT_NE(reply.status, 405);
            } else {
                EXPECT_FALSE(DriverModel::takes(method, path));
                EXPECT_EQ(reply.status, 405);
                EXPECT_EQ(reply.allow, allow);
                EXPECT_EQ(json::parse(reply.body)["reason"],
                          path + " takes " + allow + ", not " + asked);
            }
        }
    }
    EXPECT_FALSE(DriverModel::takes("HEAD", "/state"));
    for (const char* path : {"/nope", "/state/", "/training", ""}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(DriverModel::allowedMethods(path), "");
        const auto reply = model.handle("GET", path, "");
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.allow, "");
        EXPECT_EQ(json::parse(reply.body)["error"], "not_found");
    }
}

class EmulatorControlRoutesTest : public EmulatorTest {
protected:
    void SetUp() override {
        driver_emulator::EmulatorOptions options;
        options.control = true;
        startEmulator(options);
    }
};

TEST_F(EmulatorControlRoutesTest, EveryListedRouteIsAnsweredAndTheRestRefusedWithAllow) {
    httplib::Client client("127.0.0.1", emulator->port());
    client.set_read_timeout(5, 0);
    const auto list = client.Get("/_emulator/");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200);
    // "METHOD /_emulator/path" -> the methods of each path, in the listing's order of paths.
    std::map<std::string, std::set<std::string>> routes;
    const json listing = json::parse(list->body);
    for (const auto& [route, does] : listing.items()) {
        EXPECT_FALSE(does.get<std::string>().empty()) << route;
        const std::size_t space = route.find(' ');
        routes[route.substr(space + 1)].insert(route.substr(0, space));
    }
    ASSERT_EQ(routes.size(), 6u);
    const auto send = [&client](const std::string& method, const std::string& path) {
        return client.send([&] {
            httplib::Request request;
            request.method = method;
            request.path = path;
            return request;
        }());
    };
    for (const auto& [path, methods] : routes) {
        for (const char* method : kMethods) {
            SCOPED_TRACE(std::string(method) + " " + path);
            const auto answer = send(method, path);
            ASSERT_TRUE(answer);
            if (methods.count(method) != 0) {
                EXPECT_NE(answer->status, 404) << answer->body;
                EXPECT_NE(answer->status, 405) << answer->body;
            } else {
                // HEAD is no GET here: it is refused like any method the path does not take.
                EXPECT_EQ(answer->status, 405);
                EXPECT_EQ(listed(answer->get_header_value("Allow")), methods);
            }
        }
    }
    const auto unknown = client.Get("/_emulator/nope");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(json::parse(unknown->body)["reason"], "no such control request: GET /nope");
    EXPECT_EQ(client.Get("/_emulator")->status, 200);
}

TEST(FaultKindsTest, TheHelpAndTheParserTextsListEveryKind) {
    const std::string help = driver_emulator::faultGrammarHelp();
    const auto refused = driver_emulator::parseFaultSpec("GET /state=nothing-of-the-kind");
    ASSERT_FALSE(refused.spec);
    // The help names the kinds that let a request through: "... under delay, drop; under ...".
    const std::string under = "handled (a PUT applied) under ";
    const std::size_t from = help.find(under);
    ASSERT_NE(from, std::string::npos);
    const std::size_t to = help.find(';', from);
    const std::set<std::string> handled =
        listed(help.substr(from + under.size(), to - from - under.size()));
    std::set<std::string> applied;
    for (const auto& info : driver_emulator::faultKinds()) {
        SCOPED_TRACE(info.written);
        EXPECT_NE(help.find(info.written), std::string::npos);
        EXPECT_NE(refused.error.find(info.written), std::string::npos);
        EXPECT_TRUE(info.answer != nullptr);
        EXPECT_FALSE(info.does.empty());
        if (info.applied) {
            applied.insert(std::string(info.name));
        }
    }
    EXPECT_EQ(handled, applied);
}

// driver_emulator.h's example, as written there.
TEST(EmulatorHeaderExampleTest, Compiles) {
    using namespace quillon::driver_emulator;
    EmulatorOptions options;
    options.firstPort = options.lastPort = 0;  // any free port
    auto started = DriverEmulator::start(options);
    ASSERT_TRUE(started.emulator) << started.error;
    auto driver = quillon::steamvr::createDriverApi("127.0.0.1", started.emulator->port(),
                                                    started.emulator->port());
    started.emulator->setFault("GET /state", Fault::withStatus(503));
    EXPECT_FALSE(driver->getState());
}

}  // namespace
}  // namespace quillon::test
