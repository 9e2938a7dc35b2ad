/*
 * Each public function pairs a FaultAnswer, built by the small helpers, with either a ready
 * response or a function that makes one, and failing() joins the two into an Answer. Nothing fails
 * here: the Answer only carries the description of its fault.
 */
#include "serving/fault_answers.h"

#include <memory>
#include <utility>

namespace quillon::serving::faultAnswers {

namespace {

// The mode stays Respond, the one `fault` applies to. A null `produce` leaves `response` as the
// one to use. The fault is shared and const, so copies of the Answer point at one description.
Answer failing(FaultAnswer fault, Response response, Produce produce) {
    Answer answer = Answer::respond(std::move(response));
    answer.produce = std::move(produce);
    answer.fault = std::make_shared<const FaultAnswer>(fault);
    return answer;
}

FaultAnswer kind(FaultAnswer::Kind kind) {
    FaultAnswer fault;
    fault.kind = kind;
    return fault;
}

FaultAnswer truncated(std::size_t bytes) {
    FaultAnswer fault = kind(FaultAnswer::Kind::Truncate);
    fault.bytes = bytes;
    return fault;
}

FaultAnswer dribbled(std::chrono::milliseconds spread) {
    FaultAnswer fault = kind(FaultAnswer::Kind::Dribble);
    fault.spread = spread;
    return fault;
}

}  // namespace

// A hang or a reset sends no response, so the default one passed here, with its status of 200, is
// only a filler.
Answer hang() {
    return failing(kind(FaultAnswer::Kind::Hang), {}, nullptr);
}

Answer reset() {
    return failing(kind(FaultAnswer::Kind::Reset), {}, nullptr);
}

Answer drop(Response response) {
    return failing(kind(FaultAnswer::Kind::Drop), std::move(response), nullptr);
}

Answer drop(Produce produce) {
    return failing(kind(FaultAnswer::Kind::Drop), {}, std::move(produce));
}

Answer truncate(Response response, std::size_t bytes) {
    return failing(truncated(bytes), std::move(response), nullptr);
}

Answer truncate(Produce produce, std::size_t bytes) {
    return failing(truncated(bytes), {}, std::move(produce));
}

Answer dribble(Response response, std::chrono::milliseconds spread) {
    return failing(dribbled(spread), std::move(response), nullptr);
}

Answer dribble(Produce produce, std::chrono::milliseconds spread) {
    return failing(dribbled(spread), {}, std::move(produce));
}

}  // namespace quillon::serving::faultAnswers
