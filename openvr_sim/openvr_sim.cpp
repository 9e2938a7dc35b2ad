/*
 * Keeps one process-wide state behind the OpenVR calls and the functions that script them. A call
 * that reaches the runtime locks that state, counts itself, and then gets its answer from the
 * in-process fields or, once a control folder is set, from the folder's files. The setters change
 * only the in-process fields, so their values have no effect while a folder is in use. Events are
 * handed out only between a VR_Init that succeeded and the next VR_Shutdown.
 */
#include "openvr_sim.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "openvr_fake_runtime/runtime_control.h"

namespace openvr_sim {
namespace {

// The two Kind enums are separate types, so they are matched by name and not by number. The return
// after the switch is reached only by a value outside the enum.
quillon::vrcontrol::Call::Kind controlKind(Call::Kind kind) {
    using Control = quillon::vrcontrol::Call::Kind;
    switch (kind) {
        case Call::Kind::Init:
            return Control::Init;
        case Call::Kind::Shutdown:
            return Control::Shutdown;
        case Call::Kind::EventRead:
            return Control::EventRead;
        case Call::Kind::AcknowledgeQuit:
            return Control::AcknowledgeQuit;
    }
    return Control::Init;
}

struct Runtime {
    std::mutex mutex;
    bool runtimeInstalled = false;
    bool hmdPresent = false;
    vr::EVRInitError initError = vr::VRInitError_None;
    bool connected = false;
    std::deque<std::uint32_t> queue;
    // Filled by position: the -1 must stay in the place of lastApplicationType.
    CallCounts counts{0, 0, 0, 0, 0, 0, -1};
    std::vector<Call> log;
    // When set, it replaces the script fields and the queue, but not counts and log.
    std::optional<quillon::vrcontrol::RuntimeControl> control;

    // Runs at the first use of runtime(), so the environment is looked at once; later only
    // useControlFolder changes the source.
    Runtime() {
        if (auto folder = quillon::vrcontrol::controlFolderFromEnvironment()) {
            control.emplace(*folder);
        }
    }

    // Under the mutex.
    void record(Call::Kind kind, std::uint32_t eventType = 0) {
        log.push_back(Call{kind, eventType, std::chrono::steady_clock::now()});
        if (control) {
            control->record(controlKind(kind), eventType);
        }
    }

    // Under the mutex.
    quillon::vrcontrol::Script script() const {
        // Read again for each call, so a script replaced by another process takes effect at the
        // next call.
        if (control) {
            return control->readScript();
        }
        return quillon::vrcontrol::Script{runtimeInstalled, hmdPresent, initError};
    }

    // Under the mutex.
    std::optional<std::uint32_t> takeEvent() {
        if (control) {
            return control->takeEvent();
        }
        if (queue.empty()) {
            return std::nullopt;
        }
        const std::uint32_t type = queue.front();
        queue.pop_front();
        return type;
    }
};

// Built on first use, which also works when the first caller is another file's static initializer.
Runtime& runtime() {
    static Runtime instance;
    return instance;
}

class SimSystem final : public vr::IVRSystem {
public:
    bool PollNextEvent(vr::VREvent_t* pEvent, std::uint32_t uncbVREvent) override {
        Runtime& rt = runtime();
        std::lock_guard<std::mutex> lock(rt.mutex);
        ++rt.counts.pollNextEvent;
        // Checked before an event is taken, so a refused poll is counted but loses no event.
        if (pEvent == nullptr || uncbVREvent != sizeof(vr::VREvent_t) || !rt.connected) {
            return false;
        }
        const auto type = rt.takeEvent();
        if (!type) {
            return false;
        }
        // Clears the fields that are not scripted, so the caller never sees leftovers from its
        // previous event.
        std::memset(pEvent, 0, sizeof(vr::VREvent_t));
        pEvent->eventType = *type;
        // Polls that find nothing return earlier: they show in the counts but not in the log.
        rt.record(Call::Kind::EventRead, pEvent->eventType);
        return true;
    }

    void AcknowledgeQuit_Exiting() override {
        Runtime& rt = runtime();
        std::lock_guard<std::mutex> lock(rt.mutex);
        // Only counted and logged; the connection stays open until VR_Shutdown.
        ++rt.counts.acknowledgeQuit;
        rt.record(Call::Kind::AcknowledgeQuit);
    }
};

// Holds no state of its own, so each successful VR_Init can return this same object. It outlives
// VR_Shutdown; a poll through an old pointer then returns false.
SimSystem systemInstance;

}  // namespace

// Leaves the control folder and its files as they are. It also disconnects, so an interface
// obtained earlier yields no events until the next successful VR_Init.
void reset() {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.runtimeInstalled = false;
    rt.hmdPresent = false;
    rt.initError = vr::VRInitError_None;
    rt.connected = false;
    rt.queue.clear();
    rt.counts = CallCounts{0, 0, 0, 0, 0, 0, -1};
    rt.log.clear();
}

void setRuntimeInstalled(bool installed) {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.runtimeInstalled = installed;
}

void setHmdPresent(bool present) {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.hmdPresent = present;
}

void setInitError(vr::EVRInitError error) {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.initError = error;
}

void queueEvent(std::uint32_t eventType) {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.queue.push_back(eventType);
}

CallCounts callCounts() {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    return rt.counts;
}

void useControlFolder(const std::string& folder) {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    if (folder.empty()) {
        rt.control.reset();
    } else {
        // Replaces a folder set before. The connection and the in-process queue are kept, so an
        // open connection takes its next event from the new source.
        rt.control.emplace(folder);
    }
}

std::vector<Call> calls() {
    Runtime& rt = runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    return rt.log;
}

}  // namespace openvr_sim

namespace vr {

bool VR_IsRuntimeInstalled() {
    auto& rt = openvr_sim::runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    ++rt.counts.isRuntimeInstalled;
    return rt.script().installed;
}

bool VR_IsHmdPresent() {
    auto& rt = openvr_sim::runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    ++rt.counts.isHmdPresent;
    return rt.script().hmdPresent;
}

IVRSystem* VR_Init(EVRInitError* peError, EVRApplicationType eApplicationType,
                   const char* /*pStartupInfo*/) {
    auto& rt = openvr_sim::runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    ++rt.counts.init;
    rt.record(openvr_sim::Call::Kind::Init);
    rt.counts.lastApplicationType = static_cast<int>(eApplicationType);
    const quillon::vrcontrol::Script script = rt.script();
    // A scripted error wins over a missing runtime: with installed false, initError 108 reports
    // 108, while initError 0 reports 100. The headset flag plays no part here.
    auto error = static_cast<EVRInitError>(script.initError);
    if (error == VRInitError_None && !script.installed) {
        error = VRInitError_Init_InstallationNotFound;
    }
    if (peError != nullptr) {
        *peError = error;
    }
    // A failed call leaves `connected` as it was, so it does not end an earlier connection.
    if (error != VRInitError_None) {
        return nullptr;
    }
    rt.connected = true;
    return &openvr_sim::systemInstance;
}

// Events still queued are kept and go to the next connection.
void VR_Shutdown() {
    auto& rt = openvr_sim::runtime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    ++rt.counts.shutdown;
    rt.record(openvr_sim::Call::Kind::Shutdown);
    rt.connected = false;
}

// Returns string literals, which the caller must not free. Values without their own case,
// VRInitError_Unknown among them, share the default text.
const char* VR_GetVRInitErrorAsEnglishDescription(EVRInitError error) {
    switch (error) {
        case VRInitError_None:
            return "No error (0)";
        case VRInitError_Init_InstallationNotFound:
            return "Installation not found (100)";
        case VRInitError_Init_HmdNotFound:
            return "Headset not found (108)";
        case VRInitError_Init_NoServerForBackgroundApp:
            return "No runtime server for a background application (121)";
        default:
            return "Unknown OpenVR initialization error";
    }
}

}  // namespace vr
