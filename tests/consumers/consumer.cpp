// A program of another project that uses the library as a consumer would: the driver client
// against a closed port must report the documented text.
//
//     consumer PORT
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/logger.h"
#include "steamvr/driver_api.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: consumer PORT\n";
        return 2;
    }
    const int port = std::atoi(argv[1]);
    quillon::common::logInfo("consumer probes port ", port);
    const auto driver = quillon::steamvr::createDriverApi("127.0.0.1", port, port);
    const auto result = driver->connect();
    const std::string expected = "Driver not listening on any port (ECONNREFUSED on all ports)";
    if (result != quillon::steamvr::ConnectResult::NotListening ||
        driver->getLastError() != expected) {
        std::cerr << "unexpected: " << static_cast<int>(result) << " \"" << driver->getLastError()
                  << "\"\n";
        return 1;
    }
    std::cout << "consumer: " << driver->getLastError() << '\n';
    return 0;
}
