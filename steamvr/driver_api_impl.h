// DriverApi, the implementation of IDriverApi. Private to the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "steamvr/driver_api.h"
#include "steamvr/driver_endpoints.h"

namespace quillon::steamvr {

// Why a request got no response, as far as the calls tell the HTTP library's errors apart.
enum class TransportError {
    None,
    Connection,         // refused: nothing listens
    ConnectionTimeout,  // not accepted in time
    Read,
    Write,
    Other,
};

class DriverApi final : public IDriverApi {
public:
    DriverApi(const std::string& host, std::int32_t firstPort, std::int32_t lastPort);
    ~DriverApi() override;

    DriverApi(const DriverApi&) = delete;
    DriverApi& operator=(const DriverApi&) = delete;

    ConnectResult connect() override;
    void disconnect() override;
    bool isConnected() const override;
    bool checkStatus() override;
    std::int32_t getPort() const override;
    std::string getLastError() const override;
    DriverCallFailure getLastFailure() const override;
    bool isDetectionActive() override;
    std::optional<DriverState> getState() override;
    std::optional<Settings> getSettings() override;
    std::optional<std::vector<AudioDevice>> getDevices() override;
    std::optional<TelemetryLevel> getTelemetryLevel() override;
    PutSettingsResult putSettings(const Settings& settings) override;
    bool clearError() override;
    TrainingCommandResult startTraining() override;
    std::optional<TrainingProgress> getTrainingProgress() override;
    TrainingCommandResult finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                           std::optional<float> threshold) override;
    TrainingCommandResult cancelTraining() override;
    TrainingCommandResult recomputeTraining(float sensitivity) override;
    std::optional<HealthStatus> getHealth() override;
    DebugTriggerResult debugTrigger() override;

private:
    // What came back from one request: a response, or why there was none.
    struct Reply {
        bool answered = false;
        int status = 0;
        std::string body;
        TransportError error = TransportError::Other;
    };

    // How a command maps the answers it tells apart (the error-body keys of 400, 409 and 503,
    // when read) and which text follows a refused connection.
    struct CommandAnswers {
        const char* refusedEnding;
        bool reads400;
        bool reads409;
        bool reads503;
    };

    enum class CommandStatus { Ok, ValidationRejected, NotConnected, Failed, Conflict };

    struct CommandOutcome {
        CommandStatus status = CommandStatus::Failed;
        std::optional<std::string> first;
        std::optional<std::string> reason;
    };

    static std::string requestName(DriverEndpoint endpoint);
    // Why an answer nested deeper than common::kMaxJsonDepth was not parsed.
    static std::string tooDeepText();

    bool ensureConnected();
    // Sets the last error and its typed record together.
    void fail(std::string text, DriverCallFailure::Kind kind, int httpStatus = 0);
    // The record of a request that got no response.
    static DriverCallFailure::Kind unanswered(const Reply& reply);
    // Sends one request to (host, port) on a client of its own; never throws.
    Reply send(DriverEndpoint endpoint, std::int32_t toPort, const std::string& body = {}) const;

    // The query pattern: connect if needed, GET, require 200, read the body with `read`.
    template <typename Record>
    std::optional<Record> query(DriverEndpoint endpoint, Record (*read)(const nlohmann::json&));

    // The command pattern: connect if needed (else ": not connected"), send `body`, then map
    // the answer by `answers`.
    CommandOutcome command(DriverEndpoint endpoint, const std::string& body,
                           const CommandAnswers& answers);
    TrainingCommandResult trainingCommand(DriverEndpoint endpoint, const std::string& body,
                                          const CommandAnswers& answers);

    std::string host;
    // The numeric address `host` resolved to when the service was last found; what requests
    // connect to, so that a name is looked up once per probe, not once per request.
    std::string address;
    std::int32_t firstPort;
    std::int32_t lastPort;
    std::int32_t port = 0;
    bool connected = false;
    std::string lastError;
    DriverCallFailure lastFailure;
    std::chrono::steady_clock::time_point lastDetectionCheck{};
    bool detectionActiveCache = false;
};

template <typename Record>
std::optional<Record> DriverApi::query(DriverEndpoint endpoint,
                                       Record (*read)(const nlohmann::json&)) {
    if (!ensureConnected()) {
        return std::nullopt;
    }
    Reply reply = send(endpoint, port);
    if (!reply.answered || reply.status != 200) {
        if (reply.answered) {
            fail(requestName(endpoint) + " failed", DriverCallFailure::Kind::Status, reply.status);
        } else {
            fail(requestName(endpoint) + " failed", unanswered(reply));
            connected = false;
        }
        return std::nullopt;
    }
    // Parsing is recursive, and slow and hungry on a deep document; no answer of the service
    // nests more than a few levels.
    if (!common::withinJsonDepth(reply.body)) {
        fail(requestName(endpoint) + " parse: " + tooDeepText(), DriverCallFailure::Kind::BadBody,
             reply.status);
        return std::nullopt;
    }
    try {
        return read(nlohmann::json::parse(reply.body));
    } catch (const nlohmann::json::exception& e) {
        fail(requestName(endpoint) + " parse: " + e.what(), DriverCallFailure::Kind::BadBody,
             reply.status);
        return std::nullopt;
    }
}

}  // namespace quillon::steamvr
