/*
 * Drives a scripted VR runtime through files: each setter changes a script held in memory and
 * writes it whole to a control folder, and calls() reads back what the runtime logged there. The
 * folder lies under a root directory unique to the object, made in the constructor and deleted
 * with everything in it by the destructor. Installing and removing the runtime is left to the
 * derived classes, which use the same root and script.
 */
#include "tests/support/vr_runtime_script_control.h"

#include <random>
#include <string>
#include <system_error>

namespace quillon::test {
namespace {

// A fresh folder: tests of several processes run at once, each with its own runtime.
std::filesystem::path freshRoot() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate =
            base / ("quillon-vr-" + std::to_string(random()) + std::to_string(random()));
        std::error_code error;
        // Returns false when the name already exists, so a folder made by another process is not
        // shared and a new name is drawn.
        if (std::filesystem::create_directory(candidate, error)) {
            return candidate;
        }
    }
}

VRRuntimeCall::Kind kindOf(vrcontrol::Call::Kind kind) {
    switch (kind) {
        case vrcontrol::Call::Kind::Init:
            return VRRuntimeCall::Kind::Init;
        case vrcontrol::Call::Kind::Shutdown:
            return VRRuntimeCall::Kind::Shutdown;
        case vrcontrol::Call::Kind::EventRead:
            return VRRuntimeCall::Kind::EventRead;
        case vrcontrol::Call::Kind::AcknowledgeQuit:
            return VRRuntimeCall::Kind::AcknowledgeQuit;
    }
    // Reached only for a value outside the enumerators, since each of them returns above.
    return VRRuntimeCall::Kind::Init;
}

}  // namespace

ControlledRuntimeScript::ControlledRuntimeScript()
    : root_(freshRoot()), control_(root_ / "control") {
    // Writes the default script at once, so the folder holds a complete one before a setter is
    // called.
    control_.writeScript(script_);
}

ControlledRuntimeScript::~ControlledRuntimeScript() {
    // Taking an error_code keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    std::filesystem::remove_all(root_, error);
}

void ControlledRuntimeScript::setHmdPresent(bool present) {
    change([&](vrcontrol::Script& script) { script.hmdPresent = present; });
}

void ControlledRuntimeScript::setInitError(vr::EVRInitError error) {
    change([&](vrcontrol::Script& script) { script.initError = static_cast<std::int32_t>(error); });
}

void ControlledRuntimeScript::queueEvent(std::uint32_t eventType) {
    control_.queueEvent(eventType);
}

std::vector<VRRuntimeCall> ControlledRuntimeScript::calls() const {
    std::vector<VRRuntimeCall> result;
    for (const vrcontrol::Call& call : control_.calls()) {
        result.push_back(VRRuntimeCall{kindOf(call.kind), call.eventType, call.at});
    }
    return result;
}

std::string ControlledRuntimeScript::describeInitError(vr::EVRInitError error) const {
    // Between connections the SDK's loader answers from its own table, which is where the
    // runtime layer's error text comes from after a failed VR_Init.
    return vr::VR_GetVRInitErrorAsEnglishDescription(error);
}

}  // namespace quillon::test
