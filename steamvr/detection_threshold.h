// The level a sound must pass for the driver to count it as a trigger, from the detection
// sensitivity of its settings; what the level views draw as their threshold line.
#pragma once

namespace quillon::steamvr {

// 20 log10(1 - sensitivity) in dBFS, never below -100 dB: a sensitivity at or above
// 1 - 1e-5 (so 1 itself and anything above it, +infinity too) gives -100, the floor of the
// service's level scale. Below 0 the threshold rises above 0 dBFS (-infinity gives +infinity).
// NaN in gives NaN out, which callers show as no threshold. Pure; any thread.
double detectionThresholdDbfs(double sensitivity);

}  // namespace quillon::steamvr
