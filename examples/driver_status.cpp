// Finds the driver service and prints its state, health and settings.
//
//     driver_status [first-port [last-port]]
//
// Every call that fails prints the client's own explanation, getLastError(), and the program
// goes on with the next one; the exit status is 1 when any call failed.
#include <cstdlib>
#include <iostream>
#include <string>

#include "steamvr/driver_api.h"

using namespace quillon::steamvr;

int main(int argc, char** argv) {
    // The service listens on one port of a small range; the client probes it, lowest port
    // first, on its first call and whenever it has lost the service.
    const int firstPort = argc > 1 ? std::atoi(argv[1]) : 8765;
    const int lastPort = argc > 2 ? std::atoi(argv[2]) : firstPort + 5;
    const auto driver = createDriverApi("127.0.0.1", firstPort, lastPort);

    if (driver->connect() != ConnectResult::Connected) {
        std::cout << "no driver service: " << driver->getLastError() << '\n';
        return 1;
    }
    std::cout << "driver service on port " << driver->getPort() << '\n';
    bool allAnswered = true;

    // Queries return an empty optional on failure.
    if (const auto state = driver->getState()) {
        std::cout << "detection: " << state->detectionState
                  << ", audio device: " << state->audioDeviceId << " (" << state->audioDeviceState
                  << ")\n";
        if (state->lastError) {
            std::cout << "service error: " << *state->lastError << '\n';
        }
    } else {
        std::cout << "state: " << driver->getLastError() << '\n';
        allAnswered = false;
    }

    if (const auto health = driver->getHealth()) {
        std::cout << std::boolalpha << "detection active: " << health->driverDetectionActive
                  << ", training active: " << health->driverTrainingActive
                  << ", audio enabled: " << health->driverAudioEnabled << '\n';
    } else {
        std::cout << "health: " << driver->getLastError() << '\n';
        allAnswered = false;
    }

    if (const auto settings = driver->getSettings()) {
        std::cout << "sensitivity " << settings->detection.sensitivity << ", fft size "
                  << settings->detection.fftSize << ", buffer " << settings->audio.bufferSizeMs
                  << " ms\n";
    } else {
        std::cout << "settings: " << driver->getLastError() << '\n';
        allAnswered = false;
    }
    return allAnswered ? 0 : 1;
}
