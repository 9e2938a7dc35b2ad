#include "driver_emulator/driver_emulator.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

#include "common/logger.h"
#include "driver_emulator/answer_queue.h"
#include "driver_emulator/control_api.h"
#include "driver_emulator/fault_answering.h"
#include "driver_emulator/fault_set.h"
#include "driver_emulator/settings_file.h"
#include "serving/http_rules.h"
#include "serving/http_server.h"

namespace quillon::driver_emulator {
namespace {

using nlohmann::json;

// Log pages being made at once; a reader beyond gets 503 "busy".
constexpr std::size_t kMaxLogReaders = 8;
// A request's share of the log besides its texts.
constexpr std::size_t kEntryOverhead = 128;

}  // namespace

struct DriverEmulator::State {
    explicit State(EmulatorOptions opts) : options(std::move(opts)), faults(options.model.seed) {}

    serving::Answer handle(const serving::Request& request);
    void observe(const serving::Request& request, const serving::Outcome& outcome);
    void record(const serving::Request& request);
    void dropOldest();
    // GET /_emulator/requests: a page of the log, made on the pages' thread.
    serving::Answer answerLogPage(const serving::Request& request);
    // The log emptied and its count of dropped entries zeroed; freed outside the lock.
    void clearLog();
    // Ends the requests in flight (503 "reset"), then the model, faults and log back to the
    // start.
    std::string resetAll();

    EmulatorOptions options;
    std::unique_ptr<DriverModel> model;
    FaultSet faults;
    std::unique_ptr<ControlApi> control;  // with options.control
    std::unique_ptr<serving::HttpServer> server;

    mutable std::mutex mutex;  // guards what follows
    // The log, oldest first, with the server's request id of each entry (for its outcome).
    // The entries' own ids rise strictly in this order.
    std::deque<std::pair<std::uint64_t, RecordedRequest>> log;
    std::size_t logBytes = 0;
    std::uint64_t dropped = 0;
    std::uint64_t lastLogId = 0;

    // Last, so that their threads end before what they use goes.
    // Delayed and hung requests. As many as the server may hold connections, and more.
    AnswerQueue waiting{1u << 16};
    // Pages of the log being made; beyond it a reader is told to come back.
    AnswerQueue pages{kMaxLogReaders};
};

namespace {

std::size_t entrySize(const RecordedRequest& r) {
    return kEntryOverhead + r.method.size() + r.path.size() + r.query.size() +
           r.contentType.size() + r.body.size() + r.outcome.size();
}

serving::Response fromReply(const Reply& reply) {
    serving::Response response{reply.status, reply.body, "application/json", {}};
    if (!reply.allow.empty()) {
        response.headers.emplace_back("Allow", reply.allow);
    }
    return response;
}

json listRequests(const std::vector<RecordedRequest>& page, std::uint64_t dropped,
                  std::uint64_t next, bool more) {
    json list = json::array();
    for (const RecordedRequest& r : page) {
        list.push_back({{"id", r.id},
                        {"time", isoUtc(r.time)},
                        {"method", r.method},
                        {"path", r.path},
                        {"query", r.query},
                        {"content_type", r.contentType},
                        {"body", r.body},
                        {"body_bytes", r.bodyBytes},
                        {"status", r.status},
                        {"milliseconds", r.milliseconds},
                        {"outcome", r.outcome}});
    }
    return {{"requests", std::move(list)}, {"dropped", dropped}, {"next", next}, {"more", more}};
}

struct PageQuery {
    std::uint64_t since = 0;
    std::size_t limit = kRequestPageDefault;
    std::string field;  // the offending one, when the query is refused
    std::string reason;
};

// "since=ID&limit=N", each at most once, in any order; both optional.
PageQuery parsePageQuery(std::string_view query) {
    PageQuery page;
    bool sinceSeen = false;
    bool limitSeen = false;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        std::uint64_t number = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        const bool whole = equals != std::string_view::npos && !value.empty() &&
                           ec == std::errc() && end == value.data() + value.size();
        if (key == "since" && !sinceSeen) {
            sinceSeen = true;
            if (!whole) {
                page.field = "since";
                page.reason = "an entry's id: a whole number from 0, given once";
                return page;
            }
            page.since = number;
        } else if (key == "limit" && !limitSeen) {
            limitSeen = true;
            if (!whole || number < 1 || number > kRequestPageMax) {
                page.field = "limit";
                page.reason =
                    "a whole number from 1 to " + std::to_string(kRequestPageMax) + ", given once";
                return page;
            }
            page.limit = static_cast<std::size_t>(number);
        } else {
            page.field = std::string(key);
            page.reason = "the query is since=ID&limit=N, each at most once";
            return page;
        }
    }
    return page;
}

}  // namespace

void DriverEmulator::State::record(const serving::Request& request) {
    RecordedRequest entry;
    entry.time = std::chrono::system_clock::now();
    entry.method = request.method;
    entry.path = request.path;
    entry.query = request.query;
    entry.contentType = request.contentType;
    entry.bodyBytes = request.body.size();
    entry.body = request.body.substr(0, kRecordedBodyBytes);
    entry.id = ++lastLogId;
    logBytes += entrySize(entry);
    log.emplace_back(request.id, std::move(entry));
    dropOldest();
}

void DriverEmulator::State::dropOldest() {
    while (logBytes > kRequestLogBytes && !log.empty()) {
        logBytes -= entrySize(log.front().second);
        log.pop_front();
        ++dropped;
    }
}

serving::Answer DriverEmulator::State::handle(const serving::Request& request) {
    const std::string& path = request.path;
    if (control && ControlApi::addresses(path)) {
        return control->answer(request);
    }
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    // Taken before the request shows in the log: a reset that follows what a reader of the log
    // saw ends this request too.
    const std::uint64_t arrivedIn = waiting.era();
    {
        std::lock_guard<std::mutex> lock(mutex);
        record(request);
    }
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
    char timing[64];
    std::snprintf(timing, sizeof timing, " (%.2f ms%s%s)", outcome.milliseconds,
                  outcome.note.empty() ? "" : ", ", outcome.note.c_str());
    // The console logger never holds this thread, whether the console is read or not.
    common::logInfo(request.method.empty() ? "-" : serving::escapeForLog(request.method), ' ',
                    request.target.empty() ? "-" : serving::escapeForLog(request.target), ' ',
                    outcome.status == 0 ? std::string("-") : std::to_string(outcome.status),
                    timing);
    std::lock_guard<std::mutex> lock(mutex);
    // Requests are recorded about in the order of their ids, not exactly (two threads); the
    // entry sought is almost always among the newest.
    const auto it = std::find_if(log.rbegin(), log.rend(), [&request](const auto& entry) {
        return entry.first == request.id;
    });
    if (it != log.rend()) {
        RecordedRequest& r = it->second;
        logBytes -= entrySize(r);
        r.status = outcome.status;
        r.milliseconds = outcome.milliseconds;
        r.outcome = outcome.note;
        logBytes += entrySize(r);
        dropOldest();
    }
}

serving::Answer DriverEmulator::State::answerLogPage(const serving::Request& request) {
    const PageQuery query = parsePageQuery(request.query);
    if (!query.field.empty()) {
        return serving::Answer::respond(
            {400,
             json{{"field", query.field}, {"reason", query.reason}}.dump(
                 -1, ' ', false, json::error_handler_t::replace),
             "application/json",
             {}});
    }
    // The page is copied and written out on the pages' thread: a serving thread only sends it.
    auto make = [this, query] {
        std::vector<RecordedRequest> page;
        std::uint64_t droppedSoFar = 0;
        bool more = false;
        {
            // Copied under the lock, a page at a time: what it holds up is bounded.
            std::lock_guard<std::mutex> lock(mutex);
            droppedSoFar = dropped;
            auto it = std::upper_bound(
                log.begin(), log.end(), query.since,
                [](std::uint64_t since, const auto& entry) { return since < entry.second.id; });
            std::size_t bytes = 0;
            for (; it != log.end() && page.size() < query.limit &&
                   (page.empty() || bytes + entrySize(it->second) <= kRequestPageBytes);
                 ++it) {
                bytes += entrySize(it->second);
                page.push_back(it->second);
            }
            more = it != log.end();
        }
        const std::uint64_t next = page.empty() ? query.since : page.back().id;
        return serving::Response{200,
                                 listRequests(page, droppedSoFar, next, more)
                                     .dump(-1, ' ', false, json::error_handler_t::replace),
                                 "application/json",
                                 {}};
    };
    return serving::Answer::defer([this, make = std::move(make)](serving::Responder responder) {
        if (!pages.add(std::chrono::steady_clock::now(), responder, make, pages.era())) {
            responder(serving::errorResponse(503, "busy", "too many readers of the log at once"));
        }
    });
}

void DriverEmulator::State::clearLog() {
    std::deque<std::pair<std::uint64_t, RecordedRequest>> old;
    std::lock_guard<std::mutex> lock(mutex);
    old.swap(log);
    logBytes = 0;
    dropped = 0;
}

std::string DriverEmulator::State::resetAll() {
    std::string error;
    waiting.endAll(serving::errorResponse(503, "reset", "the emulator was reset meanwhile"), [&] {
        faults.clearAll();
        clearLog();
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
            s->faults, *s->model, [s] { s->clearLog(); }, [s] { return s->resetAll(); },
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
    std::lock_guard<std::mutex> lock(state->mutex);
    std::vector<RecordedRequest> list;
    list.reserve(state->log.size());
    for (const auto& [id, request] : state->log) {
        list.push_back(request);
    }
    return list;
}

std::uint64_t DriverEmulator::droppedRequests() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->dropped;
}

void DriverEmulator::clearRequests() {
    state->clearLog();
}

std::string DriverEmulator::reset() {
    return state->resetAll();
}

DriverModel& DriverEmulator::model() {
    return *state->model;
}

}  // namespace quillon::driver_emulator
