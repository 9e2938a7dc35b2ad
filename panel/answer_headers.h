// The headers every answer of the panel carries, and those of its API's answers.
#pragma once

#include "serving/http_server.h"

namespace quillon::panel {

// No framing by other pages, no address (with its token) passed on as a referrer, scripts and
// styles only from the panel.
serving::Response secured(serving::Response response);

// secured, and never cached, since an API answer holds the service's live values.
serving::Response apiResponse(serving::Response response);

}  // namespace quillon::panel
