// How the application-level client reads the contract layer's outcomes as DriverErrors: from
// the typed records (DriverCallFailure, the command status enums), never from the texts, which
// are passed on as the errors' messages. Private to the library.
#pragma once

#include <string>

#include "steamvr/driver_client.h"

namespace quillon::steamvr::detail {

// A reading of one call: its error, if any, and what it says about the connection.
struct CallReading {
    std::optional<DriverError> error;
    // The port in use refused the connection, or the service was known and the probe found
    // none: the connection is lost.
    bool lostConnection = false;
    // Sent, and no whole answer came: the endpoint may hang while the service answers the
    // others. The client probes to tell which.
    bool unanswered = false;
};

// A query that returned nothing, with the client's getLastError() and getLastFailure() after
// it; `connectedBefore` is the client's isConnected() before the call.
CallReading readFailedQuery(const DriverCallFailure& failure, const std::string& lastError,
                            bool connectedBefore);

// A command's outcome, with the client's getLastFailure() and getLastError() after it.
CallReading readTrainingCommand(const TrainingCommandResult& result,
                                const DriverCallFailure& failure, const std::string& lastError);
CallReading readPutSettings(const PutSettingsResult& result, const DriverCallFailure& failure,
                            const std::string& lastError);
CallReading readClearError(bool ok, const DriverCallFailure& failure, const std::string& lastError);
CallReading readDebugTrigger(const DebugTriggerResult& result, bool connectedBefore);

// `text` with each byte outside well-formed UTF-8 written as \xHH: the service's
// bytes (a parse error quoting its body) reach the client's texts only this way.
std::string validUtf8(const std::string& text);

DriverError cancelledError();
// A call on a client made before fork(), in the child.
DriverError forkedError();
// A call refused because kMaxQueuedDriverCalls calls wait already: Unavailable, status 0.
DriverError queueFullError();

}  // namespace quillon::steamvr::detail
