// The fault grammar: one fault as written on the command line and in the control interface,
// the request it applies to, the kind (one of faultKinds()) and its modifiers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "driver_emulator/fault_kinds.h"

namespace quillon::driver_emulator {

// One fault as written on the command line and in the control interface,
// "METHOD /path=KIND" with KIND one of faultKinds():
//   "GET /state=503", "POST /training/finalize=delay:1500ms", "GET /health=drop",
//   "GET /settings=body:not json", "PUT /settings=reset-unapplied", "GET /state=hang",
//   "GET /state=truncate:10", "GET /state=dribble:2000ms", "GET /state=delay:100-900ms",
//   any of them followed by ",times:N" and/or ",rate:P" (e.g. "GET /state=503,times:2"),
//   or "device-lost". Spaces (any of C's isspace) around the request, its method and its path
//   are ignored; the kind is read as written.
struct FaultSpec {
    std::string request;  // "GET /state"; empty for device-lost
    Fault fault;
    bool deviceLost = false;
};

struct FaultSpecParse {
    std::optional<FaultSpec> spec;
    std::string error;
};

// The request must be one of the service's interface (DriverModel::takes), HEAD aside.
FaultSpecParse parseFaultSpec(std::string_view text);

// The grammar for a command line's help: every kind, the modifiers and which kinds let the
// request reach the model.
std::string faultGrammarHelp();

}  // namespace quillon::driver_emulator
