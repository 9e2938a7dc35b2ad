// The control folder of a scripted VR runtime: what a test (or an application developer) wants
// the runtime to do, and what the runtime saw. Shared by the stand-in (openvr_sim, when
// QUILLON_VR_CONTROL names a folder) and the fake runtime behind the OpenVR SDK's loader, which
// is unloaded at every shutdown and so keeps nothing in memory. Plain files, written so that a
// reader and a writer may work at once, also from two processes:
//   script       "installed 1", "hmd_present 1", "init_error 0" lines; replaced whole (written
//                to a temporary file, then renamed over), so a reader sees the old or the new.
//   events       appended by the script, one event type (decimal) a line.
//   events_read  how many of them the runtime handed over; written only by the runtime, whole.
//   calls        appended by the runtime, one write a line: "<kind> <event type> <steady ns>",
//                kind one of init, shutdown, event, acknowledge_quit; the time is the steady
//                clock's count since its epoch (one clock for all processes of the machine).
// A line not ended by a newline is being written and is not read yet. One connected client at a
// time takes events (the runtime serves one application).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quillon::vrcontrol {

// The variable that names a control folder for the stand-in and the fake runtime. Unset, the
// fake runtime uses "control" inside its runtime folder's parent, and the stand-in its
// in-process script (openvr_sim.h).
inline constexpr const char* kControlVariable = "QUILLON_VR_CONTROL";

struct Script {
    bool installed = true;
    bool hmdPresent = true;
    std::int32_t initError = 0;  // vr::EVRInitError; 0 lets VR_Init succeed
};

struct Call {
    enum class Kind { Init, Shutdown, EventRead, AcknowledgeQuit };
    Kind kind = Kind::Init;
    std::uint32_t eventType = 0;
    std::chrono::steady_clock::time_point at;
};

class RuntimeControl {
public:
    // Creates the folder when it is missing.
    explicit RuntimeControl(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }

    // The script side.
    void writeScript(const Script& script) const;
    void queueEvent(std::uint32_t eventType) const;
    std::vector<Call> calls() const;
    // Forgets queued events and seen calls (the script is kept).
    void clear() const;

    // The runtime side. Missing or unreadable, the script is the default one.
    Script readScript() const;
    // The next event not handed over yet, which counts as handed over from now on.
    std::optional<std::uint32_t> takeEvent() const;
    void record(Call::Kind kind, std::uint32_t eventType = 0) const;

private:
    std::filesystem::path folder_;
};

// The folder named by QUILLON_VR_CONTROL, if any.
std::optional<std::filesystem::path> controlFolderFromEnvironment();

}  // namespace quillon::vrcontrol
