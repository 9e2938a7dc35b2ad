// The scripted runtime over the stand-in (openvr_sim), for builds without the OpenVR SDK: the
// stand-in follows the script's control folder, in this process and in a program the test
// starts with childEnvironment().
#include <openvr_sim.h>

#include "tests/support/vr_runtime_script_control.h"

namespace quillon::test {
namespace {

class SimRuntimeScript final : public ControlledRuntimeScript {
public:
    SimRuntimeScript() {
        openvr_sim::reset();
        openvr_sim::useControlFolder(control().folder().string());
    }
    ~SimRuntimeScript() override {
        openvr_sim::useControlFolder("");
        openvr_sim::reset();
    }

    void setInstalled(bool installed) override {
        change([&](vrcontrol::Script& script) { script.installed = installed; });
    }

    std::vector<std::pair<std::string, std::string>> childEnvironment() const override {
        return {{vrcontrol::kControlVariable, control().folder().string()}};
    }
};

}  // namespace

std::unique_ptr<VRRuntimeScript> createVRRuntimeScript() {
    return std::make_unique<SimRuntimeScript>();
}

}  // namespace quillon::test
