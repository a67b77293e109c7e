#pragma once

// What the restore benchmarks share: a machine of tools that return at once, a large snapshot of
// tool entries, the bare cost of as many spawns, and a console sent to the null device.

#include "scanner/snapshot.hpp"
#include "support/run_now.hpp"


#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace ostrilo::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t formulae = 500, casks = 500, extensions = 200, npm_packages = 500, pip_packages = 500;
constexpr const char* instant_program = "/bin/true";

// Every tool answers success at once, so each entry is found installed (or installs) with one run.
// Runs: Homebrew: the presence check, update, one list per formula and cask; VS Code: the probe and
// one install per extension; Node.js: the presence check and one list per package; Python: the
// presence check, the pip upgrade and one install per package.
constexpr std::size_t tool_step_spawns =
    (2 + formulae + casks) + (1 + extensions) + (1 + npm_packages) + (2 + pip_packages);

inline std::vector<std::string> names(std::string_view prefix, std::size_t count)
{
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(std::string(prefix) + std::to_string(i));
    return list;
}

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using testing::run_now;

// A temporary folder with `bin` (the named tools, each the instant program, and `sh`) as the
// whole PATH, and `home` as HOME, holding the private Python environment's interpreter.
struct InstantMachine {
    fs::path root, bin, home;
};

inline InstantMachine make_instant_machine(std::initializer_list<const char*> tools)
{
    std::string pattern = (fs::temp_directory_path() / "ostrilo-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::exit(1);
    InstantMachine machine{.root = pattern, .bin = fs::path(pattern) / "bin", .home = fs::path(pattern) / "home"};
    fs::create_directories(machine.bin);
    for (const char* tool : tools) fs::create_symlink(instant_program, machine.bin / tool);
    fs::create_symlink("/bin/sh", machine.bin / "sh");
    fs::path venv_bin = machine.home / ".kavenor" / "python-venv" / "bin";
    fs::create_directories(venv_bin);
    fs::create_symlink(instant_program, venv_bin / "python3");
    ::setenv("PATH", machine.bin.c_str(), 1);
    ::setenv("HOME", machine.home.c_str(), 1);
    return machine;
}

// Fills the entries of the Homebrew, Git, VS Code, Node.js and Python steps.
inline void add_tool_entries(scanner::Snapshot& snapshot)
{
    snapshot.brew_packages = names("formula-", formulae);
    snapshot.brew_casks = names("cask-", casks);
    snapshot.vscode_extensions = names("publisher.extension-", extensions);
    snapshot.git.gitconfig = "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    snapshot.node.global_packages = names("npm-package-", npm_packages);
    snapshot.python.packages = names("pip-package-", pip_packages);
    for (auto& entry : snapshot.python.packages) entry += "==1.0";
}

inline double run_spawn_floor(std::size_t count)
{
    char* argv[] = {const_cast<char*>(instant_program), nullptr};
    auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        pid_t pid;
        if (::posix_spawn(&pid, instant_program, nullptr, nullptr, argv, environ) != 0) {
            std::cerr << "posix_spawn failed\n";
            std::exit(1);
        }
        int status;
        ::waitpid(pid, &status, 0);
    }
    return seconds_since(start);
}

// Points descriptors 1 and 2 at the null device until `restore`, as the tools' own output goes.
class NullConsole {
public:
    NullConsole()
    {
        std::fflush(stdout);
        m_saved_out = ::dup(1);
        m_saved_err = ::dup(2);
        m_null = ::open("/dev/null", O_WRONLY);
        ::dup2(m_null, 1);
        ::dup2(m_null, 2);
    }
    ~NullConsole() { restore(); }
    NullConsole(const NullConsole&) = delete;
    NullConsole& operator=(const NullConsole&) = delete;

    void restore()
    {
        if (m_null < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(m_saved_out, 1);
        ::dup2(m_saved_err, 2);
        ::close(m_null);
        m_null = -1;
    }

private:
    int m_saved_out = -1, m_saved_err = -1, m_null = -1;
};

} // namespace ostrilo::bench
