// What answering a request under a fault needs of the emulator, for the answers of the fault
// kinds' table (fault_kinds.h). Filled by the emulator for one request, on a serving thread.
#pragma once

#include <chrono>
#include <functional>

#include "serving/http_server.h"

namespace quillon::driver_emulator {

struct FaultAnswering {
    using Produce = std::function<serving::Response()>;

    // The model's answer to the request. The model handles the request when this is called,
    // and only then: a kind that never calls it leaves the model as it was.
    Produce produce;
    // An answer that waits in the emulator's queue until `due` (Instant::max(): until the
    // client leaves, a reset or a stop), where a reset ends it with 503 "reset" before `made`
    // runs. The serving layer watches the client meanwhile.
    std::function<serving::Answer(std::chrono::steady_clock::time_point due, Produce made)> wait;

    // What the kind answers.
    serving::Answer answer;
};

}  // namespace quillon::driver_emulator
