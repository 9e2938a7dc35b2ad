#include "steamvr/detection_threshold.h"

#include <cmath>

namespace quillon::steamvr {

namespace {

// 20 log10(1e-5) = -100: the floor, and where the logarithm of ever smaller (or negative) values
// stops meaning anything.
constexpr double kLowestRms = 1e-5;
constexpr double kLowestDbfs = -100.0;

}  // namespace

double detectionThresholdDbfs(double sensitivity) {
    const double rmsThreshold = 1.0 - sensitivity;
    // A NaN fails the comparison and stays NaN through the logarithm.
    return rmsThreshold <= kLowestRms ? kLowestDbfs : 20.0 * std::log10(rmsThreshold);
}

}  // namespace quillon::steamvr
