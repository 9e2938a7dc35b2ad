#include "panel/panel.h"

#include <atomic>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/access.h"
#include "panel/answer_headers.h"
#include "panel/api_routes.h"
#include "panel/live_hub.h"
#include "panel/records_json.h"
#include "serving/http_server.h"
#include "serving/static_files.h"

namespace quillon::panel {

// Built from panel/web at build time.
std::span<const serving::StaticFile> webFiles();

using nlohmann::json;
using serving::Answer;
using serving::Request;
using serving::Response;
using steamvr::IDriverClient;

struct Panel::State {
    PanelOptions options;
    std::string token;
    // This start's session secret, which the page proves itself with.
    std::string session;
    TicketBook tickets;
    std::unique_ptr<IDriverClient> client;
    std::unique_ptr<steamvr::IVRSession> vr;
    std::unique_ptr<LiveHub> hub;
    std::unique_ptr<ApiContext> api;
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
};

namespace {

Answer respond(Response response) {
    return Answer::respond(secured(std::move(response)));
}

Response unauthorized() {
    return apiResponse(serving::errorResponse(
        401, "unauthorized", "open the address the panel printed, with its token"));
}

}  // namespace

std::optional<Response> Panel::State::refusal(const Request& head) const {
    const std::optional<std::string_view> route = apiRoute(head.path);
    if (!route) {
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
    if (*route == kSessionRoute) {
        return std::nullopt;  // the ticket is traded by the handler, once
    }
    std::string_view given = head.header(kSessionHeader);
    if (given.empty() && *route == kLiveRoute) {
        given = queryValue(head.query, kSessionParameter).value_or("");
    }
    if (!sameSecret(given, session)) {
        return unauthorized();
    }
    return std::nullopt;
}

Answer Panel::State::tradeTicket(const Request& request) {
    bool traded = false;
    for (const std::string_view ticket : cookieValues(request.header("Cookie"), cookieName())) {
        traded = tickets.redeem(ticket, request.received) || traded;
    }
    if (!traded) {
        return Answer::respond(unauthorized());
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
    if (const std::optional<std::string_view> route = apiRoute(request.path)) {
        return answerApi(*api, request, *route);
    }
    if (request.path == "/" && (request.method == "GET" || request.method == "HEAD")) {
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
    try {
        const auto& make = state->options.makeVRSession;
        state->vr = make ? make(state->options.vr) : steamvr::createVRSession(state->options.vr);
    } catch (const std::exception& e) {
        started.error = std::string("cannot start the VR session: ") + e.what();
        return started;
    }
    if (!state->vr) {
        started.error = "cannot start the VR session";
        return started;
    }
    const auto& clientOptions = state->options.client;
    state->hub =
        std::make_unique<LiveHub>(*state->client, *state->vr,
                                  json{{"host", clientOptions.host},
                                       {"ports", std::to_string(clientOptions.ports.first) + "-" +
                                                     std::to_string(clientOptions.ports.last)}});
    State* self = state.get();
    state->api.reset(
        new ApiContext{*state->client, *state->vr, *state->hub,
                       [self](const Request& request) { return self->tradeTicket(request); },
                       AttemptGate(state->options.vrRetryInterval)});

    serving::ServerOptions server;
    server.host = "127.0.0.1";
    server.firstPort = server.lastPort = state->options.port;
    server.threads = state->options.threads;
    server.limits.maxBodyBytes = 64 * 1024;
    // A page's stream stays open for as long as the page.
    server.limits.idleTimeout = std::chrono::seconds(60);
    // The ticket cookie alone: other local pages' cookies, however large, are dropped unread.
    server.cookies = std::vector<std::string>{std::string(kCookiePrefix) + "{port}"};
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
    // The client's and the VR session's notifications stop first, then the server (no handler
    // runs after it), then the client, whose cancelled calls answer requests that are gone,
    // and the session, which shuts the runtime connection down; the hub outlives the streams'
    // last word.
    state->hub->unsubscribe();
    state->server->stop();
    state->client.reset();
    state->vr.reset();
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
