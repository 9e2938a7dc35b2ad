// A VR runtime client of our own that the OpenVR SDK's real loader (openvr_api) loads in place
// of SteamVR's, for testing an application's handling of the runtime without the runtime: its
// init outcome, headset, events and the calls it saw are in a control folder
// (runtime_control.h) that a test or a developer scripts. The folder is the one
// QUILLON_VR_CONTROL names, or "control" beside the runtime folder (VR_OVERRIDE). The loader
// unloads this library after a failed Init and at every shutdown, so nothing that must
// outlive a connection is kept here in memory.
//
// The loader finds it as <runtime>/bin/linux64/vrclient.so (Windows: <runtime>/bin/
// vrclient_x64.dll), asks VRClientCoreFactory for "IVRClientCore_003" and gets IVRSystem from
// it. Only the factory is exported.
#include <openvr.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "openvr_fake_runtime/runtime_control.h"

#if defined(_WIN32)
#define QUILLON_FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define QUILLON_FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using namespace vr;

using quillon::vrcontrol::Call;
using quillon::vrcontrol::RuntimeControl;

// The client core interface the loader talks to. It is not in the SDK's public headers; the
// loader calls it through its vtable, so the slots are these, in this order, and there is no
// virtual destructor.
class IVRClientCore {
public:
    virtual EVRInitError Init(EVRApplicationType applicationType, const char* startupInfo) = 0;
    virtual void Cleanup() = 0;
    virtual EVRInitError IsInterfaceVersionValid(const char* interfaceVersion) = 0;
    virtual void* GetGenericInterface(const char* nameAndVersion, EVRInitError* error) = 0;
    virtual bool BIsHmdPresent() = 0;
    virtual const char* GetEnglishStringForHmdError(EVRInitError error) = 0;
    virtual const char* GetIDForVRInitError(EVRInitError error) = 0;

protected:
    ~IVRClientCore() = default;
};

constexpr const char* kClientCoreVersion = "IVRClientCore_003";

// None only when even the folder's name could not be made (out of memory): nothing may throw
// out of a runtime call into the application, and a runtime without its folder is the default.
std::optional<RuntimeControl> control() noexcept {
    try {
        if (auto folder = quillon::vrcontrol::controlFolderFromEnvironment()) {
            return RuntimeControl(*folder);
        }
        const char* runtime = std::getenv("VR_OVERRIDE");
        std::filesystem::path folder =
            std::filesystem::path(runtime != nullptr ? runtime : ".").lexically_normal();
        if (!folder.has_filename()) {
            folder = folder.parent_path();  // a trailing separator
        }
        return RuntimeControl(folder.parent_path() / "control");
    } catch (...) {
        return std::nullopt;
    }
}

// Taking an event reads and rewrites the control folder's count: one taker at a time.
std::mutex takeMutex;

class FakeSystem final : public IVRSystem {
public:
    bool PollNextEvent(VREvent_t* event, uint32_t size) override {
        if (event == nullptr || size != sizeof(VREvent_t)) {
            return false;
        }
        std::lock_guard<std::mutex> lock(takeMutex);
        const auto runtimeControl = control();
        const auto type = runtimeControl ? runtimeControl->takeEvent() : std::nullopt;
        if (!type) {
            return false;
        }
        std::memset(static_cast<void*>(event), 0, sizeof(VREvent_t));
        event->eventType = *type;
        runtimeControl->record(Call::Kind::EventRead, *type);
        return true;
    }

    void AcknowledgeQuit_Exiting() override {
        if (const auto runtimeControl = control()) {
            runtimeControl->record(Call::Kind::AcknowledgeQuit);
        }
    }

    // Everything else answers "nothing": no device, no property, no display.
    void GetRecommendedRenderTargetSize(uint32_t*, uint32_t*) override {}
    HmdMatrix44_t GetProjectionMatrix(EVREye, float, float) override { return {}; }
    void GetProjectionRaw(EVREye, float*, float*, float*, float*) override {}
    bool ComputeDistortion(EVREye, float, float, DistortionCoordinates_t*) override {
        return false;
    }
    HmdMatrix34_t GetEyeToHeadTransform(EVREye) override { return {}; }
    bool GetTimeSinceLastVsync(float*, uint64_t*) override { return false; }
    int32_t GetD3D9AdapterIndex() override { return {}; }
    void GetDXGIOutputInfo(int32_t*) override {}
    void GetOutputDevice(uint64_t*, ETextureType, VkInstance_T*) override {}
    bool IsDisplayOnDesktop() override { return false; }
    bool SetDisplayVisibility(bool) override { return false; }
    void GetDeviceToAbsoluteTrackingPose(ETrackingUniverseOrigin, float, TrackedDevicePose_t*,
                                         uint32_t) override {}
    HmdMatrix34_t GetSeatedZeroPoseToStandingAbsoluteTrackingPose() override { return {}; }
    HmdMatrix34_t GetRawZeroPoseToStandingAbsoluteTrackingPose() override { return {}; }
    uint32_t GetSortedTrackedDeviceIndicesOfClass(ETrackedDeviceClass, vr::TrackedDeviceIndex_t*,
                                                  uint32_t, vr::TrackedDeviceIndex_t) override {
        return {};
    }
    EDeviceActivityLevel GetTrackedDeviceActivityLevel(vr::TrackedDeviceIndex_t) override {
        return {};
    }
    void ApplyTransform(TrackedDevicePose_t*, const TrackedDevicePose_t*,
                        const HmdMatrix34_t*) override {}
    vr::TrackedDeviceIndex_t GetTrackedDeviceIndexForControllerRole(
        vr::ETrackedControllerRole) override {
        return {};
    }
    vr::ETrackedControllerRole GetControllerRoleForTrackedDeviceIndex(
        vr::TrackedDeviceIndex_t) override {
        return {};
    }
    ETrackedDeviceClass GetTrackedDeviceClass(vr::TrackedDeviceIndex_t) override { return {}; }
    bool IsTrackedDeviceConnected(vr::TrackedDeviceIndex_t) override { return false; }
    bool GetBoolTrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty,
                                      ETrackedPropertyError*) override {
        return false;
    }
    float GetFloatTrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty,
                                        ETrackedPropertyError*) override {
        return {};
    }
    int32_t GetInt32TrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty,
                                          ETrackedPropertyError*) override {
        return {};
    }
    uint64_t GetUint64TrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty,
                                            ETrackedPropertyError*) override {
        return {};
    }
    HmdMatrix34_t GetMatrix34TrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty,
                                                   ETrackedPropertyError*) override {
        return {};
    }
    uint32_t GetArrayTrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty,
                                           PropertyTypeTag_t, void*, uint32_t,
                                           ETrackedPropertyError*) override {
        return {};
    }
    uint32_t GetStringTrackedDeviceProperty(vr::TrackedDeviceIndex_t, ETrackedDeviceProperty, char*,
                                            uint32_t, ETrackedPropertyError*) override {
        return {};
    }
    const char* GetPropErrorNameFromEnum(ETrackedPropertyError) override { return ""; }
    bool PollNextEventWithPose(ETrackingUniverseOrigin, VREvent_t*, uint32_t,
                               vr::TrackedDevicePose_t*) override {
        return false;
    }
    const char* GetEventTypeNameFromEnum(EVREventType) override { return ""; }
    HiddenAreaMesh_t GetHiddenAreaMesh(EVREye, EHiddenAreaMeshType) override { return {}; }
    bool GetControllerState(vr::TrackedDeviceIndex_t, vr::VRControllerState_t*, uint32_t) override {
        return false;
    }
    bool GetControllerStateWithPose(ETrackingUniverseOrigin, vr::TrackedDeviceIndex_t,
                                    vr::VRControllerState_t*, uint32_t,
                                    TrackedDevicePose_t*) override {
        return false;
    }
    void TriggerHapticPulse(vr::TrackedDeviceIndex_t, uint32_t, unsigned short) override {}
    const char* GetButtonIdNameFromEnum(EVRButtonId) override { return ""; }
    const char* GetControllerAxisTypeNameFromEnum(EVRControllerAxisType) override { return ""; }
    bool IsInputAvailable() override { return false; }
    bool IsSteamVRDrawingControllers() override { return false; }
    bool ShouldApplicationPause() override { return false; }
    bool ShouldApplicationReduceRenderingWork() override { return false; }
    vr::EVRFirmwareError PerformFirmwareUpdate(vr::TrackedDeviceIndex_t) override { return {}; }
    uint32_t GetAppContainerFilePaths(char*, uint32_t) override { return {}; }
    const char* GetRuntimeVersion() override { return ""; }
};

FakeSystem systemInstance;

class FakeClientCore final : public IVRClientCore {
public:
    EVRInitError Init(EVRApplicationType, const char*) override {
        const auto runtimeControl = control();
        if (!runtimeControl) {
            return VRInitError_None;
        }
        runtimeControl->record(Call::Kind::Init);
        const auto script = runtimeControl->readScript();
        if (!script.installed) {
            return VRInitError_Init_InstallationNotFound;
        }
        return static_cast<EVRInitError>(script.initError);
    }

    void Cleanup() override {
        if (const auto runtimeControl = control()) {
            runtimeControl->record(Call::Kind::Shutdown);
        }
    }

    EVRInitError IsInterfaceVersionValid(const char* interfaceVersion) override {
        return interfaceVersion != nullptr && std::strcmp(interfaceVersion, IVRSystem_Version) == 0
                   ? VRInitError_None
                   : VRInitError_Init_InterfaceNotFound;
    }

    void* GetGenericInterface(const char* nameAndVersion, EVRInitError* error) override {
        const bool system =
            nameAndVersion != nullptr && std::strcmp(nameAndVersion, IVRSystem_Version) == 0;
        if (error != nullptr) {
            *error = system ? VRInitError_None : VRInitError_Init_InterfaceNotFound;
        }
        return system ? static_cast<IVRSystem*>(&systemInstance) : nullptr;
    }

    bool BIsHmdPresent() override {
        const auto runtimeControl = control();
        return runtimeControl ? runtimeControl->readScript().hmdPresent : true;
    }

    // Asked only while this library is loaded; between connections the loader describes init
    // errors from its own table.
    const char* GetEnglishStringForHmdError(EVRInitError error) override {
        describing = "Fake VR runtime: init error " + std::to_string(static_cast<int>(error));
        return describing.c_str();
    }

    const char* GetIDForVRInitError(EVRInitError error) override {
        naming = "VRInitError_" + std::to_string(static_cast<int>(error));
        return naming.c_str();
    }

private:
    std::string describing;
    std::string naming;
};

FakeClientCore clientCore;

}  // namespace

QUILLON_FAKE_EXPORT void* VRClientCoreFactory(const char* interfaceName, int* returnCode) {
    const bool known =
        interfaceName != nullptr && std::strcmp(interfaceName, kClientCoreVersion) == 0;
    if (returnCode != nullptr) {
        *returnCode = known ? VRInitError_None : VRInitError_Init_InterfaceNotFound;
    }
    return known ? static_cast<IVRClientCore*>(&clientCore) : nullptr;
}
