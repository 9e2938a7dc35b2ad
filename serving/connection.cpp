#include "serving/connection.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <mutex>

#include "serving/event_stream.h"
#include "serving/http_rules.h"
#include "serving/http_wire.h"
#include "serving/responder.h"
#include "serving/server_core.h"

namespace quillon::serving {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDribblePiece = 16;
constexpr auto kLingerTime = std::chrono::seconds(2);

// "1 MiB", "64 KiB" or "1000 bytes".
std::string sizeText(std::size_t bytes) {
    if (bytes > 0 && bytes % (1024 * 1024) == 0) {
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    }
    if (bytes > 0 && bytes % 1024 == 0) {
        return std::to_string(bytes / 1024) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

}  // namespace

Connection::Connection(ServerCore& core, tcp::socket socket)
    : stamp(core.nextStamp.fetch_add(1)),
      core(core),
      stream(std::move(socket)),
      timer(stream.get_executor()),
      buffer(core.options.limits.maxHeaderBytes) {}

Connection::~Connection() {
    retire();
    core.open.fetch_sub(1);
    std::lock_guard<std::mutex> lock(core.mutex);
    if (listed) {
        core.live.erase(place);
    }
    core.drained.notify_all();
}

void Connection::start() {
    net::dispatch(stream.get_executor(), [self = shared_from_this()] { self->readRequest(); });
}

void Connection::evict() {
    net::post(stream.get_executor(), [self = shared_from_this()] { self->close(); });
}

void Connection::stop() {
    net::post(stream.get_executor(), [self = shared_from_this()] { self->onStop(); });
}

void Connection::answerLater(std::uint64_t id, Response response) {
    if (phase != Phase::Waiting || request.id != id || plan.mode != Answer::Mode::Defer) {
        return;  // the client went, or the server stopped, meanwhile
    }
    stopWatching();
    abandoned = std::stop_source(std::nostopstate);  // answered: nothing to abandon
    plan.mode = Answer::Mode::Respond;
    plan.produce = nullptr;
    plan.fault = nullptr;
    plan.response = std::move(response);
    deliver();
}

void Connection::flushStream() {
    // One write at a time: its end looks again for what came meanwhile.
    if (phase != Phase::Streaming || !events || streamWriting) {
        return;
    }
    auto bytes = std::make_shared<std::string>(events->take());
    if (bytes->empty()) {
        return;
    }
    streamWriting = true;
    stream.expires_after(core.options.limits.writeTimeout);
    net::async_write(stream, net::buffer(*bytes),
                     [self = shared_from_this(), bytes](beast::error_code ec, std::size_t) {
                         self->streamWriting = false;
                         if (ec) {
                             return self->endStream();
                         }
                         self->flushStream();
                     });
}

void Connection::endStream() {
    if (phase == Phase::Streaming) {
        close();
    }
    if (events) {
        events->end();
    }
}

void Connection::readRequest() {
    if (core.stopping.load()) {
        return close();
    }
    if (watching) {
        // The read that watched a waiting client was cancelled but has not completed:
        // its completion starts this one, so that one read at a time is outstanding.
        readAfterWatch = true;
        return;
    }
    phase = Phase::Reading;
    if (requestsServed > 0 && !become(lastStatus >= 400 ? Standing::IdleRefused : Standing::Idle)) {
        return close();
    }
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(core.options.limits.maxHeaderBytes));
    parser->body_limit(core.options.limits.maxBodyBytes);
    request = Request{};
    if (buffer.size() > 0 || requestsServed == 0) {
        return readHeader();
    }
    // Idle until the next request's first bytes, then the header deadline applies.
    stream.expires_after(core.options.limits.idleTimeout);
    stream.async_read_some(buffer.prepare(std::min(kReadChunk, buffer.max_size())),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                               if (ec) {
                                   return self->close();
                               }
                               self->buffer.commit(n);
                               self->readHeader();
                           });
}

void Connection::readHeader() {
    const Limits& limits = core.options.limits;
    started = SteadyClock::now();
    // A client that has not yet sent a request gets a shorter time to do so: holding
    // places cheaply is how connections are exhausted.
    stream.expires_at(requestsServed == 0 ? std::min(accepted + limits.firstRequestTimeout,
                                                     started + limits.headerTimeout)
                                          : started + limits.headerTimeout);
    if (!cookieFilter) {
        cookieFilter.emplace(core.options.cookies, limits.maxHeaderBytes);
    }
    cookieFilter->reset();
    pumpHeader();
}

void Connection::pumpHeader() {
    const auto held = buffer.data();
    const auto result =
        cookieFilter->feed(std::string_view(static_cast<const char*>(held.data()), held.size()));
    buffer.consume(result.taken);
    if (result.status != CookieFilter::Status::NeedMore) {
        // Past its header, a request is not closed to make room; one chosen for that just
        // before does not go on.
        if (!become(Standing::Busy)) {
            return close();
        }
    }
    switch (result.status) {
        case CookieFilter::Status::Malformed:
            return refuse(400, "bad_request", "the request is malformed");
        case CookieFilter::Status::TooLarge:
            return refuse(431, "header_too_large", "the request header is too large");
        case CookieFilter::Status::Done: {
            beast::error_code ec;
            parser->put(net::buffer(cookieFilter->header()), ec);
            if (!ec && !parser->is_header_done()) {
                return refuse(400, "bad_request", "the request is malformed");
            }
            return onHeader(ec);
        }
        case CookieFilter::Status::NeedMore:
            break;
    }
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) {
        if (!become(Standing::Busy)) {
            return close();
        }
        return refuse(431, "header_too_large", "the request header is too large");
    }
    stream.async_read_some(buffer.prepare(std::min(kReadChunk, room)),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                               if (ec) {
                                   return self->failedRead(ec);
                               }
                               self->buffer.commit(n);
                               self->pumpHeader();
                           });
}

void Connection::onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) {
        return refuse(431, "header_too_large", "the request header is too large");
    }
    // A declared length past the limit is known with the head, which is whole: access
    // is judged first, so that who may not send anything is told so.
    const bool overLimit = ec == http::error::body_limit;
    if (ec && !overLimit) {
        return failedRead(ec);
    }
    const auto& message = parser->get();
    fillRequestHead(message);
    if (const auto refusal = checkHead(message)) {
        return refuse(refusal->status, refusal->code, refusal->reason);
    }
    if (const auto origin = message.find(http::field::origin);
        origin != message.end() && !originIsLoopback(origin->value())) {
        return refuse(403, "forbidden_origin", "requests from web pages are not accepted");
    }
    if (core.options.admit) {
        // Access is decided before a byte of the body is read or held.
        splitTarget();
        std::optional<Response> refusal;
        try {
            refusal = core.options.admit(request);
        } catch (...) {
            refusal = handlerFailure();
        }
        if (refusal) {
            return refuse(std::move(*refusal));
        }
    }
    if (overLimit) {
        return refuse(
            413, "payload_too_large",
            std::string("the body is larger than ") + sizeText(core.options.limits.maxBodyBytes));
    }
    if (beast::iequals(message[http::field::expect], "100-continue") && !parser->is_done()) {
        // A client that waits for this before sending its body would otherwise lose a
        // second (curl) or give up.
        auto interim = std::make_shared<std::string>(wire::kContinue);
        stream.expires_after(core.options.limits.writeTimeout);
        net::async_write(stream, net::buffer(*interim),
                         [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                             if (ec) {
                                 return self->close();
                             }
                             self->readBody();
                         });
        return;
    }
    readBody();
}

void Connection::readBody() {
    stream.expires_after(core.options.limits.bodyTimeout);
    if (!parser->is_done()) {
        // Of two bodies still arriving, the one that began first goes first.
        stamp.store(core.nextStamp.fetch_add(1));
        if (!become(Standing::ReadingBody)) {
            return close();
        }
    }
    http::async_read(
        stream, buffer, *parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onBody(ec); });
}

void Connection::onBody(beast::error_code ec) {
    if (!become(Standing::Busy)) {
        return close();  // its place was taken meanwhile
    }
    if (ec == http::error::body_limit) {
        return refuse(
            413, "payload_too_large",
            std::string("the body is larger than ") + sizeText(core.options.limits.maxBodyBytes));
    }
    if (ec == http::error::buffer_overflow) {
        // The parser waits for a whole chunk size line, or for the whole trailer, in the
        // connection's buffer, which holds no more than a header.
        return refuse(431, "header_too_large",
                      std::string("a chunk's size line or the trailer is larger than ") +
                          sizeText(core.options.limits.maxHeaderBytes));
    }
    if (ec) {
        return failedRead(ec);
    }
    auto message = parser->release();
    request.body = std::move(message.body());
    keepAlive = message.keep_alive();
    http10 = message.version() == 10;
    headRequest = message.method() == http::verb::head;
    ++requestsServed;
    request.id = core.nextId.fetch_add(1);

    if (!splitTarget()) {
        return answer(Answer::respond(
            errorResponse(404, "not_found", "no such path in the service's interface")));
    }
    Answer planned;
    try {
        planned = core.handler(request);
    } catch (...) {
        // A handler bug is an answer like any other, never an exception's text.
        planned = Answer::respond(handlerFailure());
    }
    answer(std::move(planned));
}

bool Connection::splitTarget() {
    const auto target = serving::splitTarget(request.target);
    const std::optional<std::string> path =
        target ? decodePath(target->path) : std::optional<std::string>();
    if (!path) {
        request.path.clear();
        request.query.clear();
        return false;
    }
    request.path = *path;
    request.query = std::string(target->query);
    return true;
}

void Connection::fillRequestHead(const Message& message) {
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.received = started;
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.contentType = std::string(message[http::field::content_type]);
}

std::optional<Connection::Refusal> Connection::checkHead(const Message& message) const {
    const bool http11 = message.version() >= 11;
    std::string codings;
    bool transferEncoded = false;
    for (const auto& field : message) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        if (isSingleField(name) && message.count(field.name_string()) > 1) {
            return Refusal{400, "bad_request", "the request repeats a field it may hold once"};
        }
        if (field.name() == http::field::transfer_encoding) {
            codings += transferEncoded ? "," : "";
            codings.append(field.value().data(), field.value().size());
            transferEncoded = true;
        }
    }
    if (transferEncoded) {
        // In HTTP/1.0 the field makes the framing faulty (RFC 9112 §6.1).
        const Framing framing = http11 ? transferFraming(codings) : Framing::Invalid;
        if (framing == Framing::Unsupported) {
            return Refusal{501, "not_implemented",
                           "the only transfer coding this service reads is chunked"};
        }
        if (framing != Framing::Chunked || !parser->chunked()) {
            return Refusal{400, "bad_request", "the request's body has no clear end"};
        }
    }
    const auto hostField = message.find(http::field::host);
    if (http11 && hostField == message.end()) {
        return Refusal{400, "bad_request", "an HTTP/1.1 request needs a Host field"};
    }
    std::string_view addressed;
    if (hostField != message.end()) {
        addressed = std::string_view(hostField->value().data(), hostField->value().size());
    }
    if (classifyHost(addressed) == HostKind::Malformed) {
        return Refusal{400, "bad_request", "the Host field is not host[:port]"};
    }
    // An absolute-form target names the host itself, and the Host field is then ignored
    // (RFC 9112 §3.2.2).
    const std::string_view rawTarget(message.target().data(), message.target().size());
    if (const auto target = serving::splitTarget(rawTarget); target && target->absolute) {
        if (target->authority.empty() || classifyHost(target->authority) == HostKind::Malformed) {
            return Refusal{400, "bad_request", "the target's authority is not host[:port]"};
        }
        addressed = target->authority;
    }
    if (!core.options.allowRemote && classifyHost(addressed) != HostKind::Loopback) {
        return Refusal{421, "misdirected_request",
                       "this service answers only requests addressed to a loopback host"};
    }
    return std::nullopt;
}

void Connection::failedRead(beast::error_code ec) {
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == http::error::partial_message || core.stopping.load()) {
        return close();
    }
    refuse(400, "bad_request", "the request is malformed");
}

void Connection::refuse(int status, std::string_view code, std::string_view reason) {
    refuse(errorResponse(status, code, reason));
}

void Connection::refuse(Response response) {
    keepAlive = false;
    headRequest = false;
    lingerAfterAnswer = true;
    if (request.id == 0) {
        request.id = core.nextId.fetch_add(1);
    }
    answer(Answer::respond(std::move(response)));
}

void Connection::answer(Answer planned) {
    plan = std::move(planned);
    if (plan.mode == Answer::Mode::Defer) {
        return waitForLater();
    }
    if (plan.mode == Answer::Mode::Stream) {
        return openStream();
    }
    if (failsAs(FaultAnswer::Kind::Hang) ||
        (!failsAs(FaultAnswer::Kind::Reset) && plan.delay.count() > 0)) {
        return wait();
    }
    deliver();
}

void Connection::waitForLater() {
    phase = Phase::Waiting;
    stream.expires_never();
    auto state = std::make_shared<Responder::State>();
    state->gate = core.gate;
    state->connection = weak_from_this();
    state->request = request.id;
    abandoned = state->abandoned;
    watchClient();
    auto later = std::move(plan.later);
    try {
        if (later) {
            later(Responder(state));
            return;
        }
    } catch (...) {
    }
    // Nobody will answer: the handler's bug, answered like one.
    if (!state->answered.exchange(true)) {
        answerLater(request.id, handlerFailure());
    }
}

void Connection::openStream() {
    phase = Phase::Streaming;
    stream.expires_never();
    events = std::make_shared<StreamImpl>(core.gate, weak_from_this(),
                                          core.options.limits.maxStreamBacklog);
    events->queueHead(wire::streamHead(plan.response));
    report(plan.response.status, "stream");
    if (plan.opened) {
        try {
            plan.opened(events);
        } catch (...) {
            events->close();
        }
    }
    flushStream();
    watchStreamClient();
}

void Connection::watchStreamClient() {
    stream.socket().async_read_some(net::buffer(scratch),
                                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                        if (self->phase != Phase::Streaming) {
                                            return;
                                        }
                                        if (ec) {
                                            return self->endStream();
                                        }
                                        self->watchStreamClient();
                                    });
}

void Connection::wait() {
    phase = Phase::Waiting;
    stream.expires_never();
    if (!failsAs(FaultAnswer::Kind::Hang)) {
        timer.expires_after(plan.delay);
        timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && self->phase == Phase::Waiting) {
                self->stopWatching();
                self->deliver();
            }
        });
    }
    watchClient();
}

void Connection::watchClient() {
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) {
        return;  // the client is not read until the answer is written
    }
    watching = true;
    stream.async_read_some(net::buffer(scratch.data(), std::min(room, scratch.size())),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                               self->watching = false;
                               if (n > 0) {
                                   const auto room = self->buffer.prepare(n);
                                   net::buffer_copy(room, net::buffer(self->scratch.data(), n));
                                   self->buffer.commit(n);
                               }
                               if (self->phase != Phase::Waiting) {
                                   if (std::exchange(self->readAfterWatch, false)) {
                                       self->readRequest();
                                   }
                                   return;
                               }
                               if (ec) {
                                   self->timer.cancel();
                                   // Whoever works on the answer hears it before the
                                   // outcome is reported.
                                   self->abandoned.request_stop();
                                   self->report(0, "client gone");
                                   return self->close();
                               }
                               self->watchClient();
                           });
}

void Connection::stopWatching() {
    phase = Phase::Writing;
    timer.cancel();
    beast::error_code ignored;
    stream.socket().cancel(ignored);
}

void Connection::deliver() {
    phase = Phase::Writing;
    if (failsAs(FaultAnswer::Kind::Reset)) {
        report(0, "reset");
        return reset();
    }
    if (failsAs(FaultAnswer::Kind::Hang)) {
        return;  // only stop() or the client ends it
    }
    Response response = plan.response;
    if (plan.produce) {
        try {
            response = plan.produce();
        } catch (...) {
            response = handlerFailure();
        }
    }
    const bool stillOpen = keepAlive && !core.stopping.load() && !plan.fault;
    auto bytes =
        std::make_shared<std::string>(wire::answer(response, headRequest, stillOpen, http10));
    if (!plan.fault) {
        report(response.status, "");
        return write(bytes, stillOpen);
    }
    switch (plan.fault->kind) {
        case FaultAnswer::Kind::Drop:
            report(response.status, "dropped");
            bytes->resize(wire::headLength(*bytes));
            return write(bytes, false);
        case FaultAnswer::Kind::Truncate:
            report(response.status, "truncated");
            bytes->resize(std::min(bytes->size(), plan.fault->bytes));
            return write(bytes, false);
        case FaultAnswer::Kind::Dribble:
            report(response.status, "dribbled");
            return dribble(bytes, 0);
        case FaultAnswer::Kind::Hang:
        case FaultAnswer::Kind::Reset:
            return;  // answered above
    }
}

bool Connection::failsAs(FaultAnswer::Kind kind) const {
    return plan.fault && plan.fault->kind == kind;
}

void Connection::write(std::shared_ptr<std::string> bytes, bool thenNext) {
    // Its age once idle counts from its answer, taken before the client can see it: of two
    // clients, the one answered first is the older.
    stamp.store(core.nextStamp.fetch_add(1));
    stream.expires_after(core.options.limits.writeTimeout);
    net::async_write(
        stream, net::buffer(*bytes),
        [self = shared_from_this(), bytes, thenNext](beast::error_code ec, std::size_t) {
            if (ec || !thenNext || self->core.stopping.load()) {
                return self->closeGracefully();
            }
            self->readRequest();
        });
}

void Connection::dribble(std::shared_ptr<std::string> bytes, std::size_t sent) {
    if (sent >= bytes->size() || core.stopping.load()) {
        return closeGracefully();
    }
    const std::size_t pieces = (bytes->size() + kDribblePiece - 1) / kDribblePiece;
    const auto pause = plan.fault->spread / static_cast<long>(std::max<std::size_t>(pieces, 1));
    const std::size_t length = std::min(kDribblePiece, bytes->size() - sent);
    stream.expires_after(core.options.limits.writeTimeout);
    net::async_write(
        stream, net::buffer(bytes->data() + sent, length),
        [self = shared_from_this(), bytes, sent, length, pause](beast::error_code ec, std::size_t) {
            if (ec) {
                return self->close();
            }
            self->timer.expires_after(pause);
            self->timer.async_wait([self, bytes, sent, length](beast::error_code ec) {
                if (ec) {
                    return self->close();
                }
                self->dribble(bytes, sent + length);
            });
        });
}

void Connection::onStop() {
    switch (phase) {
        case Phase::Waiting: {
            abandoned.request_stop();
            stopWatching();
            report(503, "stopping");
            Response stopping = errorResponse(503, "stopping", "the service is stopping");
            return write(std::make_shared<std::string>(wire::answer(stopping, headRequest, false)),
                         false);
        }
        case Phase::Streaming:
            return endStream();
        case Phase::Reading:
        case Phase::Closed:  // lingering after a refusal
            return close();
        case Phase::Writing:
            return;  // the write ends, then the connection closes
    }
}

void Connection::report(int status, std::string note) {
    lastStatus = status;
    Outcome outcome;
    outcome.status = status;
    outcome.milliseconds =
        std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
    outcome.note = std::move(note);
    if (request.received == SteadyClock::time_point{}) {
        request.received = started;
    }
    core.report(request, outcome);
}

void Connection::reset() {
    beast::error_code ignored;
    stream.socket().set_option(net::socket_base::linger(true, 0), ignored);
    stream.socket().close(ignored);
    phase = Phase::Closed;
    retire();
}

void Connection::closeGracefully() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!lingerAfterAnswer || core.stopping.load()) {
        return close();
    }
    // The rest of a refused request may still be on its way: closing with it unread would
    // reset the connection, and the client could lose the answer. Read and drop it for a
    // while, as web servers do.
    phase = Phase::Closed;
    stamp.store(core.nextStamp.fetch_add(1));
    if (!become(Standing::Lingering)) {
        return close();
    }
    stream.expires_after(kLingerTime);
    linger();
}

void Connection::linger() {
    stream.async_read_some(net::buffer(scratch),
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) {
                                   return self->close();
                               }
                               self->linger();
                           });
}

void Connection::close() {
    // Whoever works on a deferred answer learns that nobody waits for it.
    abandoned.request_stop();
    beast::error_code ignored;
    timer.cancel();
    stream.socket().close(ignored);
    phase = Phase::Closed;
    retire();
}

bool Connection::become(Standing next) {
    Standing now = standing.load();
    while (now != Standing::Evicted && now != Standing::Gone) {
        if (standing.compare_exchange_weak(now, next)) {
            return true;
        }
    }
    return false;
}

void Connection::retire() {
    const Standing was = standing.exchange(Standing::Gone);
    if (was != Standing::Evicted && was != Standing::Gone) {
        core.held.fetch_sub(1);
    }
}

}  // namespace quillon::serving
