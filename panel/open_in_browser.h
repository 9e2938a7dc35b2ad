// --open: the panel's address opened in the person's default browser.
//
// On POSIX systems the address, which holds the token, never goes on the opener's command
// line, which every local user can read: it goes into a page in a new folder only this user
// can read, and that page sends the browser on. The opener reads the page in its own time, so
// the page stays until removePage. On Windows the address goes to the shell directly.
#pragma once

#include <string>

namespace quillon::panel {

class BrowserOpening {
public:
    // Asks the system to open `url`; false when it could not be asked, leaving nothing behind.
    bool open(const std::string& url);
    // Removes the page open left behind, if any. Called once the browser has had its time:
    // at the program's end.
    void removePage();

private:
    std::string page;  // empty: nothing to remove
};

}  // namespace quillon::panel
