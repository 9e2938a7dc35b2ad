// Whether a host name resolves, asked before the probe so that a misspelt host reads as what it
// is rather than as a service that refuses every port.
#pragma once

#include <string>

namespace quillon::quillonctl {

bool hostResolves(const std::string& host);

}  // namespace quillon::quillonctl
