// Connects to the VR runtime as a background application and prints its events until it asks
// the application to quit, or for at most the given number of seconds.
//
//     vr_events [seconds]
//
// Without a runtime (or a headset it can start), it falls back to the stub, which needs no
// runtime and never delivers a quit, so that the rest of an application runs unchanged.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "steamvr/vr_input.h"

using namespace quillon::steamvr;

namespace {

const char* eventName(VRInputEventType type) {
    switch (type) {
        case VRInputEventType::RuntimeInitialized:
            return "runtime initialized";
        case VRInputEventType::RuntimeShutdown:
            return "runtime shut down";
        case VRInputEventType::RuntimeQuit:
            return "runtime asks to quit";
    }
    return "unknown event";
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    std::atomic<bool> quit{false};
    // Runs on the thread that calls initialize(), pollEvents() or shutdown(): here, main's.
    const auto print = [&quit](const VRInputEvent& event) {
        std::cout << event.timestampMs << " ms: " << eventName(event.type) << std::endl;
        if (event.type == VRInputEventType::RuntimeQuit) {
            quit = true;
        }
    };

    std::unique_ptr<IVRInput> vr = createOpenVRInput();
    vr->setEventCallback(print);
    if (!vr->initialize()) {
        std::cout << "no VR runtime (" << vr->getLastError() << "), using the stub" << std::endl;
        vr = createStubVRInput();
        vr->setEventCallback(print);
        vr->initialize();
    }
    std::cout << "connected to " << vr->getRuntimeName() << std::endl;

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!quit && std::chrono::steady_clock::now() < end) {
        vr->pollEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Also done by the destructor; explicit here to show the last event.
    vr->shutdown();
    return 0;
}
