/*
 * Judges and decodes text that a client sends, keeping no state: each function works from its
 * arguments alone and reports a refusal through its return value. The host checks meet in
 * classifyHost, which settles the syntax first and leaves unbracketed hosts to isLoopbackHost;
 * originIsLoopback strips the scheme and ends up there too. One UTF-8 reader serves both
 * decodePath, which refuses bad bytes, and escapeForLog, which spells them out. Views returned
 * from here point into the caller's text and must not outlive it.
 */
#include "serving/http_rules.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>

namespace quillon::serving {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: a byte above 0x7F may be a negative char, which std::tolower must not
        // be given.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Gives -1 for anything but a hex digit, so callers must test for a negative value before they
// combine two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The length of the valid UTF-8 sequence at the start of `text`, 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // `text` must not be empty, as its first byte is read unchecked; the callers loop only while
    // some text is left.
    const unsigned char first = byte(0);
    if (first < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    // The lead byte's high bits give the length and its low bits begin the code point. For C3 A9
    // the length is 2 and the code starts as 3; the next byte adds 0x29, and (3 << 6) | 0x29 is
    // 0xE9.
    if ((first & 0xE0) == 0xC0) {
        length = 2;
        code = first & 0x1F;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        code = first & 0x0F;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        code = first & 0x07;
    } else {
        // A continuation byte (0x80 to 0xBF) or one from 0xF8 up cannot begin a sequence.
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // The smallest code point that needs each length, indexed by the length. C0 AF decodes to
    // 0x2F, a '/', which is below 0x80 and so refused: a character has one spelling only.
    // Surrogates and codes past 0x10FFFF are refused as well.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// A transfer coding's name, without its parameters.
std::string_view codingName(std::string_view coding) {
    // Without a ';', find gives npos and substr takes the whole text.
    return trimmedWhitespace(coding.substr(0, coding.find(';')));
}

bool isChunked(std::string_view coding) {
    return equalsIgnoringCase(coding, "chunked");
}

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 3986's reg-name, which an IPv4 address is too, and not empty.
bool isRegName(std::string_view host) {
    static constexpr std::string_view kOthers = "-._~!$&'()*+,;=";
    if (host.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '%') {
            // Both digits must lie inside the host: in "a%4" the '%' is at 1, and 1 + 2 reaches
            // the size of 3, so the name is refused.
            if (i + 2 >= host.size() || hexValue(host[i + 1]) < 0 || hexValue(host[i + 2]) < 0) {
                return false;
            }
            i += 2;
        } else if (!isAsciiAlphanumeric(c) && kOthers.find(c) == kOthers.npos) {
            return false;
        }
    }
    return true;
}

// Empty (RFC 3986 allows "host:") or a number up to 65535, in digits only.
bool isPort(std::string_view port) {
    // At most five characters keep `number` at 99999 or less, far from overflow. Leading zeros
    // count too: "00080" passes, "000080" does not.
    if (port.size() > 5) {
        return false;
    }
    std::uint32_t number = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return number <= 65535;
}

}  // namespace

std::string_view trimmedWhitespace(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool isLoopbackHost(std::string_view host) {
    // The size test keeps a lone "." from becoming an empty host.
    if (host.size() > 1 && host.back() == '.') {
        host.remove_suffix(1);  // "localhost." is the same name
    }
    if (equalsIgnoringCase(host, "localhost")) {
        return true;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // Only parses, with no name lookup. A name that is no address sets `ec` instead of throwing,
    // and is then simply not loopback.
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    return !ec && address.is_loopback();
}

HostKind classifyHost(std::string_view value) {
    if (value.empty()) {
        return HostKind::Loopback;
    }
    HostKind kind = HostKind::Other;
    std::string_view port;
    // Brackets are handled first because an IPv6 address holds colons itself. In "[::1]:8080" the
    // bracket closes at 4, the address is the 3 characters from 1, and the port is "8080".
    if (value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == value.npos) {
            return HostKind::Malformed;
        }
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return HostKind::Malformed;
        }
        port = rest.empty() ? rest : rest.substr(1);
        // Only IPv6 goes in brackets; "[127.0.0.1]" is no address.
        boost::system::error_code ec;
        const auto address =
            boost::asio::ip::make_address_v6(std::string(value.substr(1, close - 1)), ec);
        if (ec) {
            return HostKind::Malformed;
        }
        kind = address.is_loopback() ? HostKind::Loopback : HostKind::Other;
    } else {
        // The first colon ends the host, so an unbracketed "::1" leaves an empty host and is
        // malformed.
        const std::size_t colon = value.find(':');
        const std::string_view host = value.substr(0, colon);
        if (colon != value.npos) {
            port = value.substr(colon + 1);
        }
        // Syntax comes before the loopback test, which would call "user@localhost" merely not
        // loopback; the '@' makes it Malformed here.
        if (!isRegName(host)) {
            return HostKind::Malformed;
        }
        kind = isLoopbackHost(host) ? HostKind::Loopback : HostKind::Other;
    }
    // A bad port overrides the kind found above: "localhost:99999" is Malformed, not Loopback.
    return isPort(port) ? kind : HostKind::Malformed;
}

bool hostHeaderIsLoopback(std::string_view value) {
    return classifyHost(value) == HostKind::Loopback;
}

bool originIsLoopback(std::string_view value) {
    std::string_view rest;
    // The scheme must be in lower case here, unlike in splitTarget.
    if (value.rfind("http://", 0) == 0) {
        rest = value.substr(7);
    } else if (value.rfind("https://", 0) == 0) {
        rest = value.substr(8);
    } else {
        return false;
    }
    if (rest.empty() || rest.find('/') != rest.npos || rest.find('@') != rest.npos) {
        return false;
    }
    return hostHeaderIsLoopback(rest);
}

bool isSingleField(std::string_view name) {
    static constexpr std::string_view kSingle[] = {
        "Host",           "Origin",         "Sec-Fetch-Site", "Sec-Fetch-Mode",
        "Sec-Fetch-Dest", "Sec-Fetch-User", "Content-Type",
    };
    return std::any_of(std::begin(kSingle), std::end(kSingle), [name](std::string_view single) {
        return equalsIgnoringCase(name, single);
    });
}

Framing transferFraming(std::string_view codings) {
    std::size_t count = 0;
    bool chunkedBefore = false;
    std::string_view last;
    while (true) {
        const std::size_t comma = codings.find(',');
        // A list may hold empty elements, which count for nothing.
        if (const std::string_view element = trimmedWhitespace(codings.substr(0, comma));
            !element.empty()) {
            // A coding is judged only once another follows it, so this covers all but the last.
            // "chunked, gzip" sets the flag when gzip arrives. Parameters are dropped for this
            // test, so "chunked;a=b, chunked" sets it too.
            chunkedBefore = chunkedBefore || (count > 0 && isChunked(codingName(last)));
            last = element;
            ++count;
        }
        if (comma == codings.npos) {
            break;
        }
        codings.remove_prefix(comma + 1);
    }
    // "chunked" takes no parameters: with any, it is no coding this server knows the end of.
    if (count == 0 || chunkedBefore || !isChunked(last)) {
        return Framing::Invalid;
    }
    // "gzip, chunked" arrives here with a count of 2 and is Unsupported, while ", chunked" counts
    // 1 and is Chunked.
    return count == 1 ? Framing::Chunked : Framing::Unsupported;
}

std::optional<RequestTarget> splitTarget(std::string_view target) {
    RequestTarget parts;
    std::string_view rest = target;
    constexpr std::string_view kScheme = "http://";
    // substr stops at the end of a shorter target, which then fails the comparison by its size.
    if (equalsIgnoringCase(rest.substr(0, kScheme.size()), kScheme)) {
        rest.remove_prefix(kScheme.size());
        const std::size_t end = rest.find_first_of("/?");
        parts.absolute = true;
        parts.authority = rest.substr(0, end);
        rest = end == rest.npos ? std::string_view() : rest.substr(end);
    } else if (rest.empty() || rest.front() != '/') {
        return std::nullopt;
    }
    const std::size_t question = rest.find('?');
    parts.path = rest.substr(0, question);
    if (parts.path.empty()) {
        // This view is of a literal, not of `target`, and stays valid for the whole run.
        parts.path = "/";
    }
    if (question != rest.npos) {
        parts.query = rest.substr(question + 1);
    }
    return parts;
}

std::optional<std::string> decodePath(std::string_view path) {
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded.push_back(path[i]);
            continue;
        }
        // Both digits must be there: a path ending in "%4" is malformed.
        if (i + 2 >= path.size()) {
            return std::nullopt;
        }
        const int high = hexValue(path[i + 1]);
        const int low = hexValue(path[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // Decoding is a single pass, and what it yields is not read again: "%2541" becomes "%41",
        // not "A".
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked on the decoded bytes, since "%C3%A9" is one character only once both are joined, and
    // "%00" shows its NUL only now.
    if (decoded.find('\0') != decoded.npos || !isValidUtf8(decoded)) {
        return std::nullopt;
    }
    return decoded;
}

// Empty text is valid. Each valid sequence is at least one byte long, so the loop always advances.
bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

std::string escapeForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    const auto escape = [&escaped](unsigned char c) {
        escaped += "\\x";
        escaped.push_back(kHex[c >> 4]);
        escaped.push_back(kHex[c & 0xF]);
    };
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        const std::size_t length = utf8SequenceLength(text);
        // The backslash is escaped too, so a client that sends the four characters \x0a is logged
        // as \x5cx0a and cannot pass for an escaped newline. An invalid sequence loses only its
        // first byte here, and reading resumes at the next, which keeps valid text after it
        // legible.
        if (length == 0 || c < 0x20 || c == 0x7F || c == '\\') {
            escape(c);
            text.remove_prefix(1);
        } else {
            escaped.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return escaped;
}

}  // namespace quillon::serving
