// A stand-in for the part of the OpenVR API that the VR input layer uses, for builds without
// the OpenVR SDK. Same names, signatures and values as the calls the layer makes; the runtime
// behind it is scripted through openvr_sim.h and, unscripted, behaves like a machine without
// any VR runtime installed.
#pragma once

#include <cstdint>

namespace vr {

enum EVRInitError : std::int32_t {
    VRInitError_None = 0,
    VRInitError_Unknown = 1,
    VRInitError_Init_InstallationNotFound = 100,
    VRInitError_Init_HmdNotFound = 108,
    VRInitError_Init_NoServerForBackgroundApp = 121,
};

enum EVRApplicationType : std::int32_t {
    VRApplication_Other = 0,
    VRApplication_Scene = 1,
    VRApplication_Overlay = 2,
    VRApplication_Background = 3,
};

enum EVREventType : std::int32_t {
    VREvent_None = 0,
    VREvent_Quit = 700,
};

// One runtime event; 64 bytes, like the SDK's on 64-bit Windows. Only eventType is read.
struct VREvent_t {
    std::uint32_t eventType;
    std::uint32_t trackedDeviceIndex;
    float eventAgeSeconds;
    std::uint8_t data[52];
};
static_assert(sizeof(VREvent_t) == 64, "VREvent_t must keep the SDK's size");

class IVRSystem {
public:
    // Writes the next pending event into *pEvent and returns true; false when none is pending
    // or when uncbVREvent is not sizeof(VREvent_t).
    virtual bool PollNextEvent(VREvent_t* pEvent, std::uint32_t uncbVREvent) = 0;
    virtual void AcknowledgeQuit_Exiting() = 0;

protected:
    ~IVRSystem() = default;
};

bool VR_IsRuntimeInstalled();
bool VR_IsHmdPresent();
IVRSystem* VR_Init(EVRInitError* peError, EVRApplicationType eApplicationType,
                   const char* pStartupInfo = nullptr);
void VR_Shutdown();
const char* VR_GetVRInitErrorAsEnglishDescription(EVRInitError error);

}  // namespace vr
