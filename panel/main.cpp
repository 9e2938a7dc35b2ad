// quillon-panel: a local web page for the driver service; see panel.h and --help.
//
// Prints "panel on http://127.0.0.1:P/?token=T" as the first line of its standard output and
// runs until SIGINT, SIGTERM, SIGHUP, Ctrl+C or the console closing, then ends with status 0.
// Exit status 1: it could not start; 2: a usage error.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "common/logger.h"
#include "panel/open_in_browser.h"
#include "panel/panel.h"
#include "serving/standard_streams.h"
#include "serving/stop_signals.h"
#include "tool_support/program_options.h"

using namespace quillon;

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
        "detection threshold, the service's state, its settings, training and devices, and "
        "the VR runtime's status beside them.\n\n"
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
        std::cerr << "quillon-panel: " << ports.error({argv, argv + argc})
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
    panel::BrowserOpening browser;
    if (open && !browser.open(url)) {
        std::cerr << "quillon-panel: could not open a browser; open the address above\n";
    }

    while (!serving::stopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    started.panel->stop();
    started.panel.reset();
    browser.removePage();
    serving::markStopped();
    // As the emulator: the log lines still queued get a bounded wait, not the exit-time flush
    // of a standard error nobody may be reading.
    common::flushConsoleLog();
    std::cout.flush();
    std::_Exit(0);
}
