// One client's connection, as a state machine on its own strand: reading a request's header
// (through the cookie filter) and body under their deadlines, the server's own refusals, the
// handler's answer (at once, after a delay, deferred to a Responder, or failing on purpose),
// an event stream, keep-alive and pipelining, lingering after a refusal, and stopping. Where it
// stands (`standing`) is what the listener reads to choose a connection to close for a
// newcomer. Private to serving/.
//
// Threads: the members run on the connection's strand (post() work there), except those marked
// otherwise.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "serving/cookie_filter.h"
#include "serving/fault_answers.h"
#include "serving/http_server.h"

namespace quillon::serving {

struct ServerCore;
class StreamImpl;

class Connection : public std::enable_shared_from_this<Connection> {
    using tcp = boost::asio::ip::tcp;

public:
    // Where a connection stands when a newcomer needs its place. Busy ones are never closed
    // for it; the evictable ones are ranked in this order, the first closed first. Only the
    // connection moves itself out of Busy, and only the accept strand moves one to Evicted.
    enum class Standing : std::uint8_t {
        Lingering,    // answered a refusal; reading the rest before closing
        Fresh,        // no whole request header yet
        IdleRefused,  // kept alive after an answer >= 400
        Idle,         // kept alive after another answer
        // A body still arriving. Last of the evictable, but evictable: a client that sends a
        // header and then a byte now and then would otherwise hold a place for the whole body
        // deadline, and enough of them would leave no place to anyone.
        ReadingBody,
        Busy,     // a request past its header and body, or its answer, or an event stream
        Evicted,  // chosen to make room; it closes on its strand
        Gone,     // closed
    };
    static bool evictable(Standing standing) { return standing < Standing::Busy; }

    // Counted in the core's `held` and `open` by whoever makes it (the listener).
    Connection(ServerCore& core, tcp::socket socket);
    // Leaves the core's list of connections, under its mutex.
    ~Connection();

    // What the accept strand reads of where the connection stands, under the core's mutex.
    std::atomic<Standing> standing{Standing::Fresh};
    std::atomic<std::uint64_t> stamp;
    // Its entry in the core's `live`, under the core's mutex.
    std::list<Connection*>::iterator place;
    bool listed = false;
    const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();

    // From the accept strand, once listed: reads the first request.
    void start();

    // From the accept strand, chosen to make room for a newcomer (already Evicted): it closes
    // on its own strand.
    void evict();

    // From any thread: the server is stopping.
    void stop();

    // Hands work to this connection's strand from any thread. The caller holds the gate open.
    template <typename F>
    void post(F work) {
        boost::asio::post(stream.get_executor(), std::move(work));
    }

    // A deferred answer has come.
    void answerLater(std::uint64_t id, Response response);

    // Writes what the stream has queued, then looks again.
    void flushStream();

    // The event stream is over: the connection closes, and the stream's callbacks run.
    void endStream();

private:
    using Message = boost::beast::http::request<boost::beast::http::string_body>;
    using SteadyClock = std::chrono::steady_clock;
    enum class Phase { Reading, Waiting, Writing, Streaming, Closed };

    // Why the server answers a request by itself, from its head alone.
    struct Refusal {
        int status = 400;
        std::string_view code;
        std::string_view reason;
    };

    // What one read asks for at most.
    static constexpr std::size_t kReadChunk = 4096;

    void readRequest();

    void readHeader();

    // The header passes the cookie filter as it arrives, and the parser reads what is kept:
    // cookies of other pages never reach the parser's limit nor memory.
    void pumpHeader();

    void onHeader(boost::beast::error_code ec);

    void readBody();

    void onBody(boost::beast::error_code ec);

    // The target's decoded path and its query (an absolute form's authority was judged with
    // the head); false when the target names no resource here.
    bool splitTarget();

    void fillRequestHead(const Message& message);

    // What the head alone shows to be refused, before any of the body is read: a body whose end
    // is unknown, which would otherwise run as the next request; a field judged by its one
    // value sent twice; HTTP/1.1 without a Host, or a Host that is not host[:port] (400, as
    // RFC 9112 §3.2 asks); a request addressed to another host (421).
    std::optional<Refusal> checkHead(const Message& message) const;

    // The header could not be read: a malformed request is answered, a silent or vanished
    // client is let go.
    void failedRead(boost::beast::error_code ec);

    // Answers what the server refuses by itself, then closes: the rest of the request is not
    // read.
    void refuse(int status, std::string_view code, std::string_view reason);

    void refuse(Response response);

    void answer(Answer planned);

    void waitForLater();

    void openStream();

    // A stream's client sends nothing more; its leaving (or anything it sends) ends the stream.
    void watchStreamClient();

    // Waits out a delay (or for ever, for a hang) while reading from the client, so that its
    // leaving ends the wait.
    void wait();

    // A client that closes (or resets) while its answer waits has gone, as web servers count
    // it; bytes it sends meanwhile (a pipelined request) are kept for later.
    void watchClient();

    void stopWatching();

    void deliver();

    // Whether the answer planned fails on purpose, as `kind`.
    bool failsAs(FaultAnswer::Kind kind) const;

    void write(std::shared_ptr<std::string> bytes, bool thenNext);

    void dribble(std::shared_ptr<std::string> bytes, std::size_t sent);

    void onStop();

    void report(int status, std::string note);

    void reset();

    void closeGracefully();

    void linger();

    void close();

    // On the strand: moves to `next` unless the connection was chosen to make room (or has
    // closed), which the caller then completes by closing.
    bool become(Standing next);

    // No longer counted against the limit; once, whoever ends the connection.
    void retire();

    ServerCore& core;
    boost::beast::tcp_stream stream;
    boost::asio::steady_timer timer;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
    std::optional<CookieFilter> cookieFilter;
    Request request;
    Answer plan;
    Phase phase = Phase::Reading;
    bool keepAlive = false;
    bool headRequest = false;
    bool http10 = false;
    bool lingerAfterAnswer = false;
    std::array<char, kReadChunk> scratch{};
    std::uint64_t requestsServed = 0;
    int lastStatus = 0;  // the last answer's, for where an idle connection stands
    SteadyClock::time_point started = SteadyClock::now();
    std::shared_ptr<StreamImpl> events;
    bool streamWriting = false;
    std::stop_source abandoned{std::nostopstate};  // the deferred request's
    bool watching = false;                         // watchClient's read is outstanding
    bool readAfterWatch = false;                   // readRequest waits for it
};

}  // namespace quillon::serving
