#include "panel/panel.h"

#include <atomic>
#include <cfloat>
#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "panel/access.h"
#include "panel/live_hub.h"
#include "panel/records_json.h"
#include "panel/settings_save.h"
#include "serving/http_rules.h"
#include "serving/http_server.h"
#include "serving/static_files.h"
#include "steamvr/driver_documents.h"

namespace quillon::panel {

// Built from panel/web at build time.
std::span<const serving::StaticFile> webFiles();

using nlohmann::json;
using serving::Answer;
using serving::Request;
using serving::Responder;
using serving::Response;
using steamvr::DriverResult;
using steamvr::IDriverClient;

struct Panel::State {
    PanelOptions options;
    std::string token;
    // This start's session secret, which the page proves itself with.
    std::string session;
    TicketBook tickets;
    std::unique_ptr<IDriverClient> client;
    std::unique_ptr<LiveHub> hub;
    std::unique_ptr<serving::HttpServer> server;
    std::atomic<std::int32_t> port{0};
    std::atomic<bool> stopped{false};

    std::string cookieName() const {
        return std::string(kCookiePrefix) + std::to_string(port.load());
    }
    // Why an /api/ request is refused, judged on its head alone; nothing when it may go on.
    std::optional<Response> refusal(const Request& head) const;
    Answer handle(const Request& request);
    // POST /api/session: the ticket cookie traded for the session secret.
    Answer tradeTicket(const Request& request);
    Answer api(const Request& request, std::string_view route);
};

namespace {

// Every answer: no framing by other pages, no address (with its token) passed on as a
// referrer, scripts and styles only from the panel.
Response secured(Response response) {
    response.headers.emplace_back("Content-Security-Policy",
                                  "default-src 'self'; style-src 'self'; img-src 'self' data:; "
                                  "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return response;
}

Answer respond(Response response) {
    return Answer::respond(secured(std::move(response)));
}

// An API answer: never cached, since it holds the service's live values.
Response apiResponse(Response response) {
    response.headers.emplace_back("Cache-Control", "no-store");
    return secured(std::move(response));
}

template <typename T>
steamvr::DriverCallback<T> replyWith(Responder responder, std::function<json(const T&)> toJson) {
    return [responder = std::move(responder), toJson = std::move(toJson)](DriverResult<T> result) {
        responder(
            apiResponse(result ? jsonResponse(toJson(*result)) : errorResponse(result.error())));
    };
}

steamvr::DriverCallback<steamvr::Done> replyDone(Responder responder) {
    return replyWith<steamvr::Done>(std::move(responder), [](const steamvr::Done&) {
        return json{{"ok", true}};
    });
}

// A request body as a JSON object, or the reason it is not one.
struct Body {
    json document;
    std::string error;
};

Body readObject(const Request& request) {
    if (!common::withinJsonDepth(request.body)) {
        return {{}, "the body nests deeper than 64 levels"};
    }
    json document = json::parse(request.body, nullptr, false);
    if (document.is_discarded()) {
        return {{}, "the body is not JSON"};
    }
    if (!document.is_object()) {
        return {{}, "the body must be a JSON object"};
    }
    return {std::move(document), {}};
}

// A number that single precision holds, or nothing.
std::optional<float> singlePrecision(const json& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) > FLT_MAX) {
        return std::nullopt;
    }
    return static_cast<float>(number);
}

// The first key of `document` not among `known`, or empty.
std::string unknownKey(const json& document, std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : document.items()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) {
            return key;
        }
    }
    return {};
}

}  // namespace

std::optional<Response> Panel::State::refusal(const Request& head) const {
    const std::string_view path = head.path;
    if (path.rfind("/api/", 0) != 0) {
        return std::nullopt;
    }
    const std::string_view origin = head.header("Origin");
    if ((!origin.empty() && !isOwnOrigin(origin, port.load())) ||
        !isOwnFetchSite(head.header("Sec-Fetch-Site"))) {
        // Another site's page, or a page on another port of this host: same-site, so the
        // browser sends the panel's cookie, but not the panel's page.
        return secured(serving::errorResponse(403, "forbidden_origin",
                                              "requests from other pages are not accepted"));
    }
    const std::string_view route = path.substr(4);
    if (route == kSessionRoute) {
        return std::nullopt;  // the ticket is traded by the handler, once
    }
    std::string_view given = head.header(kSessionHeader);
    if (given.empty() && route == kLiveRoute) {
        given = queryValue(head.query, kSessionParameter).value_or("");
    }
    if (!sameSecret(given, session)) {
        return apiResponse(serving::errorResponse(
            401, "unauthorized", "open the address the panel printed, with its token"));
    }
    return std::nullopt;
}

Answer Panel::State::tradeTicket(const Request& request) {
    bool traded = false;
    for (const std::string_view ticket : cookieValues(request.header("Cookie"), cookieName())) {
        traded = tickets.redeem(ticket, request.received) || traded;
    }
    if (!traded) {
        return Answer::respond(apiResponse(serving::errorResponse(
            401, "unauthorized", "open the address the panel printed, with its token")));
    }
    Response answer = apiResponse(jsonResponse({{"session", session}}));
    // The ticket is spent: the browser forgets it, and other ports' pages never see it again.
    answer.headers.emplace_back("Set-Cookie", cookieName() +
                                                  "=; Path=/; Max-Age=0; HttpOnly; "
                                                  "SameSite=Strict");
    return Answer::respond(std::move(answer));
}

Answer Panel::State::handle(const Request& request) {
    // The server asked already, before the body; asked again here so that no route depends
    // on how the server reached the handler.
    if (auto refused = refusal(request)) {
        return Answer::respond(std::move(*refused));
    }
    const std::string_view path = request.path;
    if (path.rfind("/api/", 0) == 0) {
        if (path.substr(4) == kSessionRoute && request.method == "POST") {
            return tradeTicket(request);
        }
        return api(request, path.substr(4));
    }
    if (path == "/" && (request.method == "GET" || request.method == "HEAD")) {
        // The token travels once, in the address the panel printed; the page gets a ticket
        // for its session in a cookie that scripts cannot read, and the address bar loses it.
        if (const auto given = queryValue(request.query, "token");
            given && sameSecret(*given, token)) {
            Response redirect{303, "", "", {}};
            redirect.headers = {
                {"Location", "/"},
                {"Set-Cookie", cookieName() + "=" + tickets.grant(request.received) +
                                   "; Path=/; HttpOnly; SameSite=Strict"},
                {"Cache-Control", "no-store"}};
            return respond(std::move(redirect));
        }
    }
    Request file = request;
    if (file.path == "/") {
        file.path = "/index.html";
    }
    if (auto found = serving::staticFileResponse(webFiles(), file)) {
        return respond(std::move(*found));
    }
    return respond(serving::errorResponse(404, "not_found", "no such page"));
}

Answer Panel::State::api(const Request& request, std::string_view route) {
    IDriverClient* c = client.get();
    const std::string& method = request.method;
    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";
    using namespace steamvr;
    // Queries stop waiting in the client's queue once their page has gone (the stop token),
    // so that reloads against a slow service do not pile up reads nobody will see. Commands
    // are a person's intent and are sent all the same.
    const auto query = [&](auto call) { return Answer::defer(std::move(call)); };
    const auto refuse = [](std::string reason, std::string field = {}) {
        return Answer::respond(apiResponse(invalidRequest(std::move(reason), std::move(field))));
    };

    if (route == "/status" && get) {
        return Answer::respond(apiResponse(jsonResponse(hub->statusDocument())));
    }
    if (route == "/state" && get) {
        return query([c](Responder r) {
            const auto stop = r.stopToken();
            c->getState(replyWith<DriverState>(
                            std::move(r), [](const DriverState& s) { return steamvr::toJson(s); }),
                        stop);
        });
    }
    if (route == "/health" && get) {
        return query([c](Responder r) {
            const auto stop = r.stopToken();
            c->getHealth(
                replyWith<HealthStatus>(std::move(r),
                                        [](const HealthStatus& h) { return steamvr::toJson(h); }),
                stop);
        });
    }
    if (route == "/devices" && get) {
        return query([c](Responder r) {
            const auto stop = r.stopToken();
            c->getDevices(replyWith<std::vector<AudioDevice>>(
                              std::move(r),
                              [](const std::vector<AudioDevice>& d) { return steamvr::toJson(d); }),
                          stop);
        });
    }
    if (route == "/level" && get) {
        return query([c](Responder r) {
            const auto stop = r.stopToken();
            c->getLevel(
                replyWith<TelemetryLevel>(
                    std::move(r), [](const TelemetryLevel& l) { return steamvr::toJson(l); }),
                stop);
        });
    }
    if (route == "/settings" && get) {
        return query([c](Responder r) {
            const auto stop = r.stopToken();
            c->getSettings(
                replyWith<Settings>(std::move(r),
                                    [](const Settings& s) { return steamvr::settingsDocument(s); }),
                stop);
        });
    }
    if (route == "/settings" && method == "PUT") {
        Body body = readObject(request);
        if (!body.error.empty()) {
            return refuse(body.error);
        }
        std::variant<SettingsSave, SaveRefusal> save = readSettingsSave(body.document);
        if (const auto* refused = std::get_if<SaveRefusal>(&save)) {
            return refuse(refused->reason, refused->field);
        }
        return query([c, save = std::get<SettingsSave>(std::move(save))](Responder r) {
            auto declined = std::make_shared<std::vector<SettingsConflict>>();
            c->updateSettings(
                [save, declined](Settings& document) {
                    return applySave(save, document, *declined);
                },
                [r = std::move(r), declined](DriverResult<Settings> result) {
                    if (result) {
                        r(apiResponse(jsonResponse(
                            {{"ok", true}, {"settings", steamvr::settingsDocument(*result)}})));
                    } else if (result.error().kind == DriverErrorKind::Conflict &&
                               !declined->empty()) {
                        r(apiResponse(conflictResponse(*declined)));
                    } else {
                        r(apiResponse(errorResponse(result.error())));
                    }
                });
        });
    }
    if (route == "/training" && get) {
        return query([c](Responder r) {
            const auto stop = r.stopToken();
            c->getTrainingProgress(
                replyWith<TrainingProgress>(
                    std::move(r), [](const TrainingProgress& p) { return steamvr::toJson(p); }),
                stop);
        });
    }
    if (route == "/training/start" && post) {
        return query([c](Responder r) { c->startTraining(replyDone(r)); });
    }
    if (route == "/training/cancel" && post) {
        return query([c](Responder r) { c->cancelTraining(replyDone(r)); });
    }
    if (route == "/training/finalize" && post) {
        Body body = readObject(request);
        if (!body.error.empty()) {
            return refuse(body.error);
        }
        if (std::string key = unknownKey(body.document, {"confirm", "sensitivity", "threshold"});
            !key.empty()) {
            return refuse("unknown key \"" + key + "\"", key);
        }
        if (!body.document.contains("confirm") || !body.document["confirm"].is_boolean()) {
            return refuse("confirm must be true or false", "confirm");
        }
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
        return query([c, confirm, sensitivity = given[0], threshold = given[1]](Responder r) {
            c->finalizeTraining(
                confirm, sensitivity, threshold, [c, r = std::move(r)](DriverResult<Done> done) {
                    if (!done) {
                        r(apiResponse(errorResponse(done.error())));
                        return;
                    }
                    // The settings it applied, read after it: the page's form takes them as
                    // its base before it lets Save send anything.
                    c->getSettings([r](DriverResult<Settings> read) {
                        r(apiResponse(
                            jsonResponse({{"ok", true},
                                          {"settings", read ? steamvr::settingsDocument(*read)
                                                            : json(nullptr)}})));
                    });
                });
        });
    }
    if (route == "/training/recompute" && post) {
        Body body = readObject(request);
        if (!body.error.empty()) {
            return refuse(body.error);
        }
        if (std::string key = unknownKey(body.document, {"sensitivity"}); !key.empty()) {
            return refuse("unknown key \"" + key + "\"", key);
        }
        const auto sensitivity = body.document.contains("sensitivity")
                                     ? singlePrecision(body.document["sensitivity"])
                                     : std::nullopt;
        if (!sensitivity) {
            return refuse("sensitivity must be a finite number", "sensitivity");
        }
        return query([c, s = *sensitivity](Responder r) { c->recomputeTraining(s, replyDone(r)); });
    }
    if (route == "/clear-error" && post) {
        return query([c](Responder r) { c->clearError(replyDone(r)); });
    }
    if (route == "/trigger" && post) {
        return query([c](Responder r) { c->debugTrigger(replyDone(r)); });
    }
    if (route == "/visibility" && post) {
        Body body = readObject(request);
        if (!body.error.empty()) {
            return refuse(body.error);
        }
        if (!body.document.contains("page") || !body.document["page"].is_string()) {
            return refuse("page must be the id the live stream gave", "page");
        }
        if (!body.document.contains("visible") || !body.document["visible"].is_boolean()) {
            return refuse("visible must be true or false", "visible");
        }
        if (!hub->setVisible(body.document["page"].get_ref<const std::string&>(),
                             body.document["visible"].get<bool>())) {
            return Answer::respond(
                apiResponse(serving::errorResponse(404, "not_found", "no such page is open")));
        }
        return Answer::respond(apiResponse(jsonResponse({{"ok", true}})));
    }
    if (route == "/live" && method == "GET") {
        const bool visible = queryValue(request.query, "visible").value_or("1") != "0";
        Response head{200, "", "text/event-stream", {}};
        head.headers = {{"Cache-Control", "no-store"}};
        LiveHub* live = hub.get();
        return Answer::stream(secured(std::move(head)),
                              [live, visible](std::shared_ptr<serving::EventStream> stream) {
                                  live->attach(std::move(stream), visible);
                              });
    }
    static const std::pair<std::string_view, std::string_view> routes[] = {
        {"/status", "GET, HEAD"},
        {"/state", "GET, HEAD"},
        {"/health", "GET, HEAD"},
        {"/devices", "GET, HEAD"},
        {"/level", "GET, HEAD"},
        {"/settings", "GET, HEAD, PUT"},
        {"/training", "GET, HEAD"},
        {"/training/start", "POST"},
        {"/training/cancel", "POST"},
        {"/training/finalize", "POST"},
        {"/training/recompute", "POST"},
        {"/clear-error", "POST"},
        {"/trigger", "POST"},
        {"/visibility", "POST"},
        {"/live", "GET"},
        {"/session", "POST"}};
    for (const auto& [known, allowed] : routes) {
        if (route == known) {
            Response refused = serving::errorResponse(
                405, "method_not_allowed",
                "/api" + std::string(route) + " takes " + std::string(allowed));
            refused.headers.emplace_back("Allow", std::string(allowed));
            return Answer::respond(apiResponse(std::move(refused)));
        }
    }
    return Answer::respond(apiResponse(
        serving::errorResponse(404, "not_found", "no such request in the panel's API")));
}

Panel::Started Panel::start(PanelOptions options) {
    Started started;
    auto state = std::make_unique<State>();
    state->options = std::move(options);
    state->token = state->options.token.empty() ? makeToken() : state->options.token;
    state->session = makeToken();
    try {
        state->client = steamvr::createDriverClient(state->options.client);
    } catch (const std::exception& e) {
        started.error = std::string("cannot start the driver client: ") + e.what();
        return started;
    }
    const auto& clientOptions = state->options.client;
    state->hub = std::make_unique<LiveHub>(
        *state->client, json{{"host", clientOptions.host},
                             {"ports", std::to_string(clientOptions.ports.first) + "-" +
                                           std::to_string(clientOptions.ports.last)}});

    serving::ServerOptions server;
    server.host = "127.0.0.1";
    server.firstPort = server.lastPort = state->options.port;
    server.threads = state->options.threads;
    server.limits.maxBodyBytes = 64 * 1024;
    // A page's stream stays open for as long as the page.
    server.limits.idleTimeout = std::chrono::seconds(60);
    // The ticket cookie alone: other local pages' cookies, however large, are dropped unread.
    server.cookies = std::vector<std::string>{std::string(kCookiePrefix) + "{port}"};
    State* self = state.get();
    // Access is judged before a body is read: no one without it makes the panel hold one.
    server.admit = [self](const Request& head) { return self->refusal(head); };
    auto listening = serving::HttpServer::start(
        server, [self](const Request& request) { return self->handle(request); });
    if (!listening.server) {
        started.error = listening.error;
        return started;
    }
    state->port = listening.server->port();
    state->server = std::move(listening.server);
    started.panel.reset(new Panel(std::move(state)));
    return started;
}

Panel::Panel(std::unique_ptr<State> state) : state(std::move(state)) {}

Panel::~Panel() {
    stop();
}

void Panel::stop() {
    if (state->stopped.exchange(true)) {
        return;
    }
    // The client's notifications stop first, then the server (no handler runs after it), then
    // the client, whose cancelled calls answer requests that are gone; the hub outlives the
    // streams' last word.
    state->hub->unsubscribe();
    state->server->stop();
    state->client.reset();
    state->server.reset();
}

std::int32_t Panel::port() const {
    return state->port.load();
}

std::string Panel::url() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/?token=" + state->token;
}

const std::string& Panel::token() const {
    return state->token;
}

std::string Panel::cookieName() const {
    return state->cookieName();
}

std::size_t Panel::pages() const {
    return state->hub->pages();
}

bool Panel::levelVisible() const {
    return state->hub->levelVisible();
}

}  // namespace quillon::panel
