// Consecutive loopback ports for tests: each is held by a bound socket that does not listen,
// so a connection to it is refused, until the test hands it to a service or makes it silent.
#pragma once

#include <cstdint>
#include <vector>

namespace quillon::test {

class PortBlock {
public:
    // Reserves `count` consecutive ports on 127.0.0.1.
    explicit PortBlock(int count);
    ~PortBlock();

    PortBlock(const PortBlock&) = delete;
    PortBlock& operator=(const PortBlock&) = delete;

    int port(int index) const { return first + index; }
    int firstPort() const { return first; }
    int lastPort() const { return first + static_cast<int>(sockets.size()) - 1; }

    // Closes the reserving socket so that a service can bind the port.
    int release(int index);
    // Binds a released port again once the service on it has gone, so that connections to it
    // are refused rather than reaching whatever another process binds there next; false when
    // the port is taken meanwhile.
    bool reclaim(int index);
    // Makes the port accept connections that are never answered.
    void makeSilent(int index);

private:
    int first = 0;
    std::vector<std::intptr_t> sockets;
};

}  // namespace quillon::test
