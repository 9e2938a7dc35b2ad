// Validation of the bodies the emulated driver service accepts: the settings document of
// PUT /settings and the bodies of POST /training/finalize and /training/recompute.
//
// Each validator takes the raw body, never throws and either accepts it or names the first
// offending field ("detection.sensitivity"; empty for the body as a whole) with a reason, which
// the service answers as 400 {"field": ..., "reason": ...}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillon::driver_emulator {

struct ValidationError {
    std::string field;
    std::string reason;
};

// The settings document to store: the defaults, overlaid with every key of the body.
struct SettingsCheck {
    std::optional<nlohmann::json> document;
    ValidationError error;  // when `document` is empty
};

// A settings document is an object of the known sections and keys, each of its JSON type and
// within its range (see the model table in docs/emulator.md). Unknown keys are refused; absent keys
// take their defaults.
SettingsCheck validateSettingsDocument(std::string_view body);

// The settings document the service starts with.
const nlohmann::json& defaultSettingsDocument();

struct FinalizeRequest {
    bool confirm = false;
    std::optional<double> sensitivity;
    std::optional<double> threshold;
};

struct FinalizeCheck {
    std::optional<FinalizeRequest> request;
    ValidationError error;
};

// {"confirm": boolean, "sensitivity"?: number in [0, 1], "threshold"?: number in [0, 1]}.
FinalizeCheck validateFinalizeBody(std::string_view body);

struct RecomputeCheck {
    std::optional<double> sensitivity;
    ValidationError error;
};

// {"sensitivity": number in [0, 1]}.
RecomputeCheck validateRecomputeBody(std::string_view body);

}  // namespace quillon::driver_emulator
