// quillon-panel: a local web page for the driver service; see panel.h and --help.
//
// Prints "panel on http://127.0.0.1:P/?token=T" as the first line of its standard output and
// runs until SIGINT, SIGTERM, SIGHUP, Ctrl+C or the console closing, then ends with status 0.
// Exit status 1: it could not start; 2: a usage error.
#include <CLI/CLI.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "common/logger.h"
#include "panel/panel.h"
#include "serving/standard_streams.h"
#include "serving/stop_signals.h"
#include "tool_support/program_options.h"

namespace {

using namespace quillon;

#ifdef _WIN32
bool openInBrowser(const std::string& url) {
    const std::wstring wide(url.begin(), url.end());  // the address is ASCII
    return reinterpret_cast<INT_PTR>(
               ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL)) > 32;
}
#else
// The address is not given to the opener on its command line, which every local user can
// read: it goes into a file only this user can read, a page that sends the browser on.
// Returns the file, to be removed at the end.
std::optional<std::string> openInBrowser(const std::string& url) {
    const char* base = std::getenv("TMPDIR");
    std::error_code ignored;
    std::string folder =
        std::filesystem::absolute(base && *base ? base : "/tmp", ignored).string() +
        "/quillon-panel-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        return std::nullopt;
    }
    const std::string page = folder + "/open.html";
    {
        std::ofstream out(page);
        out << "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" "
               "content=\"no-referrer\"><meta http-equiv=\"refresh\" content=\"0;url="
            << url << "\"><title>quillon-panel</title><a href=\"" << url
            << "\">quillon-panel</a>\n";
        if (!out.flush()) {
            return std::nullopt;
        }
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
    for (const unsigned char c : page) {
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
        std::remove(page.c_str());
        rmdir(folder.c_str());
        return std::nullopt;
    }
    // The opener ends on its own time; it is reaped rather than left a zombie.
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
    return page;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // First: a signal during start-up asks for a stop like any other, instead of killing.
    serving::watchForStopSignals();
    // A standard stream started closed would be taken by the first descriptor opened (a
    // socket), and the first line written into it. The output must reach someone: it is the
    // only way to learn the token.
    if (serving::fillClosedStandardStreams()) {
        std::cerr << "quillon-panel: cannot write the standard output: it is closed\n";
        return 1;
    }
    panel::PanelOptions options;
    bool open = false;
    bool quiet = false;
    bool verbose = false;

    CLI::App app{
        "A local web page for the Quillon driver service: the input level against the "
        "detection threshold, the service's state, its settings, training and devices.\n\n"
        "Prints \"panel on http://127.0.0.1:PORT/?token=TOKEN\" first: open that address. The "
        "token changes at each start; without it the panel answers nothing.\n\n"
        "Exit status: 0 stopped cleanly, 1 could not start, 2 usage error."};
    app.name("quillon-panel");
    tool_support::addVersionFlag(app, "quillon-panel");
    app.allow_windows_style_options(false);
    app.add_option("--port", options.port, "Port of the page on 127.0.0.1 (0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--host", options.client.host, "Host of the driver service")
        ->capture_default_str()
        ->envname("QUILLON_HOST");
    const tool_support::PortsOption ports(app, "Port range A-B the service is probed on",
                                          "QUILLON_PORTS");
    app.add_flag("--open", open, "Open the page in the default browser");
    tool_support::addQuietFlag(app, quiet, "Log warnings and errors only");
    tool_support::addVerboseFlag(app, verbose, "Log debug lines too");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (app.exit(e) != 0) {
            return 2;
        }
        if (!std::cout.flush()) {
            std::cerr << "quillon-panel: cannot write the standard output\n";
            return 1;
        }
        return 0;
    }
    const auto range = ports.range();
    if (!range) {
        std::cerr << "quillon-panel: "
                  << tool_support::portsError(tool_support::PortsOption::kName, ports.text())
                  << "\nRun with --help for more information.\n";
        return 2;
    }
    if (options.client.host.empty()) {
        std::cerr << "quillon-panel: --host must not be empty\n";
        return 2;
    }
    options.client.ports = *range;
    common::getLogger()->setLevel(tool_support::runningLogLevel(quiet, verbose));

    panel::Panel::Started started = panel::Panel::start(options);
    if (!started.panel) {
        std::cerr << "quillon-panel: " << started.error << '\n';
        return 1;
    }
    const std::string url = started.panel->url();
    std::cout << "panel on " << url << std::endl;
    if (!std::cout) {
        // Nobody can learn the token: the panel would serve no one.
        std::cerr << "quillon-panel: cannot write the standard output\n";
        started.panel->stop();
        return 1;
    }
#ifdef _WIN32
    if (open && !openInBrowser(url)) {
        std::cerr << "quillon-panel: could not open a browser; open the address above\n";
    }
#else
    std::optional<std::string> openedPage;
    if (open && !(openedPage = openInBrowser(url))) {
        std::cerr << "quillon-panel: could not open a browser; open the address above\n";
    }
#endif

    while (!serving::stopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    started.panel->stop();
    started.panel.reset();
#ifndef _WIN32
    if (openedPage) {
        std::remove(openedPage->c_str());
        rmdir(openedPage->substr(0, openedPage->rfind('/')).c_str());
    }
#endif
    serving::markStopped();
    // As the emulator: the log lines still queued get a bounded wait, not the exit-time flush
    // of a standard error nobody may be reading.
    common::flushConsoleLog();
    std::cout.flush();
    std::_Exit(0);
}
