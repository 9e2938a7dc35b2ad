#include <string_view>

#include "steamvr/driver_readers.h"

// The error-body reader swallows every JSON failure: nothing may leave it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto field = quillon::steamvr::detail::readErrorBody(body, "field");
    const auto error = quillon::steamvr::detail::readErrorBody(body, "error");
    return field.reason == error.reason ? 0 : 1;
}
