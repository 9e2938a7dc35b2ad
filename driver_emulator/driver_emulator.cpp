#include "driver_emulator/driver_emulator.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/logger.h"
#include "driver_emulator/settings_file.h"

namespace quillon::driver_emulator {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// Enough for any test's conversation; the oldest requests go first.
constexpr std::size_t kMaxLoggedRequests = 10000;
constexpr std::string_view kControlPrefix = "/_emulator/";

// When the request on this worker thread reached the emulator, for its log line.
thread_local std::chrono::steady_clock::time_point requestStart{};

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

const char* errorCode(int status) {
    switch (status) {
        case 400:
            return "bad_request";
        case 404:
            return "not_found";
        case 405:
            return "method_not_allowed";
        case 413:
            return "payload_too_large";
        case 503:
            return "service_unavailable";
        default:
            return status >= 500 ? "server_error" : "client_error";
    }
}

std::string trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// A whole decimal number in [min, max].
std::optional<long long> parseWhole(std::string_view text, long long min, long long max) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

Fault Fault::withStatus(int status) {
    Fault fault;
    fault.kind = Kind::Status;
    fault.status = status;
    return fault;
}

Fault Fault::delayed(std::chrono::milliseconds delay) {
    Fault fault;
    fault.kind = Kind::Delay;
    fault.delay = delay;
    return fault;
}

Fault Fault::dropped() {
    Fault fault;
    fault.kind = Kind::Drop;
    return fault;
}

Fault Fault::withBody(std::string body) {
    Fault fault;
    fault.kind = Kind::Body;
    fault.body = std::move(body);
    return fault;
}

FaultSpecParse parseFaultSpec(std::string_view text) {
    FaultSpecParse parse;
    if (trim(text) == "device-lost") {
        parse.spec = FaultSpec{"", Fault{}, true};
        return parse;
    }
    const std::size_t equals = text.find('=');
    const std::string request = trim(text.substr(0, equals));
    const std::size_t space = request.find(' ');
    const std::string method = request.substr(0, space);
    const std::string path = space == std::string::npos ? "" : trim(request.substr(space + 1));
    if (equals == std::string_view::npos || space == std::string::npos || path.empty()) {
        parse.error = "a fault is \"METHOD /path=FAULT\" or \"device-lost\": " + std::string(text);
        return parse;
    }
    if (!DriverModel::takes(method, path)) {
        parse.error = "no such request in the service's interface: " + method + " " + path;
        return parse;
    }
    const std::string_view what = text.substr(equals + 1);
    FaultSpec spec{method + " " + path, Fault{}, false};
    if (what == "drop") {
        spec.fault = Fault::dropped();
    } else if (what.rfind("body:", 0) == 0) {
        spec.fault = Fault::withBody(std::string(what.substr(5)));
    } else if (what.rfind("delay:", 0) == 0) {
        std::string_view amount = what.substr(6);
        if (amount.size() > 2 && amount.substr(amount.size() - 2) == "ms") {
            amount.remove_suffix(2);
        }
        const auto ms = parseWhole(amount, 0, 600000);
        if (!ms) {
            parse.error =
                "a delay is \"delay:MILLISECONDSms\", at most 600000ms: " + std::string(text);
            return parse;
        }
        spec.fault = Fault::delayed(std::chrono::milliseconds(*ms));
    } else if (const auto status = parseWhole(what, 400, 599)) {
        spec.fault = Fault::withStatus(static_cast<int>(*status));
    } else {
        parse.error = "a fault is a status from 400 to 599, drop, delay:Nms or body:TEXT: " +
                      std::string(text);
        return parse;
    }
    parse.spec = std::move(spec);
    return parse;
}

struct DriverEmulator::State {
    explicit State(EmulatorOptions opts) : options(std::move(opts)) {}

    void dispatch(const httplib::Request& request, httplib::Response& response);
    void answerControl(const httplib::Request& request, httplib::Response& response);
    // Waits out a delay fault; false when the emulator stops meanwhile.
    bool waitFor(std::chrono::milliseconds delay);

    EmulatorOptions options;
    std::unique_ptr<DriverModel> model;
    httplib::Server server;
    std::thread listener;
    std::int32_t port = 0;

    mutable std::mutex mutex;  // guards what follows
    std::map<std::string, Fault> faults;
    std::deque<RecordedRequest> log;
    bool stopping = false;
    std::condition_variable stopRequested;
};

void DriverEmulator::State::dispatch(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    const bool isControl = std::string_view(path).rfind(kControlPrefix, 0) == 0;
    if (isControl && options.control) {
        answerControl(request, response);
        return;
    }
    std::optional<Fault> fault;
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(
            {request.method, path, request.get_header_value("Content-Type"), request.body});
        if (log.size() > kMaxLoggedRequests) {
            log.pop_front();
        }
        const std::string method = request.method == "HEAD" ? "GET" : request.method;
        if (const auto it = faults.find(method + " " + path); it != faults.end()) {
            fault = it->second;
        }
    }
    if (fault) {
        switch (fault->kind) {
            case Fault::Kind::Status:
                response.status = fault->status;
                response.set_content(errorBody("injected_fault", "fault injected by the emulator"),
                                     "application/json");
                return;
            case Fault::Kind::Body:
                response.status = 200;
                response.set_content(fault->body, "application/json");
                return;
            case Fault::Kind::Drop:
                // The headers promise a body that never comes: the client sees the connection
                // close before a complete answer.
                response.status = 200;
                response.set_content_provider(
                    64, "application/json",
                    [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
                return;
            case Fault::Kind::Delay:
                if (!waitFor(fault->delay)) {
                    response.status = 503;
                    response.set_content(errorBody("stopping", "the emulator is stopping"),
                                         "application/json");
                    return;
                }
                break;
        }
    }
    const Reply reply = model->handle(request.method, path, request.body);
    response.status = reply.status;
    if (!reply.allow.empty()) {
        response.set_header("Allow", reply.allow);
    }
    response.set_content(reply.body, "application/json");
}

void DriverEmulator::State::answerControl(const httplib::Request& request,
                                          httplib::Response& response) {
    const std::string what = request.method + " " + request.path.substr(kControlPrefix.size() - 1);
    const auto answer = [&response](int status, const json& body) {
        response.status = status;
        response.set_content(body.dump(), "application/json");
    };
    const json body = json::parse(request.body, nullptr, false);
    if (what == "GET /requests") {
        json list = json::array();
        std::lock_guard<std::mutex> lock(mutex);
        for (const RecordedRequest& r : log) {
            // Bodies need not be UTF-8; the log shows such bytes replaced.
            list.push_back({{"method", r.method},
                            {"path", r.path},
                            {"content_type", r.contentType},
                            {"body", r.body}});
        }
        response.status = 200;
        response.set_content(list.dump(-1, ' ', false, json::error_handler_t::replace),
                             "application/json");
    } else if (what == "DELETE /requests") {
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
        answer(200, {{"status", "ok"}});
    } else if (what == "GET /faults") {
        json list = json::object();
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [request, fault] : faults) {
            list[request] = fault.kind == Fault::Kind::Status ? std::to_string(fault.status)
                            : fault.kind == Fault::Kind::Delay
                                ? "delay:" + std::to_string(fault.delay.count()) + "ms"
                            : fault.kind == Fault::Kind::Drop ? std::string("drop")
                                                              : "body:" + fault.body;
        }
        answer(200, list);
    } else if (what == "POST /faults") {
        if (!body.is_object() || !body.contains("fault") || !body["fault"].is_string()) {
            answer(400,
                   {{"field", "fault"}, {"reason", "must be a string such as GET /state=503"}});
            return;
        }
        const FaultSpecParse parse = parseFaultSpec(body["fault"].get<std::string>());
        if (!parse.spec) {
            answer(400, {{"field", "fault"}, {"reason", parse.error}});
            return;
        }
        if (parse.spec->deviceLost) {
            model->setDeviceLost(true);
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            faults[parse.spec->request] = parse.spec->fault;
        }
        answer(200, {{"status", "ok"}});
    } else if (what == "DELETE /faults") {
        {
            std::lock_guard<std::mutex> lock(mutex);
            faults.clear();
        }
        model->setDeviceLost(false);
        answer(200, {{"status", "ok"}});
    } else if (what == "POST /device-lost" || what == "POST /detection") {
        const char* key = what == "POST /device-lost" ? "lost" : "enabled";
        if (!body.is_object() || !body.contains(key) || !body[key].is_boolean()) {
            answer(400, {{"field", key}, {"reason", "must be true or false"}});
            return;
        }
        if (what == "POST /device-lost") {
            model->setDeviceLost(body[key].get<bool>());
        } else {
            model->setDetectionEnabled(body[key].get<bool>());
        }
        answer(200, {{"status", "ok"}});
    } else if (what == "POST /reset") {
        {
            std::lock_guard<std::mutex> lock(mutex);
            faults.clear();
            log.clear();
        }
        model->reset();
        answer(200, {{"status", "ok"}});
    } else {
        answer(404, {{"error", "not_found"}, {"reason", "no such control request: " + what}});
    }
}

bool DriverEmulator::State::waitFor(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex);
    return !stopRequested.wait_for(lock, delay, [this] { return stopping; });
}

DriverEmulator::Started DriverEmulator::start(EmulatorOptions options) {
    Started started;
    if (!isLoopback(options.host) && !options.allowRemote) {
        started.error = "refusing to listen on " + options.host +
                        ": the emulator has no authentication; allow it explicitly to serve "
                        "other hosts";
        return started;
    }
    if (!isLoopback(options.host)) {
        common::logWarn("Serving ", options.host,
                        " without authentication: anyone who reaches it can change its settings");
    }
    auto state = std::make_unique<State>(std::move(options));
    EmulatorOptions& opts = state->options;

    if (!opts.settingsFile.empty()) {
        SettingsFileRead read = readSettingsFile(opts.settingsFile);
        if (!read.error.empty()) {
            started.error = read.error;
            return started;
        }
        if (read.document) {
            opts.model.settings = std::move(*read.document);
        }
        const std::string path = opts.settingsFile;
        opts.model.saveSettings = [path](const json& document) {
            return writeSettingsFileAtomically(path, document);
        };
    }
    state->model = std::make_unique<DriverModel>(opts.model);
    for (const FaultSpec& spec : opts.faults) {
        if (spec.deviceLost) {
            state->model->setDeviceLost(true);
        } else {
            state->faults[spec.request] = spec.fault;
        }
    }

    State* s = state.get();
    httplib::Server& server = state->server;
    // The library's default also sets SO_REUSEPORT, with which a second emulator would share a
    // port that is in use instead of moving on to the next one of its range.
    server.set_socket_options([](auto sock) {
        int yes = 1;
#ifdef _WIN32
        setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                   sizeof yes);
#else
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    });
    server.set_payload_max_length(kMaxBodyBytes);
    // A connection kept open by a client must not hold up stop() for long.
    server.set_keep_alive_timeout(1);
    server.set_pre_routing_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response&) {
            requestStart = std::chrono::steady_clock::now();
            return httplib::Server::HandlerResponse::Unhandled;
        }));
    const auto handler = [s](const httplib::Request& request, httplib::Response& response) {
        s->dispatch(request, response);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    server.Options(".*", handler);
    // Whatever the HTTP layer refuses by itself (a body over 1 MiB, a malformed request) still
    // gets a JSON error body.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            const char* reason = response.status == 413   ? "the body is larger than 1 MiB"
                                 : response.status == 400 ? "the request is malformed"
                                                          : "the request was refused";
            response.set_content(errorBody(errorCode(response.status), reason), "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
        char line[64] = "";
        if (requestStart != std::chrono::steady_clock::time_point{}) {
            const double ms = std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - requestStart)
                                  .count();
            std::snprintf(line, sizeof line, " (%.2f ms)", ms);
            requestStart = {};
        }
        common::logInfo(request.method, ' ', request.path, ' ', response.status, line);
    });

    if (opts.firstPort == 0 && opts.lastPort == 0) {
        state->port = server.bind_to_any_port(opts.host);
    } else {
        for (std::int32_t port = opts.firstPort; port <= opts.lastPort && port > 0; ++port) {
            if (server.bind_to_port(opts.host, port)) {
                state->port = port;
                break;
            }
        }
    }
    if (state->port <= 0) {
        started.error = "no free port in " + std::to_string(opts.firstPort) + "-" +
                        std::to_string(opts.lastPort) + " on " + opts.host;
        return started;
    }
    state->listener = std::thread([s] { s->server.listen_after_bind(); });
    // stop() is only heard once the server runs; requests sent before then wait in the backlog.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    started.emulator.reset(new DriverEmulator(std::move(state)));
    return started;
}

DriverEmulator::DriverEmulator(std::unique_ptr<State> state) : state(std::move(state)) {}

DriverEmulator::~DriverEmulator() {
    stop();
}

std::int32_t DriverEmulator::port() const {
    return state->port;
}

const std::string& DriverEmulator::host() const {
    return state->options.host;
}

void DriverEmulator::stop() {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->stopping = true;
    }
    state->stopRequested.notify_all();
    state->server.stop();
    if (state->listener.joinable()) {
        state->listener.join();
    }
}

void DriverEmulator::setFault(const std::string& request, Fault fault) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->faults[request] = std::move(fault);
}

void DriverEmulator::clearFault(const std::string& request) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->faults.erase(request);
}

void DriverEmulator::clearFaults() {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->faults.clear();
    }
    state->model->setDeviceLost(false);
}

void DriverEmulator::setDeviceLost(bool lost) {
    state->model->setDeviceLost(lost);
}

std::vector<RecordedRequest> DriverEmulator::requests() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return {state->log.begin(), state->log.end()};
}

void DriverEmulator::clearRequests() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->log.clear();
}

void DriverEmulator::reset() {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->faults.clear();
        state->log.clear();
    }
    state->model->reset();
}

DriverModel& DriverEmulator::model() {
    return *state->model;
}

}  // namespace quillon::driver_emulator
