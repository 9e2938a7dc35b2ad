// The scripted runtime over the stand-in (openvr_sim), for builds without the OpenVR SDK.
#include <openvr_sim.h>

#include "tests/support/vr_runtime_script.h"

namespace quillon::test {
namespace {

VRRuntimeCall::Kind kindOf(openvr_sim::Call::Kind kind) {
    switch (kind) {
        case openvr_sim::Call::Kind::Init:
            return VRRuntimeCall::Kind::Init;
        case openvr_sim::Call::Kind::Shutdown:
            return VRRuntimeCall::Kind::Shutdown;
        case openvr_sim::Call::Kind::EventRead:
            return VRRuntimeCall::Kind::EventRead;
        case openvr_sim::Call::Kind::AcknowledgeQuit:
            return VRRuntimeCall::Kind::AcknowledgeQuit;
    }
    return VRRuntimeCall::Kind::Init;
}

class SimRuntimeScript final : public VRRuntimeScript {
public:
    SimRuntimeScript() {
        openvr_sim::reset();
        openvr_sim::setRuntimeInstalled(true);
        openvr_sim::setHmdPresent(true);
    }
    ~SimRuntimeScript() override { openvr_sim::reset(); }

    void setInstalled(bool installed) override { openvr_sim::setRuntimeInstalled(installed); }
    void setHmdPresent(bool present) override { openvr_sim::setHmdPresent(present); }
    void setInitError(vr::EVRInitError error) override { openvr_sim::setInitError(error); }
    void queueEvent(std::uint32_t eventType) override { openvr_sim::queueEvent(eventType); }

    std::vector<VRRuntimeCall> calls() const override {
        std::vector<VRRuntimeCall> result;
        for (const openvr_sim::Call& call : openvr_sim::calls()) {
            result.push_back(VRRuntimeCall{kindOf(call.kind), call.eventType, call.at});
        }
        return result;
    }

    std::vector<std::pair<std::string, std::string>> childEnvironment() const override {
        return {};
    }

    std::string describeInitError(vr::EVRInitError error) const override {
        return vr::VR_GetVRInitErrorAsEnglishDescription(error);
    }
};

}  // namespace

std::unique_ptr<VRRuntimeScript> createVRRuntimeScript() {
    return std::make_unique<SimRuntimeScript>();
}

}  // namespace quillon::test
