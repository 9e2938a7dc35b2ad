/*
 * Starts a program and follows it to its end, with one implementation on Win32 and one on POSIX.
 * The constructor builds the argument and environment data, redirects the output and spawns; if a
 * step fails, it returns with running false and no exit status, which is how started() reports
 * failure. From then on running means that the process handle or pid is still held: waitForExit()
 * gives it up when it collects the exit status, and the destructor kills and collects whatever is
 * left.
 */
#include "tests/examples/child_process.h"

#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace quillon::test {

#ifdef _WIN32

namespace {

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged.
// Backslashes are counted until the next character shows whether they matter: before a quote, n of
// them become 2n+1, so a\"b is written with three backslashes before its quote; before other
// characters they stay as they are.
std::string quoted(const std::string& arg) {
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        text.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, '\\');
    return text + "\"";
}

// A path CMake gave as /work/... under Wine is on its drive Z:.
std::string windowsPath(const std::filesystem::path& path) {
    std::string text = path.string();
    if (!text.empty() && text.front() == '/') {
        text = std::string("Z:") + text;
    }
    for (char& c : text) {
        c = c == '/' ? '\\' : c;
    }
    return text;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const Environment& environment,
                           std::filesystem::path output, const std::filesystem::path& errors)
    : outputFile(std::move(output)) {
    // TRUE makes the handles opened with it inheritable; without that the child could not write to
    // them.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE errorFile = GetStdHandle(STD_ERROR_HANDLE);
    if (!errors.empty()) {
        errorFile = CreateFileA(windowsPath(errors).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (errorFile == INVALID_HANDLE_VALUE) {
            return;
        }
    }
    // The sharing flags let output() open the file while the child still has it open for writing.
    HANDLE file = CreateFileA(windowsPath(outputFile).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (!errors.empty()) {
            CloseHandle(errorFile);
        }
        return;
    }
    // CreateProcessA gets no separate program name below, so it takes the program from the first
    // quoted token here.
    std::string commandLine = quoted(windowsPath(program));
    for (const std::string& arg : args) {
        commandLine += std::string(" ") + quoted(arg);
    }
    // The child inherits this process's environment, with the variables set for the moment.
    std::vector<std::pair<std::string, std::optional<std::string>>> previous;
    for (const auto& [name, value] : environment) {
        char buffer[32768];
        const DWORD length = GetEnvironmentVariableA(name.c_str(), buffer, sizeof(buffer));
        previous.emplace_back(name, length > 0 && length < sizeof(buffer)
                                        ? std::optional<std::string>(buffer)
                                        : std::nullopt);
        SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = file;
    startup.hStdError = errorFile;
    PROCESS_INFORMATION info{};
    running = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &info) != 0;
    // A null value removes a variable that was not set before.
    for (const auto& [name, value] : previous) {
        SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
    }
    // The child holds its own inherited copies, so these are closed whether or not it started.
    CloseHandle(file);
    if (!errors.empty()) {
        CloseHandle(errorFile);
    }
    if (running) {
        CloseHandle(info.hThread);
        process = info.hProcess;
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::steady_clock::duration patience) {
    // Once the status has been collected the handle is closed, so later calls skip the wait and
    // return the stored status.
    if (running) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(patience).count();
        if (WaitForSingleObject(process, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process, &code);
            exitStatus = static_cast<int>(code);
            running = false;
            CloseHandle(process);
            process = nullptr;
        }
    }
    return exitStatus;
}

bool ChildProcess::terminate() {
    return false;
}

void ChildProcess::kill() {
    TerminateProcess(process, 255);
    // TerminateProcess only requests the end; the wait makes sure the process is gone before its
    // handle is closed.
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    process = nullptr;
    running = false;
}

#else

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const Environment& environment,
                           std::filesystem::path output, const std::filesystem::path& errors)
    : outputFile(std::move(output)) {
    // Keyed by name, so a variable given by the caller replaces the inherited one instead of
    // appearing twice.
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        variables[text.substr(0, equals)] =
            equals == std::string::npos ? std::string() : text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) {
        variables[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : variables) {
        envText.push_back(name + "=" + value);
    }
    // These pointers lead into the strings of envText, which must not grow or change until the
    // spawn is done; argv depends on argText in the same way.
    std::vector<char*> envp;
    for (std::string& text : envText) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argText = {program.string()};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argText) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    if (!errors.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    // Signals this process ignores or blocks would be the child's too: SIGTERM must reach it,
    // and a reader gone from its output is SIGPIPE for it, as when a shell starts it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The signal mask and the default set take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn returns an error number rather than -1, and argv[0] is used as a path, with no
    // search through PATH.
    running = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::steady_clock::duration patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Polls without blocking. The deadline is checked after waitpid, so even a patience of zero
    // looks once.
    while (running) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has reaped the child, so its pid may be reused by another process and must
            // not be signalled or waited for again.
            running = false;
            // A death by signal is reported the way shells do it: SIGTERM, 15, gives 143.
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exitStatus;
}

bool ChildProcess::terminate() {
    // True means only that the signal was sent; the program may handle it and take its time, so
    // waitForExit() tells when it has ended.
    return running && ::kill(pid, SIGTERM) == 0;
}

void ChildProcess::kill() {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends, and it leaves no zombie behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    running = false;
}

#endif

ChildProcess::~ChildProcess() {
    if (running) {
        kill();
    }
}

std::string ChildProcess::output() const {
    // Opened afresh on each call to see what was added since; a file that cannot be opened reads
    // as an empty string.
    std::ifstream in(outputFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quillon::test
