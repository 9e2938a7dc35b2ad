// What the two scripted runtimes share: a control folder of their own for one test
// (openvr_fake_runtime/runtime_control.h), made in the temporary folder and removed after.
#pragma once

#include <filesystem>

#include "openvr_fake_runtime/runtime_control.h"
#include "tests/support/vr_runtime_script.h"

namespace quillon::test {

class ControlledRuntimeScript : public VRRuntimeScript {
public:
    // `root` is made, empty, and holds the control folder ("control") and whatever the backend
    // lays out beside it.
    ControlledRuntimeScript();
    ~ControlledRuntimeScript() override;

    void setHmdPresent(bool present) override;
    void setInitError(vr::EVRInitError error) override;
    void queueEvent(std::uint32_t eventType) override;
    std::vector<VRRuntimeCall> calls() const override;
    std::string describeInitError(vr::EVRInitError error) const override;

protected:
    const std::filesystem::path& root() const { return root_; }
    const vrcontrol::RuntimeControl& control() const { return control_; }
    // Changes the script and writes it whole.
    template <typename Change>
    void change(Change&& change) {
        change(script_);
        control_.writeScript(script_);
    }

private:
    std::filesystem::path root_;
    vrcontrol::RuntimeControl control_;
    vrcontrol::Script script_;
};

}  // namespace quillon::test
