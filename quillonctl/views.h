// quillonctl's live views: they run until the thing they show ends, a signal (see
// InterruptScope) or the given duration, and leave the terminal as they found it. On a
// terminal the level meter and the training's progress redraw one line in place; otherwise,
// and with --json, every frame is a line of its own, with its time. A failed read is a frame
// too ("error"), and the view goes on; it returns the status of its last read: kSuccess,
// kServiceFailure, or kUnreachable when the service could not be found. A failed write of the
// output ends the view at once (the command reports it).
#pragma once

#include <optional>
#include <string>

#include "quillonctl/quillonctl.h"
#include "steamvr/driver_api.h"
#include "steamvr/vr_input.h"
#include "steamvr/vr_session.h"

namespace quillon::quillonctl {

struct ViewOptions {
    bool json = false;
    // No failure texts on the standard error.
    bool quiet = false;
    // Seconds until the view ends by itself; empty for no limit.
    std::optional<double> duration;
    // Where the probe looked ("host H, ports A-B"), said when the service could not be found.
    std::string tried;
};

// The level meter, read by the library's poller at its visible cadence, with the detection
// threshold (1 - sensitivity), the peak of the last two seconds and a mark at each trigger.
int watchLevel(steamvr::IDriverApi& driver, Console console, const ViewOptions& options);

// A progress bar of samples toward the target until the training leaves "collecting"; then
// the final progress with its preview.
int watchTraining(steamvr::IDriverApi& driver, Console console, const ViewOptions& options);

// A line each time the state (or the health flags) change, and at the start.
int watchState(steamvr::IDriverApi& driver, Console console, const ViewOptions& options);
int watchHealth(steamvr::IDriverApi& driver, Console console, const ViewOptions& options);

// Initialises `vr` and prints its events until the runtime asks to quit; kUnreachable when it
// cannot be initialised.
int watchVrEvents(steamvr::IVRInput& vr, Console console, const ViewOptions& options);

// A VR session (createVRSession with its default options) and a line each time its state or
// reason changes, and at the start: the state's name, its reason, when the state began. It
// waits for the runtime, reconnects after a quit, and ends only by a signal, the duration, a
// failed write, or its output's reader going away, noticed within about 250 ms while it waits
// (Console::readerGone; it then ends as at a failed write): kSuccess. Its notifications run on
// the calling thread, between its waits.
int watchVrStatus(Console console, const ViewOptions& options);

}  // namespace quillon::quillonctl
