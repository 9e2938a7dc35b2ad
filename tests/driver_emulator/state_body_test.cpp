// GET /state's body is kept between reads while nothing it depends on changes: these tests
// change each thing it depends on, in two models at once, and read the body after each change.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "driver_emulator/driver_model.h"

namespace quillon::driver_emulator {
namespace {

using nlohmann::json;

ModelOptions withDefaultDevice(const std::string& id) {
    ModelOptions options;
    options.devices = {{"other", "Other", false}, {id, "Microphone " + id, true}};
    return options;
}

json readState(DriverModel& model) {
    const Reply reply = model.handle("GET", "/state", "");
    EXPECT_EQ(reply.status, 200);
    const json state = json::parse(reply.body);
    // Written as the document's own compact dump, byte for byte.
    EXPECT_EQ(state.dump(), reply.body);
    return state;
}

TEST(StateBodyTest, EachModelReadsItsOwnStateAfterEveryChange) {
    DriverModel first(withDefaultDevice("mic-a"));
    DriverModel second(withDefaultDevice("mic-b"));
    struct Row {
        const char* change;
        void (*apply)(DriverModel& first, DriverModel& second);
        const char* firstDevice;
        const char* secondDevice;
        const char* firstDetection;
        const char* secondDetection;
    };
    const std::vector<Row> rows = {
        {"none", [](DriverModel&, DriverModel&) {}, "active", "active", "listening", "listening"},
        {"first's device lost", [](DriverModel& a, DriverModel&) { a.setDeviceLost(true); }, "lost",
         "active", "idle", "listening"},
        {"second's device lost too", [](DriverModel&, DriverModel& b) { b.setDeviceLost(true); },
         "lost", "lost", "idle", "idle"},
        {"first's device back", [](DriverModel& a, DriverModel&) { a.setDeviceLost(false); },
         "active", "lost", "listening", "idle"},
        {"second's detection off",
         [](DriverModel&, DriverModel& b) { b.setDetectionEnabled(false); }, "active", "lost",
         "listening", "idle"},
        {"second's device back, first's detection off",
         [](DriverModel& a, DriverModel& b) {
             b.setDeviceLost(false);
             a.setDetectionEnabled(false);
         },
         "active", "active", "idle", "idle"},
        {"both back on",
         [](DriverModel& a, DriverModel& b) {
             a.setDetectionEnabled(true);
             b.setDetectionEnabled(true);
         },
         "active", "active", "listening", "listening"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        row.apply(first, second);
        // Twice each, alternating: a body kept from one read must not answer the other model.
        for (int read = 0; read < 2; ++read) {
            const json a = readState(first);
            const json b = readState(second);
            EXPECT_EQ(a["audio_device_id"], "mic-a");
            EXPECT_EQ(b["audio_device_id"], "mic-b");
            EXPECT_EQ(a["audio_device_state"], row.firstDevice);
            EXPECT_EQ(b["audio_device_state"], row.secondDevice);
            EXPECT_EQ(a["detection_state"], row.firstDetection);
            EXPECT_EQ(b["detection_state"], row.secondDetection);
        }
    }
}

}  // namespace
}  // namespace quillon::driver_emulator
