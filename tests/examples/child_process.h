// A program the test starts and watches: its standard output goes to a file the test reads
// while it runs, its environment is the test's with some variables set, and every wait on it
// has a bound.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon::test {

class ChildProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // Starts `program` with `args`; `output` is created (emptied) for its standard output (it
    // may also be a FIFO, POSIX: then output() is not for use), `errors` (when given) for its
    // standard error, which is otherwise this process's. started() says whether it could be.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const Environment& environment, std::filesystem::path output,
                 const std::filesystem::path& errors = {});
    // Kills a program still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return running || exitStatus.has_value(); }
    // What it wrote to its standard output so far.
    std::string output() const;
    // Its exit status once it has ended within `patience`; empty while it runs.
    std::optional<int> waitForExit(std::chrono::steady_clock::duration patience);
    // Asks it to end as SIGTERM does; false where there is no such signal (Windows).
    bool terminate();

private:
    void kill();

    std::filesystem::path outputFile;
    bool running = false;
    std::optional<int> exitStatus;
#ifdef _WIN32
    void* process = nullptr;
#else
    int pid = 0;
#endif
};

}  // namespace quillon::test
