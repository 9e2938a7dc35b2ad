// The JSON bodies the API's commands take: an object, its keys and its numbers, each refused
// with a reason the page shows.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillon::panel {

// A request body as a JSON object, or the reason it is not one.
struct Body {
    nlohmann::json document;
    std::string error;  // empty when `document` is an object
};

// Refuses a body nested deeper than common/json_depth.h allows before parsing it.
Body readObject(std::string_view body);

// A number that single precision holds, or nothing.
std::optional<float> singlePrecision(const nlohmann::json& value);

// The first key of `document` not among `known`, or empty.
std::string unknownKey(const nlohmann::json& document,
                       std::initializer_list<std::string_view> known);

// unknown key "KEY", with the key as sent.
std::string unknownKeyReason(std::string_view key);

}  // namespace quillon::panel
