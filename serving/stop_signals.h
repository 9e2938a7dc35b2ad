// How the tools' servers learn that they should stop: SIGINT, SIGTERM and SIGHUP (the terminal
// closing), or on Windows Ctrl+C, Ctrl+Break and the console closing.
#pragma once

namespace quillon::serving {

// Installs the handlers and ignores SIGPIPE (a reader of the standard streams that has gone
// must not end a server). Call once, early. (HttpServer::start raises the limit of open files.)
void watchForStopSignals();

// Whether a stop was asked for; a main loop polls it.
bool stopRequested();

// The clean stop is done: a console close handler, which Windows ends the process after,
// waits for it.
void markStopped();

}  // namespace quillon::serving
