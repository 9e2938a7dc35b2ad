#include "driver_emulator/driver_emulator.h"

#include <cstdio>
#include <utility>

#include "common/json_text.h"
#include "common/logger.h"
#include "driver_emulator/answer_queue.h"
#include "driver_emulator/control_api.h"
#include "driver_emulator/fault_answering.h"
#include "driver_emulator/fault_set.h"
#include "driver_emulator/request_log.h"
#include "driver_emulator/settings_file.h"
#include "serving/http_rules.h"
#include "serving/http_server.h"

namespace quillon::driver_emulator {
namespace {

using nlohmann::json;

// Log pages being made at once; a reader beyond gets 503 "busy".
constexpr std::size_t kMaxLogReaders = 8;

}  // namespace

struct DriverEmulator::State {
    explicit State(EmulatorOptions opts) : options(std::move(opts)), faults(options.model.seed) {}

    serving::Answer handle(const serving::Request& request);
    void observe(const serving::Request& request, const serving::Outcome& outcome);
    // GET /_emulator/requests: a page of the log, made on the pages' thread.
    serving::Answer answerLogPage(const serving::Request& request);
    // Ends the requests in flight (503 "reset"), then the model, faults and log back to the
    // start.
    std::string resetAll();

    EmulatorOptions options;
    std::unique_ptr<DriverModel> model;
    FaultSet faults;
    std::unique_ptr<ControlApi> control;  // with options.control
    std::unique_ptr<serving::HttpServer> server;

    RequestLog log;

    // Last, so that their threads end before what they use goes.
    // Delayed and hung requests. As many as the server may hold connections, and more.
    AnswerQueue waiting{1u << 16};
    // Pages of the log being made; beyond it a reader is told to come back.
    AnswerQueue pages{kMaxLogReaders};
};

namespace {

serving::Response fromReply(Reply reply) {
    serving::Response response{reply.status, std::move(reply.body), "application/json", {}};
    if (!reply.allow.empty()) {
        response.headers.emplace_back("Allow", reply.allow);
    }
    return response;
}

}  // namespace

serving::Answer DriverEmulator::State::handle(const serving::Request& request) {
    const std::string& path = request.path;
    if (control && ControlApi::addresses(path)) {
        return control->answer(request);
    }
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    // Taken before the request shows in the log: a reset that follows what a reader of the log
    // saw ends this request too.
    const std::uint64_t arrivedIn = waiting.era();
    log.record(request);
    const std::optional<Fault> fault = faults.take(method + " " + path);
    // The model answers when the answer is due: after a delay, its state is that moment's.
    auto produce = [this, method = request.method, path, body = request.body] {
        return fromReply(model->handle(method, path, body));
    };
    if (!fault) {
        return serving::Answer::respond(produce());
    }
    // A delayed or hung request waits in `waiting`, where a reset ends it: it then changes
    // nothing. The serving layer watches its client meanwhile, as for any deferred answer.
    FaultAnswering answering;
    answering.produce = std::move(produce);
    answering.wait = [this, arrivedIn](AnswerQueue::Instant due, FaultAnswering::Produce made) {
        return serving::Answer::defer(
            [this, due, made = std::move(made), era = arrivedIn](serving::Responder responder) {
                if (!waiting.add(due, responder, made, era)) {
                    responder(serving::errorResponse(503, "busy", "too many requests waiting"));
                }
            });
    };
    faultKind(fault->kind).answer(*fault, answering);
    return std::move(answering.answer);
}

void DriverEmulator::State::observe(const serving::Request& request,
                                    const serving::Outcome& outcome) {
    // Built only when it will be written: with -q, no request pays for a line nobody sees.
    if (common::logEnabled(common::LogLevel::Info)) {
        char timing[64];
        std::snprintf(timing, sizeof timing, " (%.2f ms%s%s)", outcome.milliseconds,
                      outcome.note.empty() ? "" : ", ", outcome.note.c_str());
        // The console logger never holds this thread, whether the console is read or not.
        common::logInfo(request.method.empty() ? "-" : serving::escapeForLog(request.method), ' ',
                        request.target.empty() ? "-" : serving::escapeForLog(request.target), ' ',
                        outcome.status == 0 ? std::string("-") : std::to_string(outcome.status),
                        timing);
    }
    log.complete(request, outcome);
}

serving::Answer DriverEmulator::State::answerLogPage(const serving::Request& request) {
    const PageQuery query = parsePageQuery(request.query);
    if (!query.field.empty()) {
        return serving::Answer::respond(
            {400,
             common::safeDump(json{{"field", query.field}, {"reason", query.reason}}),
             "application/json",
             {}});
    }
    // The page is copied and written out on the pages' thread: a serving thread only sends it.
    auto make = [this, query] {
        return serving::Response{200,
                                 common::safeDump(pageJson(log.page(query.since, query.limit))),
                                 "application/json",
                                 {}};
    };
    return serving::Answer::defer([this, make = std::move(make)](serving::Responder responder) {
        if (!pages.add(std::chrono::steady_clock::now(), responder, make, pages.era())) {
            responder(serving::errorResponse(503, "busy", "too many readers of the log at once"));
        }
    });
}

std::string DriverEmulator::State::resetAll() {
    std::string error;
    waiting.endAll(serving::errorResponse(503, "reset", "the emulator was reset meanwhile"), [&] {
        faults.reset();
        log.clear();
        error = model->reset();
    });
    return error;
}

DriverEmulator::Started DriverEmulator::start(EmulatorOptions options) {
    Started started;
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
            state->faults.set(spec.request, spec.fault);
        }
    }
    if (opts.control) {
        State* s = state.get();
        state->control = std::make_unique<ControlApi>(ControlApi::Targets{
            s->faults, *s->model, [s] { s->log.clear(); }, [s] { return s->resetAll(); },
            [s](const serving::Request& request) { return s->answerLogPage(request); }});
    }

    serving::ServerOptions serverOptions;
    serverOptions.host = opts.host;
    serverOptions.firstPort = opts.firstPort;
    serverOptions.lastPort = opts.lastPort;
    serverOptions.allowRemote = opts.allowRemote;
    State* s = state.get();
    auto server = serving::HttpServer::start(
        serverOptions, [s](const serving::Request& request) { return s->handle(request); },
        [s](const serving::Request& request, const serving::Outcome& outcome) {
            s->observe(request, outcome);
        });
    if (!server.server) {
        started.error = server.error;
        return started;
    }
    if (!server.server->isLoopback()) {
        common::logWarn("Serving ", server.server->address(),
                        " without authentication: anyone who reaches it can change its settings");
    }
    state->server = std::move(server.server);
    started.emulator.reset(new DriverEmulator(std::move(state)));
    return started;
}

DriverEmulator::DriverEmulator(std::unique_ptr<State> state) : state(std::move(state)) {}

DriverEmulator::~DriverEmulator() {
    stop();
}

std::int32_t DriverEmulator::port() const {
    return state->server->port();
}

const std::string& DriverEmulator::host() const {
    return state->options.host;
}

std::string DriverEmulator::address() const {
    return state->server->address();
}

void DriverEmulator::stop() {
    // The server first: it answers the waiting requests 503 "stopping", and the queues then
    // drop them.
    state->server->stop();
    state->waiting.stop();
    state->pages.stop();
}

void DriverEmulator::setFault(const std::string& request, Fault fault) {
    state->faults.set(request, std::move(fault));
}

void DriverEmulator::clearFault(const std::string& request) {
    state->faults.clear(request);
}

void DriverEmulator::clearFaults() {
    state->faults.clearAll();
    state->model->setDeviceLost(false);
}

void DriverEmulator::setDeviceLost(bool lost) {
    state->model->setDeviceLost(lost);
}

std::vector<RecordedRequest> DriverEmulator::requests() const {
    return state->log.entries();
}

std::uint64_t DriverEmulator::droppedRequests() const {
    return state->log.dropped();
}

void DriverEmulator::clearRequests() {
    state->log.clear();
}

std::string DriverEmulator::reset() {
    return state->resetAll();
}

DriverModel& DriverEmulator::model() {
    return *state->model;
}

}  // namespace quillon::driver_emulator
