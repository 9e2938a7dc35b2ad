/*
 * Turns a request under the API's path into an answer. answerApi looks the method and route up in
 * one static table and runs the row's handler, or answers 404 or 405. Some handlers answer at once
 * from what the panel holds; those that need the driver client check any body they take first and
 * then defer, so that the responder travels into the client's callback and is called there.
 * Deferred work captures pointers to long-lived objects and copies of checked values, not the
 * request, which it may outlive.
 */
#include "panel/api_routes.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/access.h"
#include "panel/answer_headers.h"
#include "panel/api_errors.h"
#include "panel/records_json.h"
#include "panel/request_body.h"
#include "panel/settings_save.h"
#include "serving/route_table.h"
#include "steamvr/driver_documents.h"

namespace quillon::panel {

namespace {

using nlohmann::json;
using serving::Answer;
using serving::Request;
using serving::Responder;
using steamvr::CallOptions;
using steamvr::Done;
using steamvr::DriverCallback;
using steamvr::DriverResult;
using steamvr::IDriverClient;

// For answers that are ready now. Deferred ones call apiResponse themselves, as they go through a
// responder instead of an Answer.
Answer answer(serving::Response response) {
    return Answer::respond(apiResponse(std::move(response)));
}

Answer refuse(std::string reason, std::string field = {}) {
    return answer(invalidRequest(std::move(reason), std::move(field)));
}

// A call of the driver client and the document its result becomes for the page.
template <typename T>
struct Call {
    // Both members are plain pointers, so a Call can be a compile-time constant; T ties the result
    // the client delivers to the document function that accepts it.
    void (IDriverClient::*send)(DriverCallback<T>, CallOptions);
    json (*document)(const T&);
};

// The callback owns the responder, so the request stays answerable until the client reports.
// Success and failure both end in exactly one call of it.
template <typename T>
DriverCallback<T> replyWith(Responder responder, json (*document)(const T&)) {
    return [responder = std::move(responder), document](DriverResult<T> result) {
        responder(
            apiResponse(result ? jsonResponse(document(*result)) : errorResponse(result.error())));
    };
}

json ok(const Done&) {
    return {{"ok", true}};
}

// These stand at namespace scope because query and command take them by reference as template
// arguments, which needs static storage. Where toJson is overloaded, the Call's T picks the
// overload.
constexpr Call<steamvr::DriverState> kState{&IDriverClient::getState, &steamvr::toJson};
constexpr Call<steamvr::HealthStatus> kHealth{&IDriverClient::getHealth, &steamvr::toJson};
constexpr Call<std::vector<steamvr::AudioDevice>> kDevices{&IDriverClient::getDevices,
                                                           &steamvr::toJson};
constexpr Call<steamvr::TelemetryLevel> kLevel{&IDriverClient::getLevel, &steamvr::toJson};
constexpr Call<steamvr::Settings> kSettings{&IDriverClient::getSettings, &settingsView};
constexpr Call<steamvr::TrainingProgress> kTraining{&IDriverClient::getTrainingProgress,
                                                    &steamvr::toJson};
constexpr Call<Done> kStartTraining{&IDriverClient::startTraining, &ok};
constexpr Call<Done> kCancelTraining{&IDriverClient::cancelTraining, &ok};
constexpr Call<Done> kClearError{&IDriverClient::clearError, &ok};
constexpr Call<Done> kTrigger{&IDriverClient::debugTrigger, &ok};

// A read stops waiting in the client's queue once its page has gone (the stop token), so
// that reloads against a slow service do not pile up reads nobody will see.
template <const auto& call>
Answer query(const ApiContext& api, const Request&) {
    // Captures the client's address, not `api` or the request: the client outlives every request,
    // while this function's parameters are gone once it returns.
    return Answer::defer([client = &api.client](Responder responder) {
        // Taken in a statement of its own, before the responder is moved: the order in which
        // arguments are evaluated is unspecified, so asking for it inside the call could read a
        // responder already moved from.
        const auto stop = responder.stopToken();
        (client->*call.send)(replyWith(std::move(responder), call.document), stop);
    });
}

// A command is a person's intent: it is sent whether or not its page still waits.
template <const auto& call>
Answer command(const ApiContext& api, const Request&) {
    return Answer::defer([client = &api.client](Responder responder) {
        (client->*call.send)(replyWith(std::move(responder), call.document), {});
    });
}

Answer status(const ApiContext& api, const Request&) {
    return answer(jsonResponse(api.hub.statusDocument()));
}

Answer vrStatus(const ApiContext& api, const Request&) {
    return answer(jsonResponse(api.hub.vrDocument()));
}

// Asks for the next attempt now, unless one was asked for under a gate's interval ago: that
// one stands for this press, which is taken all the same ("asked": false), for a person who
// pressed twice wants the attempt, not an error. The outcome comes as the "vr" event (and in
// GET /api/vr).
Answer vrRetry(const ApiContext& api, const Request&) {
    // Checked before the gate, so that a press while connected does not use up the interval and
    // hold back the first useful press after a disconnect.
    if (api.vr.status().state == steamvr::VRSessionState::Connected) {
        return answer(serving::errorResponse(409, "conflict",
                                             "the VR runtime is connected: there is no attempt "
                                             "to make"));
    }
    const bool asked = api.vrRetries.pass(std::chrono::steady_clock::now());
    if (asked) {
        // Connected meanwhile: retryNow() does nothing then.
        api.vr.retryNow();
    }
    return answer(jsonResponse({{"ok", true}, {"asked", asked}}));
}

Answer saveSettings(const ApiContext& api, const Request& request) {
    Body body = readObject(request.body);
    if (!body.error.empty()) {
        return refuse(body.error);
    }
    // Holds either the save to make or the reason against it. Once the refusal has returned below,
    // the std::get in the capture cannot throw.
    std::variant<SettingsSave, SaveRefusal> save = readSettingsSave(body.document);
    if (const auto* refused = std::get_if<SaveRefusal>(&save)) {
        return refuse(refused->reason, refused->field);
    }
    return Answer::defer(
        [client = &api.client, save = std::get<SettingsSave>(std::move(save))](Responder r) {
            // Shared by the edit, which fills it, and the completion, which reads it. Both run
            // after this frame may be gone, and copies of either callback must still see the same
            // list.
            auto declined = std::make_shared<std::vector<SettingsConflict>>();
            client->updateSettings(
                [save, declined](steamvr::Settings& document) {
                    return applySave(save, document, *declined);
                },
                [r = std::move(r), declined](DriverResult<steamvr::Settings> result) {
                    if (result) {
                        // Answers with the document the client reports back, not with what the
                        // page sent, so the page sees the settings as they now stand.
                        r(apiResponse(
                            jsonResponse({{"ok", true}, {"settings", settingsView(*result)}})));
                    } else if (result.error().kind == steamvr::DriverErrorKind::Conflict &&
                               !declined->empty()) {
                        // Reached only when the edit itself listed the settings it declined. A
                        // Conflict with an empty list has nothing to name, so it falls through to
                        // the general answer, which is 409 as well.
                        r(apiResponse(conflictResponse(*declined)));
                    } else {
                        r(apiResponse(errorResponse(result.error())));
                    }
                });
        });
}

Answer finalizeTraining(const ApiContext& api, const Request& request) {
    Body body = readObject(request.body);
    if (!body.error.empty()) {
        return refuse(body.error);
    }
    // Refused before anything is read, so that a misspelt optional key, say "treshold", is an
    // error instead of passing for a value left out.
    if (std::string key = unknownKey(body.document, {"confirm", "sensitivity", "threshold"});
        !key.empty()) {
        return refuse(unknownKeyReason(key), key);
    }
    // Required, unlike the two numbers, and its type is settled here so that the get<bool>()
    // further down cannot throw.
    if (!body.document.contains("confirm") || !body.document["confirm"].is_boolean()) {
        return refuse("confirm must be true or false", "confirm");
    }
    // Index 0 is the sensitivity and 1 the threshold, in the order of `names`; the capture below
    // relies on it. A key left out stays empty and reaches the client as such, while one that is
    // present but unusable is refused, not treated as left out.
    std::optional<float> given[2];
    const char* const names[2] = {"sensitivity", "threshold"};
    for (int i = 0; i < 2; ++i) {
        if (body.document.contains(names[i])) {
            given[i] = singlePrecision(body.document[names[i]]);
            if (!given[i]) {
                return refuse(std::string(names[i]) + " must be a finite number", names[i]);
            }
        }
    }
    const bool confirm = body.document["confirm"].get<bool>();
    return Answer::defer([client = &api.client, confirm, sensitivity = given[0],
                          threshold = given[1]](Responder r) {
        // The client is captured a second time inside, since the completion makes another call on
        // it.
        client->finalizeTraining(
            confirm, sensitivity, threshold, [client, r = std::move(r)](DriverResult<Done> done) {
                if (!done) {
                    // Nothing was finalized as far as the client can tell, so the settings are not
                    // read and this is the only answer.
                    r(apiResponse(errorResponse(done.error())));
                    return;
                }
                // The settings it applied, read after it: the page's form takes them as its
                // base before it lets Save send anything.
                client->getSettings([r](DriverResult<steamvr::Settings> read) {
                    // The training is already finalized here, so a failed read must not look like
                    // a failed command: the answer is still "ok", with "settings" null to say that
                    // they could not be read.
                    r(apiResponse(jsonResponse(
                        {{"ok", true}, {"settings", read ? settingsView(*read) : json(nullptr)}})));
                });
            });
    });
}

Answer recomputeTraining(const ApiContext& api, const Request& request) {
    Body body = readObject(request.body);
    if (!body.error.empty()) {
        return refuse(body.error);
    }
    if (std::string key = unknownKey(body.document, {"sensitivity"}); !key.empty()) {
        return refuse(unknownKeyReason(key), key);
    }
    // A missing key and an unusable value both end as an empty optional and share one refusal,
    // because this route, unlike finalize, cannot do without the number.
    const auto sensitivity = body.document.contains("sensitivity")
                                 ? singlePrecision(body.document["sensitivity"])
                                 : std::nullopt;
    if (!sensitivity) {
        return refuse("sensitivity must be a finite number", "sensitivity");
    }
    // Copied out of the optional, so the deferred call needs nothing from this frame.
    return Answer::defer([client = &api.client, s = *sensitivity](Responder r) {
        client->recomputeTraining(s, replyWith(std::move(r), &ok));
    });
}

Answer setVisibility(const ApiContext& api, const Request& request) {
    Body body = readObject(request.body);
    if (!body.error.empty()) {
        return refuse(body.error);
    }
    // The hub makes its ids with std::to_string and sends them as text, so "1" is accepted here
    // and the number 1 is refused.
    if (!body.document.contains("page") || !body.document["page"].is_string()) {
        return refuse("page must be the id the live stream gave", "page");
    }
    if (!body.document.contains("visible") || !body.document["visible"].is_boolean()) {
        return refuse("visible must be true or false", "visible");
    }
    // get_ref and get throw on another type; the two checks above rule that out. The hub updates
    // the page and the level subscription under one lock.
    if (!api.hub.setVisible(body.document["page"].get_ref<const std::string&>(),
                            body.document["visible"].get<bool>())) {
        // Also the answer for a page whose stream has just ended: the hub forgets an id when it
        // detaches the page.
        return answer(serving::errorResponse(404, "not_found", "no such page is open"));
    }
    return answer(jsonResponse({{"ok", true}}));
}

Answer live(const ApiContext& api, const Request& request) {
    // Only the exact text "0" opens the page as hidden; no parameter, "1" or even "false" counts
    // as visible. Reduced to a bool here, since the view points into the request's query.
    const bool visible = queryValue(request.query, "visible").value_or("1") != "0";
    // The body is empty because the events are the content; this response supplies the status,
    // type and headers. The hub takes the stream over and sends "hello" with the page's id first.
    return Answer::stream(apiResponse({200, "", "text/event-stream", {}}),
                          [hub = &api.hub, visible](std::shared_ptr<serving::EventStream> stream) {
                              hub->attach(std::move(stream), visible);
                          });
}

Answer session(const ApiContext& api, const Request& request) {
    // Handed on as it comes, without the wrapping the other handlers apply: the headers of this
    // answer are up to tradeTicket.
    return api.tradeTicket(request);
}

using Handler = Answer (*)(const ApiContext&, const Request&);
using Routes = serving::RouteTable<Handler>;

// HEAD is a row of its own where it is answered: a page's stream has none to give without its
// body, and its Allow must not list it.
const Routes& routes() {
    // Built on the first call, which C++ makes safe among threads, and const from then on, so
    // requests read it without a lock. A new GET route needs a HEAD row beside it if HEAD is to be
    // answered.
    static const Routes table(
        {
            {"GET", "/status", &status},
            {"HEAD", "/status", &status},
            {"GET", "/state", &query<kState>},
            {"HEAD", "/state", &query<kState>},
            {"GET", "/health", &query<kHealth>},
            {"HEAD", "/health", &query<kHealth>},
            {"GET", "/devices", &query<kDevices>},
            {"HEAD", "/devices", &query<kDevices>},
            {"GET", "/level", &query<kLevel>},
            {"HEAD", "/level", &query<kLevel>},
            {"GET", "/settings", &query<kSettings>},
            {"HEAD", "/settings", &query<kSettings>},
            {"PUT", "/settings", &saveSettings},
            {"GET", "/training", &query<kTraining>},
            {"HEAD", "/training", &query<kTraining>},
            {"POST", "/training/start", &command<kStartTraining>},
            {"POST", "/training/cancel", &command<kCancelTraining>},
            {"POST", "/training/finalize", &finalizeTraining},
            {"POST", "/training/recompute", &recomputeTraining},
            {"POST", "/clear-error", &command<kClearError>},
            {"POST", "/trigger", &command<kTrigger>},
            {"POST", "/visibility", &setVisibility},
            {"GET", "/vr", &vrStatus},
            {"HEAD", "/vr", &vrStatus},
            {"POST", "/vr/retry", &vrRetry},
            {"GET", std::string(kLiveRoute), &live},
            {"POST", std::string(kSessionRoute), &session},
        },
        /*listHead=*/false);
    return table;
}

// The route for exactly this method: the table would take a path's GET row for a HEAD it has
// no row for, and the panel answers HEAD only where a row says so.
const Handler* handlerFor(const Routes& table, const Routes::Match& match, std::string_view method,
                          std::string_view path) {
    // Every method but HEAD takes the table's result as it is, including no match.
    if (match.handler == nullptr || method != "HEAD") {
        return match.handler;
    }
    const auto& rows = table.rows();
    // HEAD /status has its own row and keeps the handler; HEAD /live matches only a GET row and
    // gets nullptr, so no stream is opened for it.
    const bool head = std::any_of(rows.begin(), rows.end(), [&](const Routes::Route& row) {
        return row.method == method && row.path == path;
    });
    return head ? match.handler : nullptr;
}

}  // namespace

bool AttemptGate::pass(std::chrono::steady_clock::time_point now) {
    // The test and the update of `last` share one lock, so two presses arriving together cannot
    // both pass.
    std::lock_guard<std::mutex> lock(mutex);
    // With an interval of 5 s, a press at 0 s passes, one at 4 s does not, and one at 5 s does: a
    // press kept back leaves `last` at 0 s, so steady pressing cannot put off the next attempt.
    // Before the first press `last` is empty and nothing is held back.
    if (last && now - *last < interval) {
        return false;
    }
    last = now;
    return true;
}

Answer answerApi(const ApiContext& api, const Request& request, std::string_view route) {
    const Routes& table = routes();
    const Routes::Match match = table.find(request.method, route);
    // The pointer leads into the static table, so it stays valid for the call.
    if (const Handler* handler = handlerFor(table, match, request.method, route)) {
        return (*handler)(api, request);
    }
    // No methods to list means the path is unknown, hence 404; otherwise the path exists and only
    // the method is wrong, hence 405.
    if (match.allow.empty()) {
        return answer(
            serving::errorResponse(404, "not_found", "no such request in the panel's API"));
    }
    // The route arrives without its prefix, so it is put back for the reader: a refused "/state"
    // is named as "/api/state".
    serving::Response refused = serving::errorResponse(
        405, "method_not_allowed",
        std::string(kApiPrefix) + std::string(route) + " takes " + match.allow);
    // Added before the answer is wrapped, and taken from the same match as the text, so the header
    // and the message list the same methods.
    refused.headers.emplace_back("Allow", match.allow);
    return answer(std::move(refused));
}

}  // namespace quillon::panel
