// How the application-level client reads the contract layer's outcomes as DriverErrors.
// Private to the library.
#pragma once

#include <string>

#include "steamvr/driver_client.h"

namespace quillon::steamvr::detail {

// A reading of one call: its error, if any, and whether it lost the connection (no answer,
// or a refused connection, on the port in use).
struct CallReading {
    std::optional<DriverError> error;
    bool lostConnection = false;
};

// A query that returned nothing. `name` is "GET /state"; `connectedBefore` and
// `connectedAfter` are the client's isConnected() around the call.
CallReading readFailedQuery(const std::string& name, const std::string& lastError,
                            bool connectedBefore, bool connectedAfter);

// A command's outcome, with the client's getLastError() after it.
CallReading readTrainingCommand(const TrainingCommandResult& result, const std::string& lastError);
CallReading readPutSettings(const PutSettingsResult& result, const std::string& lastError);
CallReading readClearError(bool ok, const std::string& lastError);
CallReading readDebugTrigger(const DebugTriggerResult& result, bool connectedBefore);

DriverError cancelledError();
// A call on a client made before fork(), in the child.
DriverError forkedError();
// A call refused because kMaxQueuedDriverCalls calls wait already: Unavailable, status 0.
DriverError queueFullError();

}  // namespace quillon::steamvr::detail
