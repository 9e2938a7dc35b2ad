/*
 * Checks the conversion of a sensitivity to a dBFS threshold, 20·log10(1 − sensitivity) with a
 * floor of −100, through a table of finite and infinite inputs and a separate NaN case.
 */
#include "steamvr/detection_threshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using quillon::steamvr::detectionThresholdDbfs;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct ThresholdRow {
    const char* what;
    double sensitivity;
    double dbfs;
};

TEST(DetectionThreshold, FollowsTheLogarithmDownToTheFloor) {
    // Only the low end is clamped: −9.0 gives 20·log10(10) = 20, above 0 dBFS.
    const ThresholdRow rows[] = {
        {"no sensitivity", 0.0, 0.0},
        {"half", 0.5, 20.0 * std::log10(0.5)},
        {"ninety percent", 0.9, -20.0},
        {"just above the floor", 1.0 - 2e-5, 20.0 * std::log10(2e-5)},
        {"at the floor", 1.0 - 1e-5, -100.0},
        {"full", 1.0, -100.0},
        {"above full", 1.5, -100.0},
        {"infinite", kInfinity, -100.0},
        {"negative", -9.0, 20.0},
        {"minus infinity", -kInfinity, kInfinity},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const double dbfs = detectionThresholdDbfs(row.sensitivity);
        // Subtracting equal infinities gives NaN, so a tolerance cannot compare them.
        if (std::isinf(row.dbfs)) {
            EXPECT_EQ(dbfs, row.dbfs);
        } else {
            EXPECT_NEAR(dbfs, row.dbfs, 1e-6);
            // The tolerance alone would accept a result slightly below the floor.
            EXPECT_GE(dbfs, -100.0);
        }
    }
}

TEST(DetectionThreshold, NanGivesNan) {
    EXPECT_TRUE(std::isnan(detectionThresholdDbfs(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
