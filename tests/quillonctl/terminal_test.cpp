// What a live view writes to a terminal: lines that never wrap, whatever the colours and
// characters in them, and failed writes that are noticed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "quillonctl/terminal.h"

namespace quillon::test {
namespace {

using quillonctl::fitToWidth;

TEST(TerminalTest, LinesAreCutToTheWidthByWhatShows) {
    const std::string red = "\x1b[31m";
    const std::string reset = "\x1b[0m";
    struct Case {
        std::string text;
        int columns;
        std::string fitted;
    };
    const Case cases[] = {
        {"abcdef", 0, "abcdef"},  // width unknown
        {"abcdef", 6, "abcdef"},
        {"abcdef", 4, "abcd"},
        {red + "abc" + reset + "def", 4, red + "abc" + reset + "d" + reset},
        {red + "abcdef" + reset, 2, red + "ab" + reset},
        {"caf\xc3\xa9 au lait", 4, "caf\xc3\xa9"},  // one column per character
        {"\xe2\x96\x88\xe2\x96\x88\xe2\x96\x88", 2, "\xe2\x96\x88\xe2\x96\x88"},
        {"ab\x1b", 5, "ab\x1b"},  // a sequence cut short is kept, not read past
        // Wide characters take two columns; combining marks none.
        {"\xe6\x94\xb6\xe9\x9b\x86\xe4\xb8\xad", 5, "\xe6\x94\xb6\xe9\x9b\x86"},
        {"e\xcc\x81te", 2, "e\xcc\x81t"},
        {"\xf0\x9f\x9a\x80\xf0\x9f\x9a\x80", 3, "\xf0\x9f\x9a\x80"},  // emoji
        {"", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fitToWidth(c.text, c.columns), c.fitted);
    }
}

TEST(TerminalTest, ALiveLineRedrawsInPlaceWithinTheTerminalsWidth) {
    std::ostringstream out;
    std::ostringstream err;
    int columns = 11;
    {
        quillonctl::LiveLine line({out, err, true, false, [&columns] { return columns; }});
        EXPECT_TRUE(line.draw("0123456789abcdef"));
        columns = 6;  // the terminal was narrowed: the same frame at the new width
        line.redraw();
    }
    EXPECT_EQ(out.str(), "\x1b[?25l\r\x1b[2K0123456789\r\x1b[2K01234\n\x1b[?25h");

    std::ostringstream plain;
    {
        quillonctl::LiveLine line({plain, err, false, false, {}});
        line.draw("one");
        line.redraw();  // nothing to redraw on a log
        line.print("two");
    }
    EXPECT_EQ(plain.str(), "one\ntwo\n");

    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    quillonctl::LiveLine line({broken, err, false, false, {}});
    EXPECT_FALSE(line.draw("lost"));
    EXPECT_TRUE(line.failed());
}

}  // namespace
}  // namespace quillon::test
