// The scripted runtime behind the OpenVR SDK's real loader: the fake runtime
// (openvr_fake_runtime/) copied into a runtime folder of the test's own, the loader pointed at
// it and kept away from any real installation's registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "tests/support/vr_runtime_script_control.h"

namespace quillon::test {
namespace {

void setVariable(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unsetVariable(const std::string& name) {
#if defined(_WIN32)
    _putenv_s(name.c_str(), "");
#else
    unsetenv(name.c_str());
#endif
}

// Renames a folder; on Windows a folder whose file was just unloaded may refuse for a moment.
bool renameFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::filesystem::rename(from, to, error);
        if (!error) {
            return true;
        }
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

class FakeRuntimeScript final : public ControlledRuntimeScript {
public:
    FakeRuntimeScript() {
        const std::filesystem::path library(QUILLON_FAKE_VRCLIENT);
#if defined(_WIN32)
        const auto bin = runtimeFolder() / "bin";
#else
        const auto bin = runtimeFolder() / "bin" / "linux64";
#endif
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(library, bin / library.filename());
        std::filesystem::create_directories(root() / "config");
        std::filesystem::create_directories(root() / "log");
        for (const auto& [name, value] : childEnvironment()) {
            setVariable(name, value);
        }
    }

    ~FakeRuntimeScript() override {
        for (const auto& entry : childEnvironment()) {
            unsetVariable(entry.first);
        }
    }

    void setInstalled(bool installed) override {
        // The loader checks the runtime folder itself, and loads the library from it.
        const auto away = root() / "runtime.away";
        if (installed && std::filesystem::exists(away)) {
            EXPECT_TRUE(renameFolder(away, runtimeFolder()));
        } else if (!installed && std::filesystem::exists(runtimeFolder())) {
            EXPECT_TRUE(renameFolder(runtimeFolder(), away));
        }
        change([&](vrcontrol::Script& script) { script.installed = installed; });
    }

    std::vector<std::pair<std::string, std::string>> childEnvironment() const override {
        return {
            {"VR_OVERRIDE", runtimeFolder().string()},
            {"VR_CONFIG_PATH", (root() / "config").string()},
            {"VR_LOG_PATH", (root() / "log").string()},
            // A file that is not there: a real installation's registry stays out.
            {"VR_PATHREG_OVERRIDE", (root() / "no-registry" / "openvrpaths.vrpath").string()},
            {vrcontrol::kControlVariable, control().folder().string()},
        };
    }

private:
    std::filesystem::path runtimeFolder() const {
        return root() / "runtime";
    }
};

}  // namespace

std::unique_ptr<VRRuntimeScript> createVRRuntimeScript() {
    return std::make_unique<FakeRuntimeScript>();
}

}  // namespace quillon::test
