// One server's routes in one table: which handler answers, and for the rest whether the path is
// unknown (404) or known under other methods (405, with Allow in the table's order).
#include "serving/route_table.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::serving {
namespace {

using Table = RouteTable<std::string>;

// Rows shared by the tests of this table. The three `/settings` rows are split by
// `/training/start` and start with PUT, so the Allow value "PUT, GET, HEAD, DELETE" can only come
// from gathering a path's rows across the whole table in their order, with HEAD put right after
// GET.
const Table kTable({
    {"GET", "/state", "get state"},
    {"PUT", "/settings", "put settings"},
    {"GET", "/settings", "get settings"},
    {"POST", "/training/start", "start training"},
    {"DELETE", "/settings", "delete settings"},
});

TEST(RouteTableTest, DispatchNotFoundAndMethodNotAllowed) {
    struct Case {
        const char* method;
        const char* path;
        const char* handler;  // nullptr: none answers
        const char* allow;    // "": 404; otherwise 405 with this Allow (or the match's Allow)
    };
    const Case cases[] = {
        {"GET", "/state", "get state", "GET, HEAD"},
        {"HEAD", "/state", "get state", "GET, HEAD"},
        {"PUT", "/settings", "put settings", "PUT, GET, HEAD, DELETE"},
        {"GET", "/settings", "get settings", "PUT, GET, HEAD, DELETE"},
        {"HEAD", "/settings", "get settings", "PUT, GET, HEAD, DELETE"},
        {"DELETE", "/settings", "delete settings", "PUT, GET, HEAD, DELETE"},
        {"POST", "/training/start", "start training", "POST"},
        // Known paths under other methods: 405, with the methods in the table's order.
        {"POST", "/state", nullptr, "GET, HEAD"},
        {"PATCH", "/settings", nullptr, "PUT, GET, HEAD, DELETE"},
        {"GET", "/training/start", nullptr, "POST"},
        {"HEAD", "/training/start", nullptr, "POST"},
        // Unknown paths: 404, whatever the method. Paths match exactly.
        {"GET", "/nowhere", nullptr, ""},
        {"GET", "/state/", nullptr, ""},
        {"GET", "/State", nullptr, ""},
        {"GET", "", nullptr, ""},
        // Methods match exactly too.
        {"get", "/state", nullptr, "GET, HEAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const Table::Match match = kTable.find(c.method, c.path);
        // A null handler covers both 404 and 405; the Allow value below tells the two apart.
        if (c.handler == nullptr) {
            EXPECT_EQ(match.handler, nullptr);
        } else {
            // ASSERT, not EXPECT, because the next line dereferences the pointer. A failure here
            // leaves the whole test, so the cases after it do not run.
            ASSERT_NE(match.handler, nullptr);
            EXPECT_EQ(*match.handler, c.handler);
        }
        EXPECT_EQ(match.allow, c.allow);
        // `knows` takes no method, so what it should return follows from Allow: PATCH `/settings`
        // has no handler but a known path and gives true, while GET `/state/` has an empty Allow
        // and gives false.
        EXPECT_EQ(kTable.knows(c.path), !std::string(c.allow).empty());
    }
}

// Turning `listHead` off changes only the text of Allow. The lookup itself still falls back from
// HEAD to the GET row, so callers must not take a missing HEAD in Allow to mean that HEAD goes
// unanswered.
TEST(RouteTableTest, HeadLeftOutOfAllowWhenAskedButStillAnsweredAsGet) {
    const Table table({{"GET", "/state", "get state"}, {"PUT", "/state", "put state"}},
                      /*listHead=*/false);
    const Table::Match head = table.find("HEAD", "/state");
    ASSERT_NE(head.handler, nullptr);
    EXPECT_EQ(*head.handler, "get state");
    EXPECT_EQ(head.allow, "GET, PUT");
    EXPECT_EQ(table.find("POST", "/state").allow, "GET, PUT");
}

// A HEAD row of its own comes before the fallback to GET, and the HEAD implied by GET must not be
// added beside it: Allow stays "GET, HEAD", not "GET, HEAD, HEAD".
TEST(RouteTableTest, AnOwnHeadRouteAnswersHeadAndIsListedOnce) {
    const Table table({{"GET", "/page", "get page"}, {"HEAD", "/page", "head page"}});
    const Table::Match head = table.find("HEAD", "/page");
    ASSERT_NE(head.handler, nullptr);
    EXPECT_EQ(*head.handler, "head page");
    EXPECT_EQ(head.allow, "GET, HEAD");
}

TEST(RouteTableTest, AMethodListedTwiceForAPathShowsOnceInAllow) {
    // POST matches no row, so Allow is built from all three: the second PUT adds nothing, and GET
    // brings HEAD along, which gives "PUT, GET, HEAD".
    const Table table({{"PUT", "/x", "first"}, {"PUT", "/x", "second"}, {"GET", "/x", "get"}});
    EXPECT_EQ(table.find("POST", "/x").allow, "PUT, GET, HEAD");
}

TEST(RouteTableTest, AnEmptyTableKnowsNothing) {
    const Table table;
    const Table::Match match = table.find("GET", "/");
    EXPECT_EQ(match.handler, nullptr);
    EXPECT_TRUE(match.allow.empty());
    EXPECT_FALSE(table.knows("/"));
    EXPECT_TRUE(table.rows().empty());
    // Rows are counted as they were given: the three for `/settings` count separately, and the
    // HEAD implied by GET is not a row.
    EXPECT_EQ(kTable.rows().size(), 5u);
}

}  // namespace
}  // namespace quillon::serving
