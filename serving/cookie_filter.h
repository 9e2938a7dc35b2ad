// Reads a request's header as its bytes arrive and keeps, of its Cookie lines, only the
// cookies the server uses: other pages of this host (any port) send theirs too, and a few
// large ones must not push the request past the header limit or into memory.
//
// The header given out is the request line and the other header lines as sent, then at most
// one Cookie line with the kept cookies, then the empty line. Strict: every line ends with
// CRLF, no control character other than HTAB, no folded line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::serving {

// Raw Cookie bytes one request may send, kept or not: past it the request is refused, so
// that dropping cookies costs bounded time.
inline constexpr std::size_t kMaxCookieBytes = 1024 * 1024;

class CookieFilter {
public:
    enum class Status {
        NeedMore,   // everything given was taken; the header goes on
        Done,       // the header is complete: header() is it, the rest was not taken
        Malformed,  // a bare CR or LF, a control character, a folded line
        TooLarge,   // the header kept passed `maxHeaderBytes`, or the Cookie bytes their bound
    };
    struct Result {
        Status status = Status::NeedMore;
        std::size_t taken = 0;  // bytes of the input consumed
    };

    // `keep`: the names of the cookies kept (exact, case-sensitive); nothing: all of them.
    CookieFilter(std::optional<std::vector<std::string>> keep, std::size_t maxHeaderBytes,
                 std::size_t maxCookieBytes = kMaxCookieBytes);

    // Takes bytes of the stream up to the header's end (or a failure). Memory held stays
    // within `maxHeaderBytes` plus a field name.
    Result feed(std::string_view bytes);
    const std::string& header() const { return out; }
    // For the next request on the connection.
    void reset();

private:
    enum class State {
        Start,        // before the request line: empty lines are skipped
        RequestLine,  // copied
        LineStart,    // a header line, or the empty line that ends the header
        Name,         // a field name, held until its colon
        Pass,         // the rest of a line that is not Cookie, copied
        PairStart,    // Cookie: before a cookie's name
        PairName,     // Cookie: a name, held until '='
        PairValue,    // Cookie: a kept cookie's value
        PairSkip,     // Cookie: a cookie not kept, dropped
        LineFeed,     // after CR: LF must follow
        Finished,
    };
    bool kept(std::string_view name) const;
    void endPair();
    bool overflows() const;

    std::optional<std::vector<std::string>> keep;
    std::size_t longestKept = 0;
    std::size_t maxHeaderBytes;
    std::size_t maxCookieBytes;

    State state = State::Start;
    State afterLineFeed = State::LineStart;
    bool inCookieLine = false;
    std::string out;
    std::string name;     // a field name or a cookie name being read
    std::string cookies;  // the kept "name=value" pairs, "; "-separated
    std::size_t pairStart = 0;
    std::size_t cookieBytes = 0;
    int emptyLines = 0;
};

}  // namespace quillon::serving
