/*
 * Hands inputs that parse as JSON to the training progress reader, ignoring what it returns.
 */
#include "fuzz/fuzz_reader.h"
#include "steamvr/driver_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quillon::fuzz::fuzzReader(data, size, [](const nlohmann::json& body) {
        quillon::steamvr::detail::readTrainingProgress(body);
    });
}
