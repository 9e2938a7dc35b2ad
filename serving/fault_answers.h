// Answers that fail on purpose, for test doubles of a service (the driver emulator): what a
// client must survive from a faulty service, on the wire. An ordinary handler never needs
// them; one that does includes this header and returns what these functions make, as it
// would any other Answer.
//
// Each response may be given as it is, or as a function that makes it at the moment it is
// due (on the server's thread, like the handler; it must not block). The Outcome's note names
// the fault: "reset", "dropped", "truncated", "dribbled"; a hang has none until the client
// leaves ("client gone") or the server stops (503 "stopping").
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "serving/http_server.h"

namespace quillon::serving {

struct FaultAnswer {
    enum class Kind {
        Hang,      // nothing, until the client leaves or the server stops
        Reset,     // the connection reset (RST) instead of an answer
        Drop,      // the response's header, then the connection closed
        Truncate,  // the response's first `bytes` bytes, then the connection closed
        Dribble,   // the response in small pieces spread over `spread`, then closed
    };
    Kind kind = Kind::Hang;
    std::size_t bytes = 0;
    std::chrono::milliseconds spread{0};
};

namespace faultAnswers {

using Produce = std::function<Response()>;

Answer hang();
Answer reset();
Answer drop(Response response);
Answer drop(Produce produce);
Answer truncate(Response response, std::size_t bytes);
Answer truncate(Produce produce, std::size_t bytes);
Answer dribble(Response response, std::chrono::milliseconds spread);
Answer dribble(Produce produce, std::chrono::milliseconds spread);

}  // namespace faultAnswers

}  // namespace quillon::serving
