/*
 * Answers through an OpenVR loader call that works before VR_Init.
 */
#include "steamvr/vr_runtime_presence.h"

#include <openvr.h>

namespace quillon::steamvr::detail {

bool vrRuntimeInstalled() {
    return vr::VR_IsRuntimeInstalled();
}

}  // namespace quillon::steamvr::detail
