/*
 * Carries an answer from any thread to the connection that asked. The first call claims the shared
 * flag, later ones do nothing, and a state destroyed unclaimed sends the failure answer.
 */
#include "serving/responder.h"

#include <mutex>
#include <utility>

#include "serving/connection.h"
#include "serving/server_core.h"

namespace quillon::serving {

Responder::Responder(std::shared_ptr<State> state) : state(std::move(state)) {}

void Responder::operator()(Response response) const {
    if (state && !state->answered.exchange(true)) {
        state->give(std::move(response));
    }
}

std::stop_token Responder::stopToken() const {
    return state ? state->abandoned.get_token() : std::stop_token();
}

void Responder::State::give(Response response) {
    // Held until the post is made, so the gate cannot close between the check and the post.
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (!gate->open) {
        return;
    }
    if (auto target = connection.lock()) {
        target->post([target, id = request, response = std::move(response)]() mutable {
            target->answerLater(id, std::move(response));
        });
    }
}

Responder::State::~State() {
    if (!answered.exchange(true)) {
        give(handlerFailure());
    }
}

}  // namespace quillon::serving
