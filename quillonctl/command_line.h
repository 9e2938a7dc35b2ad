// What a quillonctl command line gives: the options every command takes, and those of the
// commands (each command reads its own). Text the service would receive is kept as typed until
// the command's check converts it exactly (see arguments.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillonctl/settings_edit.h"
#include "steamvr/driver_api.h"
#include "steamvr/driver_settings.h"

namespace quillon::quillonctl {

struct Command;

struct CommandLine {
    // Every command's.
    std::string host = steamvr::kDefaultDriverHost;
    bool json = false;
    bool verbose = false;
    bool quiet = false;

    // The command chosen, once parsed.
    const Command* command = nullptr;

    // --watch, --duration S (health, state, level, train progress, vr status, vr events).
    bool watch = false;
    std::optional<std::string> durationText;
    std::optional<double> duration;

    // settings get [KEY]; an empty KEY is given, and unknown.
    std::optional<std::string> key;
    // settings set KEY=VALUE ...
    std::vector<std::string> assignments;
    std::vector<SettingsEdit> edits;
    // settings put FILE
    std::string settingsFile;
    std::optional<steamvr::Settings> newSettings;

    // train finalize, train recompute.
    std::optional<std::string> sensitivityText;
    std::optional<std::string> thresholdText;
    std::optional<float> sensitivity;
    std::optional<float> threshold;
    bool discard = false;

    // completion SHELL
    std::string shell;
};

}  // namespace quillon::quillonctl
