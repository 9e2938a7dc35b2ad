// The standard streams of a tool that prints its address as its first line.
#pragma once

namespace quillon::serving {

// Opens /dev/null on each of descriptors 0, 1 and 2 that the process started with closed, so
// that no descriptor opened later (a socket, the event loop's) takes a standard stream's number
// and receives what is written to it. Returns whether the standard output was one of them: a
// tool whose first line is how its user learns where it listens then has no reader for it and
// should refuse to run. Call first in main, before anything opens a descriptor; not
// thread-safe. On Windows, where sockets never take those numbers, it does nothing.
bool fillClosedStandardStreams();

}  // namespace quillon::serving
