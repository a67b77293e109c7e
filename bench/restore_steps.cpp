// The Homebrew, Git, VS Code, Node.js and Python steps on a large snapshot against tools that
// return at once, compared with the bare cost of starting and waiting for as many programs.
// What the steps add on top of the spawns (console lines, argument lists, status checks, the
// Git file) should stay small: the ratio is steps / spawn floor.

#include "restore/restore_brew.hpp"
#include "restore/restore_git.hpp"
#include "restore/restore_node.hpp"
#include "restore/restore_python.hpp"
#include "restore/restore_vscode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace ostrilo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t formulae = 500, casks = 500, extensions = 200, npm_packages = 500, pip_packages = 500;
constexpr const char* instant_program = "/bin/true";

template <typename T>
T run_now(boost::asio::awaitable<T> operation)
{
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, std::move(operation), boost::asio::use_future);
    context.run();
    return future.get();
}

std::vector<std::string> names(std::string_view prefix, std::size_t count)
{
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(std::string(prefix) + std::to_string(i));
    return list;
}

// Every tool answers success at once, so each entry is found installed (or installs) with one run.
// Runs: brew: the presence check, update, one list per formula and cask; VS Code: the probe and
// one install per extension; Node.js: the presence check and one list per package; Python: the
// presence check, the pip upgrade and one install per package.
constexpr std::size_t spawns_per_round = (2 + formulae + casks) + (1 + extensions) + (1 + npm_packages) + (2 + pip_packages);

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double run_steps(const scanner::Snapshot& snapshot, const restore::HomebrewInstaller& installer)
{
    auto start = Clock::now();
    bool ok = run_now(restore::restore_brew(snapshot, installer)).has_value() &&
              run_now(restore::restore_git(snapshot)).has_value() &&
              run_now(restore::restore_vscode(snapshot)).has_value() &&
              run_now(restore::restore_node(snapshot)).has_value() &&
              run_now(restore::restore_python(snapshot)).has_value();
    double elapsed = seconds_since(start);
    if (!ok) {
        std::cerr << "restore_steps: a step failed\n";
        std::exit(1);
    }
    return elapsed;
}

double run_spawn_floor(std::size_t count)
{
    char* argv[] = {const_cast<char*>(instant_program), nullptr};
    auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        pid_t pid;
        if (::posix_spawn(&pid, instant_program, nullptr, nullptr, argv, environ) != 0) std::exit(1);
        int status;
        ::waitpid(pid, &status, 0);
    }
    return seconds_since(start);
}

} // namespace

int main()
{
    std::string pattern = (fs::temp_directory_path() / "ostrilo-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    fs::path root = pattern;
    fs::path bin = root / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"brew", "code", "node", "npm", "python3"}) fs::create_symlink(instant_program, bin / tool);
    fs::create_symlink("/bin/sh", bin / "sh");
    fs::path home = root / "home";
    fs::create_directories(home / ".kavenor" / "python-venv" / "bin");
    fs::create_symlink(instant_program, home / ".kavenor" / "python-venv" / "bin" / "python3");
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);

    scanner::Snapshot snapshot;
    snapshot.brew_packages = names("formula-", formulae);
    snapshot.brew_casks = names("cask-", casks);
    snapshot.vscode_extensions = names("publisher.extension-", extensions);
    snapshot.git.gitconfig = "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    snapshot.node.global_packages = names("npm-package-", npm_packages);
    snapshot.python.packages = names("pip-package-", pip_packages);
    for (auto& entry : snapshot.python.packages) entry += "==1.0";
    restore::HomebrewInstaller installer{.url = "unused", .digest = "unused"};

    // The steps' console lines go to the null device, as the tools' own output does.
    std::fflush(stdout);
    int saved_out = ::dup(1), saved_err = ::dup(2);
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);

    constexpr int rounds = 3;
    double best_steps = 1e9, best_floor = 1e9;
    run_steps(snapshot, installer);  // warm caches
    for (int round = 0; round < rounds; ++round) {
        best_steps = std::min(best_steps, run_steps(snapshot, installer));
        best_floor = std::min(best_floor, run_spawn_floor(spawns_per_round));
    }

    std::fflush(stdout);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(null_fd);

    std::printf("steps: %.3f s for %zu tool runs (%.1f us each)\n", best_steps, spawns_per_round,
                best_steps / spawns_per_round * 1e6);
    std::printf("spawn floor: %.3f s for %zu posix_spawn+wait of %s (%.1f us each)\n", best_floor, spawns_per_round,
                instant_program, best_floor / spawns_per_round * 1e6);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::printf("restore_steps: %.3f (target <= 1.3)\n", best_steps / best_floor);
    return 0;
}
