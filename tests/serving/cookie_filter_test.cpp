// The header reader that keeps only the server's own cookies: each case as one piece, split
// in two at every byte, and byte by byte, must give the same header and the same verdict.
#include "serving/cookie_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillon::serving {
namespace {

using Status = CookieFilter::Status;

// The part of a run that must not depend on how the input was divided, gathered so that two runs
// can be compared field by field.
struct FilterOutcome {
    Status status = Status::NeedMore;
    std::string header;
    // Summed over the feeds, so it is an offset into the undivided input: the first byte the
    // filter left alone.
    std::size_t taken = 0;
};

// Feeds `pieces` in turn, as a connection would, until a verdict.
FilterOutcome run(const std::optional<std::vector<std::string>>& keep, std::size_t maxHeader,
                  std::size_t maxCookie, const std::vector<std::string>& pieces) {
    // A new filter for each run, so nothing read in one split can carry over into the next.
    CookieFilter filter(keep, maxHeader, maxCookie);
    FilterOutcome outcome;
    for (const std::string& piece : pieces) {
        const auto result = filter.feed(piece);
        outcome.taken += result.taken;
        outcome.status = result.status;
        // Pieces after the verdict are never fed. With BODY cut after its second letter, the first
        // piece already gives Done, and feeding the rest would change the outcome by where the cut
        // fell.
        if (result.status != Status::NeedMore) {
            break;
        }
    }
    // Read whatever the verdict, so runs ending in TooLarge or Malformed have their header
    // compared across splits too.
    outcome.header = filter.header();
    return outcome;
}

TEST(CookieFilterTest, KeepsOnlyTheNamedCookiesWhateverTheSplit) {
    const std::vector<std::string> own = {"quillon-panel-4000"};
    // Small limits keep the split at every byte quick; the bounds scale alike.
    const std::string big(1024, 'x');
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> keep;
        // Bounds what is kept: 1024 bytes in an own cookie or in another line exceed 256, while
        // three dropped cookies of that size pass.
        std::size_t maxHeader;
        // Bounds the raw bytes of Cookie lines, dropped cookies included: a 1024-byte value that
        // would be dropped anyway still exceeds 512.
        std::size_t maxCookie;
        std::string input;
        Status status;
        std::string header;  // when Done
    };
    // Has no closing empty line, so a case can add fields before it ends the header with one more
    // CRLF.
    const std::string line = "GET / HTTP/1.1\r\nHost: a\r\n";
    // The expected headers show the rewriting: kept cookies are trimmed, joined with "; " and put
    // on one Cookie line after all the others, even when X came later in the input. Names match
    // exactly, so 40000 and 400 both miss 4000, and with no cookie left there is no Cookie line.
    const Case cases[] = {
        {"no cookie", own, 256, kMaxCookieBytes, line + "\r\nBODY", Status::Done, line + "\r\n"},
        {"the own cookie among others", own, 256, kMaxCookieBytes,
         line + "Cookie: a=1; quillon-panel-4000=T ; b=2\r\nX: y\r\n\r\n", Status::Done,
         line + "X: y\r\nCookie: quillon-panel-4000=T\r\n\r\n"},
        {"several Cookie lines, any case, gathered into one", own, 256, kMaxCookieBytes,
         line + "cOOkie: quillon-panel-4000=A\r\nCookie:quillon-panel-4000=B;x=\r\n\r\n",
         Status::Done, line + "Cookie: quillon-panel-4000=A; quillon-panel-4000=B\r\n\r\n"},
        {"a name that only begins like the own one", own, 256, kMaxCookieBytes,
         line + "Cookie: quillon-panel-40000=T; quillon-panel-400=U\r\n\r\n", Status::Done,
         line + "\r\n"},
        {"large cookies of others do not count against the header limit", own, 256, kMaxCookieBytes,
         line + "Cookie: a=" + big + "; b=" + big + "\r\nCookie: quillon-panel-4000=T; c=" + big +
             "\r\n\r\n",
         Status::Done, line + "Cookie: quillon-panel-4000=T\r\n\r\n"},
        {"but their raw bytes are bounded", own, 256, 512, line + "Cookie: a=" + big + "\r\n\r\n",
         Status::TooLarge, ""},
        {"an own cookie past the header limit", own, 256, kMaxCookieBytes,
         line + "Cookie: quillon-panel-4000=" + big + "\r\n\r\n", Status::TooLarge, ""},
        {"other lines past the header limit", own, 256, kMaxCookieBytes,
         line + "X: " + big + "\r\n\r\n", Status::TooLarge, ""},
        {"every cookie kept when no names are given", std::nullopt, 256, kMaxCookieBytes,
         line + "Cookie: a=1;  b = 2 \r\n\r\n", Status::Done, line + "Cookie: a=1; b=2\r\n\r\n"},
        {"empty lines before the request line are skipped", own, 256, kMaxCookieBytes,
         "\r\n\r\n" + line + "\r\n", Status::Done, line + "\r\n"},
        {"but not without end", own, 256, kMaxCookieBytes, std::string(20, '\r') + "\n",
         Status::Malformed, ""},
        {"a bare LF ends no line", own, 256, kMaxCookieBytes, "GET / HTTP/1.1\nHost: a\r\n\r\n",
         Status::Malformed, ""},
        {"a bare CR ends no line", own, 256, kMaxCookieBytes, "GET / HTTP/1.1\rHost: a\r\n\r\n",
         Status::Malformed, ""},
        {"a bare LF in a cookie", own, 256, kMaxCookieBytes,
         line + "Cookie: quillon-panel-4000=T\nX: 1\r\n\r\n", Status::Malformed, ""},
        {"a bare CR in a dropped cookie", own, 256, kMaxCookieBytes,
         line + "Cookie: a=1\rX: 1\r\n\r\n", Status::Malformed, ""},
        {"a NUL in a value", own, 256, kMaxCookieBytes,
         line + "X: a" + std::string(1, '\0') + "b\r\n\r\n", Status::Malformed, ""},
        {"a control character in a dropped cookie", own, 256, kMaxCookieBytes,
         line + "Cookie: a=\x01\r\n\r\n", Status::Malformed, ""},
        {"DEL in a field name", own, 256, kMaxCookieBytes, line + "X\x7f: 1\r\n\r\n",
         Status::Malformed, ""},
        {"a folded line", own, 256, kMaxCookieBytes, line + "X: 1\r\n 2\r\n\r\n", Status::Malformed,
         ""},
        {"a tab and bytes above 127 are text", own, 256, kMaxCookieBytes,
         line + "X: a\tb\xc3\xa9\r\n\r\n", Status::Done, line + "X: a\tb\xc3\xa9\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FilterOutcome whole = run(c.keep, c.maxHeader, c.maxCookie, {c.input});
        EXPECT_EQ(whole.status, c.status);
        // Other verdicts have no header in the table to compare. Below, the last empty line is
        // searched for because one case also starts with empty lines; in the first case 27 of 31
        // bytes are taken and BODY remains.
        if (c.status == Status::Done) {
            EXPECT_EQ(whole.header, c.header);
            // Nothing after the header's end is taken: it is the body or the next request.
            EXPECT_EQ(c.input.substr(whole.taken), c.input.substr(c.input.rfind("\r\n\r\n") + 4));
        }
        // The same whatever the split, since a client's bytes arrive in any pieces.
        for (std::size_t split = 0; split <= c.input.size(); ++split) {
            // Both ends are included, so 31 bytes give 32 splits. At 0 the filter is first fed an
            // empty piece, which must take nothing and settle nothing.
            const FilterOutcome parts = run(c.keep, c.maxHeader, c.maxCookie,
                                            {c.input.substr(0, split), c.input.substr(split)});
            // Compared with the undivided run, already checked against the table. ASSERT stops at
            // the first split that differs, as thousands of others could fail alike.
            ASSERT_EQ(parts.status, whole.status) << "split at " << split;
            ASSERT_EQ(parts.header, whole.header) << "split at " << split;
            ASSERT_EQ(parts.taken, whole.taken) << "split at " << split;
        }
        std::vector<std::string> bytes;
        for (char ch : c.input) {
            // Built from a count and a character, so a NUL becomes a piece of one byte, not an
            // empty one.
            bytes.emplace_back(1, ch);
        }
        const FilterOutcome single = run(c.keep, c.maxHeader, c.maxCookie, bytes);
        EXPECT_EQ(single.status, whole.status);
        EXPECT_EQ(single.header, whole.header);
    }
}

TEST(CookieFilterTest, ResetReadsTheNextRequestAfresh) {
    CookieFilter filter(std::vector<std::string>{"k"}, 1024);
    // The first request must be finished and its cookie kept, or there would be nothing for the
    // reset to clear.
    ASSERT_EQ(filter.feed("GET / HTTP/1.1\r\nCookie: k=1\r\n\r\n").status,
              CookieFilter::Status::Done);
    filter.reset();
    ASSERT_EQ(filter.feed("GET /b HTTP/1.1\r\n\r\n").status, CookieFilter::Status::Done);
    // The second request sends no cookie, so a k=1 left over from the first would show as an extra
    // Cookie line.
    EXPECT_EQ(filter.header(), "GET /b HTTP/1.1\r\n\r\n");
}

}  // namespace
}  // namespace quillon::serving
