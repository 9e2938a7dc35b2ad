/*
 * Serves a small JSON interface below /_emulator that inspects and changes the emulator while it
 * runs. A caller asks addresses() first and passes matching requests to answer(), which strips the
 * prefix, looks the rest up in one static route table and calls the member function found there.
 * The handlers act on the shared targets: the model, the faults and the callbacks for the log and
 * the reset. Input they cannot use is refused with a 400 naming the field and the reason, before
 * anything is changed.
 */
#include "driver_emulator/control_api.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "common/json_text.h"
#include "driver_emulator/fault_grammar.h"
#include "serving/http_rules.h"
#include "serving/route_table.h"

namespace quillon::driver_emulator {
namespace {

using nlohmann::json;

// Has no trailing slash because the route paths start with one: joined with "/faults" it gives
// "/_emulator/faults".
constexpr std::string_view kControlRoot = "/_emulator";

serving::Answer answerJson(int status, const json& body) {
    return serving::Answer::respond({status, common::safeDump(body), "application/json", {}});
}

serving::Answer done() {
    return answerJson(200, {{"status", "ok"}});
}

// The body as JSON; discarded when it is not JSON or is nested too deeply.
json bodyOf(const serving::Request& request) {
    // The depth is checked before the parser runs. With its exceptions turned off, the parser
    // returns a discarded value for bad text, so both failures look alike to the callers, whose
    // is_object() test turns them down.
    return common::withinJsonDepth(request.body) ? json::parse(request.body, nullptr, false)
                                                 : json(json::value_t::discarded);
}

// The form-encoded value of a query that is exactly "key=VALUE" ('+' a space, %XX decoded);
// empty for anything else: another key, a second parameter, a malformed escape.
std::optional<std::string> soleQueryValue(std::string_view query, std::string_view key) {
    // With key "request", the query "request=GET%20/state" has its '=' at 7; the text before it
    // equals the key, and the rest decodes to "GET /state".
    const std::size_t equals = query.find('=');
    if (equals == std::string_view::npos || query.substr(0, equals) != key ||
        query.find('&') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string value(query.substr(equals + 1));
    // Done before the percent-decoding, so that an encoded plus (%2B) stays a plus instead of
    // becoming a space.
    std::replace(value.begin(), value.end(), '+', ' ');
    return serving::decodePath(value);
}

// The switch a POST sets from {KEY: true|false}; empty when the body is not such an object.
std::optional<bool> switchIn(const json& body, const char* key) {
    // contains() has to come before body[key]: on a const json object, operator[] requires that
    // the key exists.
    if (!body.is_object() || !body.contains(key) || !body[key].is_boolean()) {
        return std::nullopt;
    }
    return body[key].get<bool>();
}

serving::Answer refusedSwitch(const char* key) {
    return answerJson(400, {{"field", key}, {"reason", "must be true or false"}});
}

}  // namespace

struct ControlApi::Routes {
    struct Route {
        std::string_view does;  // as GET /_emulator/ lists it
        serving::Answer (ControlApi::*answer)(const serving::Request&);
    };

    // Paths below /_emulator ("/" is the interface's root).
    static const serving::RouteTable<Route>& table() {
        // Built once, at the first call, and used both to dispatch requests and to list the
        // endpoints, so a row added here shows up in both.
        static const serving::RouteTable<Route> routes(
            {
                {"GET", "/", {"this list", &ControlApi::listEndpoints}},
                {"GET",
                 "/requests",
                 {"a page of the request log, ?since=ID&limit=N: {\"requests\": [...], "
                  "\"dropped\": N, \"next\": ID, \"more\": true}",
                  &ControlApi::readLog}},
                {"DELETE", "/requests", {"clears the request log", &ControlApi::clearLog}},
                {"GET", "/faults", {"the faults in force, by request", &ControlApi::listFaults}},
                {"POST",
                 "/faults",
                 {"adds a fault: {\"fault\": \"GET /state=503,times:2\"}", &ControlApi::addFault}},
                {"DELETE",
                 "/faults",
                 {"removes every fault, or one: ?request=GET%20/state", &ControlApi::removeFaults}},
                {"POST", "/device-lost", {"{\"lost\": true} or false", &ControlApi::setDeviceLost}},
                {"POST", "/detection", {"{\"enabled\": false} or true", &ControlApi::setDetection}},
                {"POST",
                 "/reset",
                 {"the model, faults and log back to the start", &ControlApi::reset}},
            },
            /*listHead=*/false);
        return routes;
    }
};

ControlApi::ControlApi(Targets targets) : targets(std::move(targets)) {}

bool ControlApi::addresses(std::string_view path) {
    // The character after the prefix must be a slash: "/_emulator/faults" belongs here,
    // "/_emulatorx" does not. The second substr() runs only when the prefix matched, so its start
    // is never past the end of the path.
    return path == kControlRoot || (path.substr(0, kControlRoot.size()) == kControlRoot &&
                                    path.substr(kControlRoot.size(), 1) == "/");
}

serving::Answer ControlApi::answer(const serving::Request& request) {
    // Needs a path that addresses() accepts, since substr() throws on one shorter than the prefix.
    // "/_emulator" and "/_emulator/" both become "/", and "/_emulator/faults" becomes "/faults".
    const std::string path =
        request.path == kControlRoot ? "/" : request.path.substr(kControlRoot.size());
    // HEAD is no GET here: the table is asked for a method no route has, which still gives
    // the path's Allow.
    const auto match = Routes::table().find(request.method == "HEAD" ? "" : request.method, path);
    if (match.handler) {
        return (this->*(match.handler->answer))(request);
    }
    // A non-empty Allow means that the path exists but not for this method, hence 405; an unknown
    // path falls through to the 404.
    if (!match.allow.empty()) {
        serving::Answer refused = answerJson(
            405, {{"error", "method_not_allowed"},
                  {"reason", std::string(kControlRoot) + path + " takes " + match.allow}});
        refused.response.headers.emplace_back("Allow", match.allow);
        return refused;
    }
    return answerJson(404, {{"error", "not_found"},
                            {"reason", "no such control request: " + request.method + " " + path}});
}

serving::Answer ControlApi::listEndpoints(const serving::Request&) {
    json endpoints = json::object();
    for (const auto& route : Routes::table().rows()) {
        // Keys read like "GET /_emulator/faults". The json object sorts them, so the reply is in
        // alphabetical order, not in the table's.
        endpoints[route.method + " " + std::string(kControlRoot) + route.path] = route.handler.does;
    }
    return answerJson(200, endpoints);
}

serving::Answer ControlApi::readLog(const serving::Request& request) {
    return targets.logPage(request);
}

serving::Answer ControlApi::clearLog(const serving::Request&) {
    targets.clearLog();
    return done();
}

serving::Answer ControlApi::listFaults(const serving::Request&) {
    json list = json::object();
    for (const auto& [request, described] : targets.faults.described()) {
        list[request] = described;
    }
    return answerJson(200, list);
}

serving::Answer ControlApi::addFault(const serving::Request& request) {
    const json body = bodyOf(request);
    if (!body.is_object() || !body.contains("fault") || !body["fault"].is_string()) {
        return answerJson(
            400, {{"field", "fault"}, {"reason", "must be a string such as GET /state=503"}});
    }
    const FaultSpecParse parse = parseFaultSpec(body["fault"].get<std::string>());
    // The parser's own error text becomes the reason the client sees.
    if (!parse.spec) {
        return answerJson(400, {{"field", "fault"}, {"reason", parse.error}});
    }
    // A lost device is a state of the model and not a fault tied to one request, so it bypasses
    // the fault table. removeFaults() therefore has to reset both places.
    if (parse.spec->deviceLost) {
        targets.model.setDeviceLost(true);
    } else {
        targets.faults.set(parse.spec->request, parse.spec->fault);
    }
    return done();
}

serving::Answer ControlApi::removeFaults(const serving::Request& request) {
    // Without a query everything goes, including a device loss that addFault() or setDeviceLost()
    // put in the model. The form that names one request leaves the model's switch alone.
    if (request.query.empty()) {
        targets.faults.clearAll();
        targets.model.setDeviceLost(false);
        return done();
    }
    // One fault, named exactly; anything else removes nothing.
    const auto one = soleQueryValue(request.query, "request");
    // A query that is present but unusable, such as a misspelt key, is refused here; treating it
    // like an empty one would wipe every fault.
    if (!one) {
        return answerJson(400, {{"field", "request"},
                                {"reason", "the query is request=METHOD%20/path, encoded"}});
    }
    // clear() reports whether there was a fault for that request, so removing the same one twice
    // gives 200, then 404.
    if (!targets.faults.clear(*one)) {
        return answerJson(404, {{"error", "not_found"}, {"reason", "no fault for " + *one}});
    }
    return done();
}

serving::Answer ControlApi::setDeviceLost(const serving::Request& request) {
    const auto lost = switchIn(bodyOf(request), "lost");
    // Tests whether a value was given, not the value itself: {"lost": false} passes and brings the
    // device back.
    if (!lost) {
        return refusedSwitch("lost");
    }
    targets.model.setDeviceLost(*lost);
    return done();
}

serving::Answer ControlApi::setDetection(const serving::Request& request) {
    // As in setDeviceLost(), an empty optional means a bad body, while false is a valid setting.
    const auto enabled = switchIn(bodyOf(request), "enabled");
    if (!enabled) {
        return refusedSwitch("enabled");
    }
    targets.model.setDetectionEnabled(*enabled);
    return done();
}

serving::Answer ControlApi::reset(const serving::Request&) {
    // An empty string means success; other text is passed to the client as the reason of a 500.
    const std::string error = targets.reset();
    if (!error.empty()) {
        return answerJson(500, {{"error", "settings_not_saved"}, {"reason", error}});
    }
    return done();
}

}  // namespace quillon::driver_emulator
