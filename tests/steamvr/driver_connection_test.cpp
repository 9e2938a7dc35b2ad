// Finding the service, the connection state and the texts that failures leave behind.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/steamvr/driver_test_support.h"
#include "tests/support/driver_calls.h"

namespace quillon::test {
namespace {

using common::LogLevel;
using steamvr::ConnectResult;
using steamvr::createDriverApi;

// Drives the client made by createDriverApi against local services with scripted answers, then
// compares its results, connection flag, port, last error and log records with exact expectations.
// The table-driven probe test builds its own block of ports, while the other tests lean on the
// fixture's service and its helpers for connected, unreachable or vanished clients. Log capture
// and the service's request list are shared state that accumulates, so tests drain or clear them
// just before the step they measure. The last test measures time instead: it stalls the service
// and checks how long a call blocks.
enum class PortRole { Refused, Silent, Answers200, Answers404, Answers503 };

// One row of the probe table. Ports are listed from the lowest up, and connectedIndex must be 0 or
// more exactly when expected is Connected, because the checks derive the flag, the port and the
// log from it.
struct ProbeCase {
    const char* name;
    std::vector<PortRole> ports;
    ConnectResult expected;
    int connectedIndex;  // the port that wins, -1 for none
};

TEST_F(DriverApiTest, ProbeOutcomes) {
    using enum PortRole;
    const ProbeCase cases[] = {
        {"lowest answering port wins",
         {Refused, Answers200, Answers200},
         ConnectResult::Connected,
         1},
        {"other status then 200", {Answers404, Answers200, Refused}, ConnectResult::Connected, 1},
        {"503 means slow", {Answers503, Refused, Refused}, ConnectResult::Timeout, -1},
        {"silent port means slow", {Refused, Silent, Refused}, ConnectResult::Timeout, -1},
        {"all refused", {Refused, Refused, Refused}, ConnectResult::NotListening, -1},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        PortBlock block(static_cast<int>(c.ports.size()));
        std::vector<std::unique_ptr<FakeDriverService>> services(c.ports.size());
        for (std::size_t i = 0; i < c.ports.size(); ++i) {
            const int index = static_cast<int>(i);
            // Status 0 marks the two roles without an HTTP service: Silent is set up separately
            // below, and Refused leaves the block's port as it is.
            const int status = c.ports[i] == Answers200   ? 200
                               : c.ports[i] == Answers404 ? 404
                               : c.ports[i] == Answers503 ? 503
                                                          : 0;
            if (status != 0) {
                services[i] = std::make_unique<FakeDriverService>(block.release(index));
                services[i]->answer("GET", "/health", status);
            } else if (c.ports[i] == Silent) {
                block.makeSilent(index);
            }
        }
        // Drops records from the setup, so that the expected list can begin with the client's
        // creation line.
        logs.take();

        auto client = createDriverApi("127.0.0.1", block.firstPort(), block.lastPort());
        EXPECT_EQ(client->connect(), c.expected);
        EXPECT_EQ(client->isConnected(), c.connectedIndex >= 0);
        EXPECT_EQ(client->getPort(), c.connectedIndex >= 0 ? block.port(c.connectedIndex) : 0);

        // Probing stops at the winner, or runs through the whole range when there is none. For
        // {Refused, Answers200, Answers200} the winner is index 1, so two "Trying port" lines are
        // expected and the service at index 2 must see no request.
        const int lastTried =
            c.connectedIndex >= 0 ? c.connectedIndex : static_cast<int>(c.ports.size()) - 1;
        std::vector<LogRecord> expectedLogs = {
            {LogLevel::Debug,
             "DriverApi created (host: 127.0.0.1, ports: " + std::to_string(block.firstPort()) +
                 "-" + std::to_string(block.lastPort()) + ")"},
            {LogLevel::Info, "Connecting to Quillon driver..."}};
        for (int i = 0; i <= lastTried; ++i) {
            expectedLogs.push_back(
                {LogLevel::Debug, "Trying port " + std::to_string(block.port(i)) + "..."});
        }
        if (c.expected == ConnectResult::Connected) {
            expectedLogs.push_back({LogLevel::Info, "Connected to Quillon driver on port " +
                                                        std::to_string(client->getPort())});
        } else {
            // A single slow port outweighs the refusing ones: a 503 or a silent port beside two
            // refusals gives the slow text, and only refusals throughout give the not-listening
            // text.
            const char* text =
                c.expected == ConnectResult::Timeout ? kProbeSlow : kProbeNotListening;
            expectedLogs.push_back({LogLevel::Warn, text});
            EXPECT_EQ(client->getLastError(), text);
        }
        EXPECT_EQ(logs.take(), expectedLogs);

        // Ports above the winner are never asked.
        for (std::size_t i = 0; i < services.size(); ++i) {
            if (services[i]) {
                const bool asked = static_cast<int>(i) <= lastTried;
                // An exact count also shows that a port answering 404 or 503 is asked once and not
                // retried within the same connect().
                EXPECT_EQ(services[i]->requestCount("GET", "/health"), asked ? 1u : 0u) << i;
            }
        }
        // Destroying a connected client logs a disconnect line. Doing it here, before the drain,
        // keeps that record out of the next row's expected log.
        client.reset();
        logs.take();
    }
}

TEST_F(DriverApiTest, EmptyRangeIsNotListeningAndSendsNothing) {
    // The first port is one above the last, which makes the range empty. The live service sits on
    // the upper bound, so a probe that tried that port anyway would show up in its requests.
    auto client = createDriverApi("127.0.0.1", service.port() + 1, service.port());
    logs.take();
    EXPECT_EQ(client->connect(), ConnectResult::NotListening);
    EXPECT_EQ(client->getLastError(), kProbeNotListening);
    // No "Trying port" line may come between these two records.
    EXPECT_EQ(logs.take(), (std::vector<LogRecord>{
                               {LogLevel::Info, "Connecting to Quillon driver..."},
                               {LogLevel::Warn, kProbeNotListening},
                           }));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DriverApiTest, ConnectWhenConnectedSendsAndLogsNothing) {
    auto client = connectedClient();
    EXPECT_EQ(client->connect(), ConnectResult::Connected);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(logs.take().empty());
}

TEST_F(DriverApiTest, DisconnectAndDestructionLogOnlyWhenConnected) {
    auto client = connectedClient();
    const int port = client->getPort();
    EXPECT_EQ(port, service.port());

    client->disconnect();
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(client->getPort(), 0);
    EXPECT_EQ(logs.take(),
              (std::vector<LogRecord>{{LogLevel::Info, "Disconnecting from Quillon driver"}}));
    // Neither a second disconnect() nor the destruction of a client already disconnected may add a
    // record.
    client->disconnect();
    client.reset();
    EXPECT_TRUE(logs.take().empty());

    // This client is still connected when destroyed, so its destructor has to log the same line as
    // an explicit disconnect().
    client = connectedClient();
    client.reset();
    EXPECT_EQ(logs.take(),
              (std::vector<LogRecord>{{LogLevel::Info, "Disconnecting from Quillon driver"}}));
    // Disconnecting is local to the client: the service is sent nothing.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DriverApiTest, LostServiceClearsConnectionButKeepsThePort) {
    auto client = clientOfAVanishedService();
    const int port = vanishedPort();
    // A command keeps the connection...
    EXPECT_EQ(client->startTraining().status, steamvr::TrainingCommandStatus::NotConnected);
    EXPECT_TRUE(client->isConnected());
    // ...a query without any response clears it, and the stale port stays.
    EXPECT_FALSE(client->getState().has_value());
    EXPECT_EQ(client->getLastError(), "GET /state failed");
    EXPECT_FALSE(client->isConnected());
    // Unlike disconnect() on a connected client, which resets the port to 0, a lost connection
    // leaves the old number. Only isConnected() tells whether the port is current.
    EXPECT_EQ(client->getPort(), port);

    logs.take();
    client->disconnect();  // not connected: nothing, the stale port stays
    EXPECT_EQ(client->getPort(), port);
    EXPECT_TRUE(logs.take().empty());
}

TEST_F(DriverApiTest, SuccessNeverClearsTheLastError) {
    auto client = connectedClient();
    service.answer("GET", "/state", 500);
    EXPECT_FALSE(client->getState().has_value());
    EXPECT_EQ(client->getLastError(), "GET /state failed");
    EXPECT_TRUE(client->isConnected());  // an HTTP status keeps the connection

    // An empty JSON object is enough for getState() to return a value. The old error text survives
    // it, so callers must judge a call by its return value and not by getLastError().
    service.answer("GET", "/state", 200, "{}");
    EXPECT_TRUE(client->getState().has_value());
    EXPECT_EQ(client->getLastError(), "GET /state failed");
}

TEST_F(DriverApiTest, NotConnectedTextsOfQueriesAndCommands) {
    auto client = unreachableClient();
    // A query keeps the probe's text...
    EXPECT_FALSE(client->getDevices().has_value());
    EXPECT_EQ(client->getLastError(), kProbeNotListening);
    // ...a command replaces it with its own.
    EXPECT_FALSE(client->clearError());
    EXPECT_EQ(client->getLastError(), "POST /state/clear-error: not connected");
    EXPECT_EQ(client->putSettings(steamvr::Settings{}).status,
              steamvr::PutSettingsStatus::NotConnected);
    EXPECT_EQ(client->getLastError(), "PUT /settings: not connected");
    EXPECT_FALSE(client->isConnected());
}

TEST_F(DriverApiTest, EveryCallProbesAgainWhileNotConnected) {
    // connect() is not called in this test: getHealth() has to probe by itself, and a 503 to that
    // probe ends the call with the slow text.
    auto client = createDriverApi("127.0.0.1", service.port(), service.port());
    service.answer("GET", "/health", 503);
    EXPECT_FALSE(client->getHealth().has_value());
    EXPECT_EQ(client->getLastError(), kProbeSlow);

    service.answer("GET", "/health", 200, R"({"driver_audio_enabled":true})");
    // Forgets the failed probe's request, so the count below covers a single getHealth() call.
    service.clearRequests();
    const auto health = client->getHealth();
    ASSERT_TRUE(health.has_value());
    EXPECT_TRUE(health->driverAudioEnabled);
    // The probe's GET /health, then the query's own.
    EXPECT_EQ(service.requestCount("GET", "/health"), 2u);
}

// Every call gives up after its own read timeout when the service accepts and never answers.
TEST_F(DriverApiTest, StallingServiceBoundsEveryCall) {
    using enum steamvr::DriverEndpoint;
    struct Case {
        steamvr::DriverEndpoint endpoint;
        // Rows with {} hold monostate, for calls that report no status of their own.
        ApiStatus status;  // the command's, else monostate
        int readTimeoutMs;
    };
    const std::vector<Case> cases = {
        {DetectStatus, {}, 2000},
        {State, {}, 250},
        {Settings, {}, 500},
        {Devices, {}, 500},
        {Level, {}, 250},
        {TrainingProgress, {}, 250},
        {PutSettings, steamvr::PutSettingsStatus::Failed, 500},
        {ClearError, {}, 250},
        {TrainingStart, steamvr::TrainingCommandStatus::Failed, 500},
        {TrainingFinalize, steamvr::TrainingCommandStatus::Failed, 1000},
        {TrainingCancel, steamvr::TrainingCommandStatus::Failed, 500},
        {TrainingRecompute, steamvr::TrainingCommandStatus::Failed, 500},
        {DebugTrigger, steamvr::DebugTriggerStatus::Failed, 250},
    };
    for (const Case& c : cases) {
        const DriverCall& call = driverCall(c.endpoint);
        const std::string method(call.info().method);
        const std::string path(call.info().path);
        SCOPED_TRACE(call.request());
        // Far longer than any client waits, however late it wakes; released after each call.
        service.answer(method, path, Answer{200, "{}", std::chrono::seconds(60)});
        // A loaded machine may wake the client more than 500 ms late once; a timeout set too
        // long misses the bound every time.
        long took = 0;
        // The first attempt within the upper bound ends the loop. With a 250 ms read timeout each
        // attempt must take at least 225 ms, and one under 750 ms is accepted; after three slower
        // ones the check below the loop fails.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Each attempt needs a fresh connected client, since a query left without a response
            // clears the connection and the next call would then include a new probe.
            auto client = connectedClient();
            took = timed([&] {
                       const ApiOutcome outcome = call.onApi(*client);
                       EXPECT_FALSE(outcome.ok);
                       EXPECT_EQ(outcome.status, c.status);
                       if (c.endpoint == PutSettings) {
                           EXPECT_EQ(client->getLastError(), "PUT /settings: transport error");
                       }
                   }).count();
            // Ends the 60 s delay now, so that a stalled answer does not linger into the next
            // attempt.
            service.releaseDelayed();
            // The tenth below the timeout allows for timers that end slightly early. This bound is
            // checked on every attempt, as load can only lengthen a wait.
            EXPECT_GE(took, c.readTimeoutMs * 9 / 10);
            if (took < c.readTimeoutMs + 500) {
                break;
            }
        }
        // Judges the last attempt made, which is the one that broke the loop or the third.
        EXPECT_LT(took, c.readTimeoutMs + 500);
    }
}

}  // namespace
}  // namespace quillon::test
