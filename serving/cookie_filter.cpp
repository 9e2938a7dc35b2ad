/*
 * Runs a request header through a state machine one byte at a time, so the input may be cut
 * anywhere between two calls of feed. Ordinary lines go to `out` as they come, while wanted
 * cookies gather in `cookies` and are written as one line just before the closing empty line. All
 * progress lives in the members, so reset must come before the next request, and `taken` tells the
 * caller where the unread bytes begin.
 */
#include "serving/cookie_filter.h"

#include <algorithm>
#include <cctype>

#include "serving/http_rules.h"

namespace quillon::serving {

namespace {

// Empty lines before a request line are skipped (a client may end a body with an extra
// CRLF); a stream of nothing else is not a request.
constexpr int kMaxEmptyLinesFirst = 4;

// Only the received side is lowered, since the literal already is. The size test comes first
// because std::equal would read past the shorter text, and the cast keeps std::tolower defined for
// bytes above 0x7f.
bool isCookieField(std::string_view name) {
    constexpr std::string_view cookie = "cookie";
    return name.size() == cookie.size() &&
           std::equal(name.begin(), name.end(), cookie.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

CookieFilter::CookieFilter(std::optional<std::vector<std::string>> keepNames,
                           std::size_t maxHeaderBytes, std::size_t maxCookieBytes)
    : keep(std::move(keepNames)), maxHeaderBytes(maxHeaderBytes), maxCookieBytes(maxCookieBytes) {
    // Without a list, or with an empty one, longestKept stays 0; feed reads it only when there is
    // a list.
    if (keep) {
        for (const std::string& kept : *keep) {
            longestKept = std::max(longestKept, kept.size());
        }
    }
}

void CookieFilter::reset() {
    state = State::Start;
    afterLineFeed = State::LineStart;
    inCookieLine = false;
    out.clear();
    name.clear();
    cookies.clear();
    pairStart = 0;
    cookieBytes = 0;
    emptyLines = 0;
}

bool CookieFilter::kept(std::string_view cookie) const {
    return !keep || std::find(keep->begin(), keep->end(), cookie) != keep->end();
}

// Trims blanks after a value, going back no further than pairStart, where the value begins: "a=1
// " becomes "a=1".
void CookieFilter::endPair() {
    while (cookies.size() > pairStart && (cookies.back() == ' ' || cookies.back() == '\t')) {
        cookies.pop_back();
    }
}

// The three buffers count together because held names and cookies may still move to `out`;
// otherwise a header could outgrow the limit while waiting in them.
bool CookieFilter::overflows() const {
    return out.size() + cookies.size() + name.size() > maxHeaderBytes;
}

CookieFilter::Result CookieFilter::feed(std::string_view bytes) {
    // Called on CR: `next` is entered only once the LF has come, even if that LF arrives in a
    // later call.
    const auto endLine = [this](State next) {
        afterLineFeed = next;
        state = State::LineFeed;
    };
    const auto endCookieLine = [&] {
        inCookieLine = false;
        name.clear();
        endLine(State::LineStart);
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const auto byte = static_cast<unsigned char>(c);
        // Must precede the control character test below, which would reject the LF expected here.
        if (state == State::LineFeed) {
            if (c != '\n') {
                return {Status::Malformed, i};
            }
            state = afterLineFeed;
            // The LF itself is taken, so `taken` points at the first byte of the body or of the
            // next request.
            if (state == State::Finished) {
                return {Status::Done, i + 1};
            }
            continue;
        }
        if (state == State::Finished) {
            return {Status::Done, i};
        }
        if (c == '\n' || (byte < 0x20 && c != '\t' && c != '\r') || byte == 0x7f) {
            return {Status::Malformed, i};
        }
        // The count runs on over all Cookie lines of a request, and dropped cookies count like
        // kept ones, so splitting them over many lines gains no room.
        if (inCookieLine && ++cookieBytes > maxCookieBytes) {
            return {Status::TooLarge, i};
        }
        switch (state) {
            case State::Start:
                if (c == '\r') {
                    // Four empty lines pass; the CR of a fifth is refused.
                    if (++emptyLines > kMaxEmptyLinesFirst) {
                        return {Status::Malformed, i};
                    }
                    endLine(State::Start);
                    break;
                }
                state = State::RequestLine;
                out += c;
                break;
            case State::RequestLine:
            case State::Pass:
                if (c == '\r') {
                    out += "\r\n";
                    endLine(State::LineStart);
                } else {
                    out += c;
                }
                break;
            case State::LineStart:
                if (c == '\r') {
                    // Pairs from several Cookie lines leave as one, so "a=1" and "b=2" become
                    // "Cookie: a=1; b=2". Clearing afterwards keeps overflows from counting them
                    // twice.
                    if (!cookies.empty()) {
                        out += "Cookie: ";
                        out += cookies;
                        out += "\r\n";
                        cookies.clear();
                    }
                    out += "\r\n";
                    endLine(State::Finished);
                    break;
                }
                if (c == ' ' || c == '\t') {
                    return {Status::Malformed, i};  // a folded line (RFC 9112 section 5.2)
                }
                name.assign(1, c);
                state = State::Name;
                break;
            case State::Name:
                // Six bytes are enough to decide: in "Cookie2:" the '2' finds six held and the
                // line is passed on, while "COOKIE:" matches here.
                if (c == ':' && isCookieField(name)) {
                    inCookieLine = true;
                    // These bytes were read before inCookieLine was set, so the name and its
                    // colon, 7 bytes, are added now.
                    cookieBytes += name.size() + 1;
                    name.clear();
                    state = State::PairStart;
                } else if (c == ':' || c == '\r' || name.size() >= 6) {
                    // Not Cookie: the line as sent, for the parser to judge.
                    out += name;
                    name.clear();
                    state = State::Pass;
                    // The loop's increment undoes this, even from 0, where the unsigned index
                    // wraps round and back.
                    --i;  // this byte again, in the new state
                } else {
                    name += c;
                }
                break;
            case State::PairStart:
                if (c == '\r') {
                    endCookieLine();
                    break;
                }
                if (c == ' ' || c == '\t' || c == ';') {
                    break;
                }
                state = State::PairName;
                name.clear();
                // The first byte is judged as part of a name too, so a pair starting with '=' has
                // an empty name.
                [[fallthrough]];
            case State::PairName:
                if (c == '=') {
                    // A view, so `name` is cleared only after its last use.
                    const std::string_view cookie = trimmedWhitespace(name);
                    if (kept(cookie)) {
                        if (!cookies.empty()) {
                            cookies += "; ";
                        }
                        cookies += cookie;
                        cookies += '=';
                        // With "sid" kept, " x=1; sid= 7 ;" gives "sid=" and pairStart 4; the
                        // blank before 7 is dropped, the one after it is trimmed by endPair,
                        // leaving "sid=7".
                        pairStart = cookies.size();
                        state = State::PairValue;
                    } else {
                        state = State::PairSkip;
                    }
                    name.clear();
                } else if (c == ';') {
                    name.clear();  // a pair without a value: no cookie
                    state = State::PairStart;
                } else if (c == '\r') {
                    endCookieLine();
                } else {
                    name += c;
                    // The spare byte lets one blank before '=' still match: "sid " is 4 long, and
                    // 3 + 1 is allowed.
                    if (keep && name.size() > longestKept + 1) {
                        name.clear();  // longer than any kept name
                        state = State::PairSkip;
                    }
                }
                break;
            case State::PairValue:
                if (c == ';' || c == '\r') {
                    endPair();
                    if (c == '\r') {
                        endCookieLine();
                    } else {
                        state = State::PairStart;
                    }
                } else if (cookies.size() == pairStart && (c == ' ' || c == '\t')) {
                    // Space before a value does not belong to it.
                } else {
                    cookies += c;
                }
                break;
            case State::PairSkip:
                if (c == ';') {
                    state = State::PairStart;
                } else if (c == '\r') {
                    endCookieLine();
                }
                break;
            case State::LineFeed:
            case State::Finished:
                break;  // handled above
        }
        // Checked after the final CR as well, so the rebuilt Cookie line and the closing CRLF
        // count towards the limit.
        if (overflows()) {
            return {Status::TooLarge, i + 1};
        }
    }
    return {state == State::Finished ? Status::Done : Status::NeedMore, bytes.size()};
}

}  // namespace quillon::serving
