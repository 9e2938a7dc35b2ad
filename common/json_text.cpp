#include "common/json_text.h"

namespace quillon::common {

std::string safeDump(const nlohmann::json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isValidUtf8(std::string_view text) {
    // The check the library's JSON writer makes: what passes here can be sent.
    try {
        nlohmann::json(std::string(text)).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

std::string jsonQuoted(std::string_view text) {
    // A message shows the start of a long text: enough to find it, never a megabyte.
    constexpr std::size_t kShown = 80;
    const std::string shown(text.substr(0, kShown));
    const bool cut = text.size() > kShown;
    return safeDump(nlohmann::json(shown)) +
           (cut ? "... (" + std::to_string(text.size()) + " bytes)" : "");
}

}  // namespace quillon::common
