// The training workflow.
#include "steamvr/driver_api_impl.h"
#include "steamvr/driver_readers.h"

namespace quillon::steamvr {
// Shared by the four training commands: sends through command, then maps its status one to one
// onto the public enum. The switch has no default, so a compiler that warns about unhandled
// enumerators points here when CommandStatus grows.
TrainingCommandResult DriverApi::trainingCommand(DriverEndpoint endpoint, const std::string& body,
                                                 const CommandAnswers& answers) {
    CommandOutcome outcome = command(endpoint, body, answers);
    TrainingCommandResult result;
    switch (outcome.status) {
        case CommandStatus::Ok:
            result.status = TrainingCommandStatus::Ok;
            break;
        case CommandStatus::ValidationRejected:
            result.status = TrainingCommandStatus::ValidationRejected;
            break;
        case CommandStatus::NotConnected:
            result.status = TrainingCommandStatus::NotConnected;
            break;
        case CommandStatus::Failed:
            result.status = TrainingCommandStatus::Failed;
            break;
        case CommandStatus::Conflict:
            result.status = TrainingCommandStatus::Conflict;
            break;
    }
    // Moved only after the switch, as outcome gives up its texts here and is not used again.
    result.fieldOrError = std::move(outcome.first);
    result.reason = std::move(outcome.reason);
    return result;
}

// The only training command that sets reads503. The request carries an empty body, not an empty
// JSON object.
TrainingCommandResult DriverApi::startTraining() {
    return trainingCommand(DriverEndpoint::TrainingStart, "",
                           CommandAnswers{.refusedEnding = ": transport error",
                                          .reads400 = true,
                                          .reads409 = true,
                                          .reads503 = true});
}

// Absent keys have defaults, so an answer of {} reads as "idle" with 0 of 100 samples and is not a
// failure.
std::optional<TrainingProgress> DriverApi::getTrainingProgress() {
    return query(DriverEndpoint::TrainingProgress, &detail::readTrainingProgress);
}

TrainingCommandResult DriverApi::finalizeTraining(bool confirm, std::optional<float> sensitivity,
                                                  std::optional<float> threshold) {
    nlohmann::json body;
    // Written unconditionally, which also makes the body an object: a json value starts as null
    // and would otherwise be dumped as "null".
    body["confirm"] = confirm;
    // An absent option leaves its key out and sends no null or default, so with neither given the
    // body is {"confirm":true} or {"confirm":false}.
    if (sensitivity) {
        // Widening is exact, so 0.7f is sent as 0.699999988079071 and narrows back to the same
        // float. A value that is not finite is dumped as null, since JSON has no number for it.
        body["sensitivity"] = static_cast<double>(*sensitivity);
    }
    if (threshold) {
        body["threshold"] = static_cast<double>(*threshold);
    }
    // The service may take longer to answer a finalize: one second to read.
    return trainingCommand(DriverEndpoint::TrainingFinalize, body.dump(),
                           CommandAnswers{.refusedEnding = ": transport error",
                                          .reads400 = true,
                                          .reads409 = true,
                                          .reads503 = false});
}

// Sets none of the reads flags, whereas the other three commands set at least reads400 and
// reads409.
TrainingCommandResult DriverApi::cancelTraining() {
    return trainingCommand(DriverEndpoint::TrainingCancel, "",
                           CommandAnswers{.refusedEnding = ": transport error",
                                          .reads400 = false,
                                          .reads409 = false,
                                          .reads503 = false});
}

TrainingCommandResult DriverApi::recomputeTraining(float sensitivity) {
    nlohmann::json body;
    // Sent on every call, unlike the optional sensitivity of finalizeTraining, and widened in the
    // same way.
    body["sensitivity"] = static_cast<double>(sensitivity);
    return trainingCommand(DriverEndpoint::TrainingRecompute, body.dump(),
                           CommandAnswers{.refusedEnding = ": transport error",
                                          .reads400 = true,
                                          .reads409 = true,
                                          .reads503 = false});
}

}  // namespace quillon::steamvr
