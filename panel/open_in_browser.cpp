#include "panel/open_in_browser.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace quillon::panel {

#ifdef _WIN32

bool BrowserOpening::open(const std::string& url) {
    const std::wstring wide(url.begin(), url.end());  // the address is ASCII
    return reinterpret_cast<INT_PTR>(
               ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}

void BrowserOpening::removePage() {}

#else

bool BrowserOpening::open(const std::string& url) {
    const char* base = std::getenv("TMPDIR");
    std::error_code ignored;
    std::string folder =
        std::filesystem::absolute(base && *base ? base : "/tmp", ignored).string() +
        "/quillon-panel-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        return false;
    }
    const std::string file = folder + "/open.html";
    // Whatever fails after the folder is made, nothing of it stays.
    const auto removeMade = [&file, &folder] {
        std::remove(file.c_str());
        rmdir(folder.c_str());
    };
    bool written = false;
    {
        std::ofstream out(file);
        out << "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" "
               "content=\"no-referrer\"><meta http-equiv=\"refresh\" content=\"0;url="
            << url << "\"><title>quillon-panel</title><a href=\"" << url
            << "\">quillon-panel</a>\n";
        written = static_cast<bool>(out.flush());
    }
    if (!written) {
        removeMade();
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char program[] = "xdg-open";
    // A file URL: every byte of the path but the unreserved ones and '/' percent-encoded, so
    // that a '#', '?' or blank in TMPDIR stays part of the path.
    std::string argument = "file://";
    for (const unsigned char c : file) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            argument += static_cast<char>(c);
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            argument += {'%', digits[c >> 4], digits[c & 0xf]};
        }
    }
    char* argv[] = {program, argument.data(), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        removeMade();
        return false;
    }
    // The opener ends on its own time; it is reaped rather than left a zombie.
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
    page = file;
    return true;
}

void BrowserOpening::removePage() {
    if (page.empty()) {
        return;
    }
    std::remove(page.c_str());
    rmdir(page.substr(0, page.rfind('/')).c_str());
    page.clear();
}

#endif

}  // namespace quillon::panel
