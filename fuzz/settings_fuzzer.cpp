#include <cmath>
#include <cstdlib>

#include "fuzz/fuzz_reader.h"
#include "steamvr/driver_settings.h"

// Besides never failing otherwise than by the JSON library's exceptions, a document that reads
// must write back to one that reads as the same settings.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quillon::fuzz::fuzzReader(data, size, [](const nlohmann::json& body) {
        using namespace quillon::steamvr;
        const Settings settings = settingsFromJson(body);
        if (!std::isfinite(settings.detection.sensitivity)) {
            return;  // JSON has no spelling for infinity
        }
        const Settings back =
            settingsFromJson(nlohmann::json::parse(settingsToJson(settings).dump()));
        if (!(back == settings)) {
            std::abort();
        }
    });
}
