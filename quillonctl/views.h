// quillonctl's live views: they run until the thing they show ends, Ctrl+C (SIGINT or
// SIGTERM) or the given duration, and leave the terminal as they found it. On a terminal they
// redraw one line in place; otherwise, and with --json, they print one line per update.
#pragma once

#include <optional>

#include "quillonctl/quillonctl.h"
#include "steamvr/driver_api.h"
#include "steamvr/vr_input.h"

namespace quillon::quillonctl {

struct ViewOptions {
    bool json = false;
    // Seconds until the view ends by itself; empty for no limit.
    std::optional<double> duration;
};

// The level meter: the library's poller at its visible cadence reads the level for each frame.
int watchLevel(steamvr::IDriverApi& driver, Console console, const ViewOptions& options);

// A progress bar of samples toward the target until the training leaves "collecting"; then
// the final progress with its preview.
int watchTraining(steamvr::IDriverApi& driver, Console console, const ViewOptions& options);

// Initialises `vr` and prints its events until the runtime asks to quit; kUnreachable when it
// cannot be initialised.
int watchVrEvents(steamvr::IVRInput& vr, Console console, const ViewOptions& options);

}  // namespace quillon::quillonctl
