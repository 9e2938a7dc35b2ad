/*
 * Runs each input through the two body validators directly, then through a fresh model's training
 * routes, and aborts if their verdicts differ.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "driver_emulator/driver_model.h"
#include "driver_emulator/request_validation.h"

// The emulator answers any finalize or recompute body with 200 or 400 while a training is
// ready: 400 exactly when the validator refuses the body, naming a reason.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillon::driver_emulator;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const FinalizeCheck finalize = validateFinalizeBody(body);
    const RecomputeCheck recompute = validateRecomputeBody(body);
    if ((!finalize.request && finalize.error.reason.empty()) ||
        (!recompute.sensitivity && recompute.error.reason.empty())) {
        std::abort();
    }

    // Made anew for each input, so that no training state carries over from the one before.
    ManualClock clock;
    ModelOptions options;
    options.clock = clock.clock();
    options.training.target = 2;
    options.training.previewAfter = 1;
    DriverModel model(options);
    model.handle("POST", "/training/start", "");
    clock.advance(std::chrono::seconds(1));
    // Both requests meet the same training, so a recompute, accepted or refused, must leave it
    // ready to finalize.
    const int recomputed = model.handle("POST", "/training/recompute", body).status;
    const int finalized = model.handle("POST", "/training/finalize", body).status;
    // A body that only the finalize validator accepts must give 400 here, then 200.
    if (recomputed != (recompute.sensitivity ? 200 : 400) ||
        finalized != (finalize.request ? 200 : 400)) {
        std::abort();
    }
    return 0;
}
