/*
 * Compares safeDump's text exactly against a table of JSON values, which pins both the layout and
 * the replacement of each invalid UTF-8 sequence by U+FFFD, in keys as well as in values.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quillon::common::safeDump;

struct DumpRow {
    const char* what;
    nlohmann::json value;
    int indent;
    std::string text;
};

TEST(SafeDump, WritesJsonAndReplacesInvalidUtf8) {
    // Some literals are split after a hex escape, which would otherwise take the following b as
    // one more digit.
    const DumpRow rows[] = {
        {"compact object", nlohmann::json{{"a", 1}, {"b", "x"}}, -1, R"({"a":1,"b":"x"})"},
        {"indented", nlohmann::json{{"a", 1}}, 2, "{\n  \"a\": 1\n}"},
        {"valid UTF-8 kept", nlohmann::json("caf\xc3\xa9"), -1, "\"caf\xc3\xa9\""},
        {"invalid byte replaced",
         nlohmann::json(std::string("a\xff"
                                    "b")),
         -1,
         "\"a\xef\xbf\xbd"
         "b\""},
        {"truncated sequence replaced", nlohmann::json(std::string("\xc3")), -1,
         "\"\xef\xbf\xbd\""},
        {"key too", nlohmann::json{{std::string("k\xfe"), true}}, -1, "{\"k\xef\xbf\xbd\":true}"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(safeDump(row.value, row.indent), row.text);
    }
}

}  // namespace
