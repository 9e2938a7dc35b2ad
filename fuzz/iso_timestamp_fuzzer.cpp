#include <string>

#include <nlohmann/json.hpp>

#include "steamvr/driver_readers.h"

// Any text at all, also text that is not UTF-8: an empty result or a time, never a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json value(std::string(reinterpret_cast<const char*>(data), size));
    const auto time = quillon::steamvr::detail::parseIsoTimestamp(value);
    return time.has_value() && size < 20 ? 1 : 0;
}
