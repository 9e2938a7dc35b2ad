#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "driver_emulator/driver_model.h"
#include "driver_emulator/request_validation.h"
#include "steamvr/driver_settings.h"

// The emulator answers any PUT /settings body with 200 or 400, and whatever it accepts the
// library's client reads back without an error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillon::driver_emulator;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const SettingsCheck check = validateSettingsDocument(body);
    if (check.document) {
        quillon::steamvr::settingsFromJson(*check.document);  // must not throw
    } else if (check.error.reason.empty()) {
        std::abort();
    }
    static DriverModel model([] {
        ModelOptions options;
        options.clock = ManualClock().clock();
        return options;
    }());
    const int status = model.handle("PUT", "/settings", body).status;
    if (status != (check.document ? 200 : 400)) {
        std::abort();
    }
    return 0;
}
