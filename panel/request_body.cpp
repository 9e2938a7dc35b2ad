/*
 * Reads a request body into a JSON object and gives the helpers that check its keys and numbers.
 * Malformed JSON comes back as a reason and an unusable number as an empty optional, not as
 * exceptions.
 */
#include "panel/request_body.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <utility>

#include "common/json_depth.h"

namespace quillon::panel {

using nlohmann::json;

Body readObject(std::string_view body) {
    if (!common::withinJsonDepth(body)) {
        return {{},
                std::string("the body nests deeper than ") + std::to_string(common::kMaxJsonDepth) +
                    " levels"};
    }
    // The false turns parse exceptions off: bad text gives a discarded value, which is tested
    // next.
    json document = json::parse(body, nullptr, false);
    if (document.is_discarded()) {
        return {{}, "the body is not JSON"};
    }
    if (!document.is_object()) {
        return {{}, "the body must be a JSON object"};
    }
    return {std::move(document), {}};
}

std::optional<float> singlePrecision(const json& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    const double number = value.get<double>();
    // The range is tested as a double because casting one beyond float's range is undefined: 1e39
    // is refused, while 0.1 passes and is rounded.
    if (!std::isfinite(number) || std::fabs(number) > FLT_MAX) {
        return std::nullopt;
    }
    return static_cast<float>(number);
}

std::string unknownKey(const json& document, std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : document.items()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            return key;
        }
    }
    return {};
}

std::string unknownKeyReason(std::string_view key) {
    return std::string("unknown key \"") + std::string(key) + "\"";
}

}  // namespace quillon::panel
