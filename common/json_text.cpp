#include "common/json_text.h"

namespace quillon::common {

std::string safeDump(const nlohmann::json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillon::common
