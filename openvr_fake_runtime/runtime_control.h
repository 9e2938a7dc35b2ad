// The control folder of a scripted VR runtime: what a test (or an application developer) wants
// the runtime to do, and what the runtime saw. Shared by the stand-in (openvr_sim, when
// QUILLON_VR_CONTROL names a folder) and the fake runtime behind the OpenVR SDK's loader, which
// is unloaded at every shutdown and so keeps nothing in memory. Plain files, written so that a
// reader and a writer may work at once, also from two processes:
//   script       lines "installed 0|1", "hmd_present 0|1", "init_error <decimal int32>" (a key,
//                spaces or tabs, the value); replaced whole (written to a temporary file, then
//                renamed over), so a reader sees the old or the new. A key missing keeps its
//                default; a later line wins. Any other line (another value, "false", "0x79", a
//                number out of range, a third word) is ignored and said on the standard error,
//                once for each content of the script (the fake runtime is loaded afresh at
//                each connection attempt and says it again then); blank lines are ignored quietly.
//   events       appended by the script, one event type (decimal) a line.
//   events_read  "<count> <byte offset>": how many of them the runtime handed over and where
//                the next line begins; written only by the runtime, whole.
//                A count above the events there are (`events` was removed alone) starts over.
//                An event is handed over only once its count is written: in a folder the
//                runtime cannot write, none is.
//   calls        appended by the runtime, one write a line: "<kind> <event type> <steady ns>",
//                kind one of init, shutdown, event, acknowledge_quit; the time is the steady
//                clock's count since its epoch (one clock for all processes of the machine).
// A line not ended by a newline is being written and is not read yet; a line may end with
// "\r\n", and a file may start with a UTF-8 byte order mark. Only regular files (links followed)
// of at most kMaxFileBytes are read: anything else (a folder, a FIFO, a device, a bigger file)
// or a failed read is a missing file. Nothing here throws; a write that fails has no effect.
// One connected client at a time takes events (the runtime serves one application). Events are
// the folder's, not a connection's: one queued while no application is connected is handed to
// the next that connects (a quit queued then quits it), and N quits queued at once are N
// connections that each quit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quillon::vrcontrol {

// The variable that names a control folder for the stand-in and the fake runtime. Unset, the
// fake runtime uses "control" inside its runtime folder's parent, and the stand-in its
// in-process script (openvr_sim.h).
inline constexpr const char* kControlVariable = "QUILLON_VR_CONTROL";

// The most of one control file that is read; a bigger file is unreadable (about 1 million
// events, or 100 000 calls, fit).
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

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
    explicit RuntimeControl(std::filesystem::path folder) noexcept;

    const std::filesystem::path& folder() const { return folder_; }

    // The script side.
    void writeScript(const Script& script) const noexcept;
    void queueEvent(std::uint32_t eventType) const noexcept;
    std::vector<Call> calls() const noexcept;
    // Forgets queued events (with their count) and seen calls; the script is kept.
    void clear() const noexcept;

    // The runtime side. Missing or unreadable, the script is the default one.
    Script readScript() const noexcept;
    // The next event not handed over yet, which counts as handed over from now on; none while
    // that count cannot be written.
    std::optional<std::uint32_t> takeEvent() const noexcept;
    void record(Call::Kind kind, std::uint32_t eventType = 0) const noexcept;

private:
    std::filesystem::path folder_;
};

// The folder named by QUILLON_VR_CONTROL, if any.
std::optional<std::filesystem::path> controlFolderFromEnvironment() noexcept;

}  // namespace quillon::vrcontrol
