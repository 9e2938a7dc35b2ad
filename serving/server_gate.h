// Whether a server's event loop may still be handed work. Callers from other threads (a
// Responder, an EventStream) post under its lock, and the server closes it before its loop is
// destroyed. Private to serving/.
#pragma once

#include <mutex>

namespace quillon::serving {

struct Gate {
    std::mutex mutex;
    bool open = true;
};

}  // namespace quillon::serving
