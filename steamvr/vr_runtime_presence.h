// Whether an OpenVR runtime is installed, asked of the runtime's loader without loading the
// runtime itself. Private to the library: it keeps openvr.h out of the session's source.
#pragma once

namespace quillon::steamvr::detail {

bool vrRuntimeInstalled();

}  // namespace quillon::steamvr::detail
