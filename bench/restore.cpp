// A whole `run_restore` of a large snapshot, downloaded from the stand-in backend on the loopback
// interface and replayed against tools that return at once, compared with the bare cost of
// starting and waiting for as many programs. What the restore adds on top of the spawns (the
// download and reading of the document, the events, the application scan and bundle tests, the
// console lines) should stay small: the ratio is restore / spawn floor.

#include "commands/restore.hpp"
#include "core/runtime.hpp"
#include "devbackend/devbackend.hpp"
#include "restore/driver_support.hpp"
#include "scanner/snapshot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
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

constexpr std::size_t applications = 300, formulae = 500, casks = 500, extensions = 200, npm_packages = 500,
                      pip_packages = 500;
constexpr const char* instant_program = "/bin/true";

// Every tool answers success at once and every application is present, so each entry costs one
// run at most. Runs: Homebrew: the presence check, update, one list per formula and cask; the
// applications: `which brew`; VS Code: the probe and one install per extension; Node.js: the
// presence check and one list per package; Python: the presence check, the pip upgrade and one
// install per package.
constexpr std::size_t spawns_per_restore =
    (2 + formulae + casks) + 1 + (1 + extensions) + (1 + npm_packages) + (2 + pip_packages);

std::vector<std::string> names(std::string_view prefix, std::size_t count)
{
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(std::string(prefix) + std::to_string(i));
    return list;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void give_up(const std::string& why)
{
    std::cerr << "restore: " << why << "\n";
    std::exit(1);
}

double run_restore_once(Runtime& runtime, const commands::CommandContext& context, const std::string& device_id,
                        const std::string& token, std::atomic<std::size_t>& events)
{
    events = 0;
    auto start = Clock::now();
    auto answer = boost::asio::co_spawn(runtime.executor(), commands::run_restore(context, device_id, token),
                                        boost::asio::use_future)
                      .get();
    double elapsed = seconds_since(start);
    if (!answer || *answer != "null") give_up("the restore failed: " + (answer ? *answer : answer.error().message()));
    // 15 framing events and one per application, all found present.
    if (events != 15 + applications) give_up("unexpected number of events: " + std::to_string(events.load()));
    return elapsed;
}

double run_spawn_floor(std::size_t count)
{
    char* argv[] = {const_cast<char*>(instant_program), nullptr};
    auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        pid_t pid;
        if (::posix_spawn(&pid, instant_program, nullptr, nullptr, argv, environ) != 0) give_up("posix_spawn failed");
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
    fs::path bin = root / "bin", home = root / "home", apps_dir = root / "Applications";
    fs::create_directories(bin);
    for (const char* tool : {"brew", "which", "code", "node", "npm", "python3"}) fs::create_symlink(instant_program, bin / tool);
    fs::create_symlink("/bin/sh", bin / "sh");
    fs::create_directories(home / ".kavenor" / "python-venv" / "bin");
    fs::create_symlink(instant_program, home / ".kavenor" / "python-venv" / "bin" / "python3");
    ::setenv("PATH", bin.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);

    scanner::Snapshot snapshot;
    snapshot.system.device_name = "Bench Mac";
    snapshot.applications = names("Application ", applications);
    for (const auto& name : snapshot.applications) fs::create_directories(apps_dir / (name + ".app"));
    snapshot.brew_packages = names("formula-", formulae);
    snapshot.brew_casks = names("cask-", casks);
    snapshot.vscode_extensions = names("publisher.extension-", extensions);
    snapshot.git.gitconfig = "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    snapshot.node.global_packages = names("npm-package-", npm_packages);
    snapshot.python.packages = names("pip-package-", pip_packages);
    for (auto& entry : snapshot.python.packages) entry += "==1.0";
    const std::string document = scanner::serialize_snapshot(snapshot);

    auto started = devbackend::DevBackend::start({.publishable_key = "sb_publishable_bench_key", .password_iterations = 1000});
    if (!started) give_up(started.error().message());
    auto& backend = **started;
    auto user = backend.create_user("bench@example.com", "password-1");
    if (!user) give_up(user.error().message());
    auto device_id = testing::add_device(backend, *user, "Bench Mac");
    if (!device_id) give_up(device_id.error().message());
    if (auto stored = testing::add_snapshot(backend, *user, *device_id, user->id + "/bench-mac/snapshot.json", document);
        !stored)
        give_up(stored.error().message());

    std::atomic<std::size_t> events{0};
    commands::CommandContext context{.settings = build_settings(),
                                     .emit = [&events](std::string_view, std::string) { ++events; }};
    context.settings.backend_url = backend.url();
    context.settings.api_key = backend.publishable_key();
    context.settings.applications_dir = apps_dir;
    Runtime runtime;

    // The restore's console lines go to the null device, as the tools' own output does.
    std::fflush(stdout);
    int saved_out = ::dup(1), saved_err = ::dup(2);
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);

    constexpr int rounds = 3;
    double best_restore = 1e9, best_floor = 1e9;
    run_restore_once(runtime, context, *device_id, user->access_token, events);  // warm caches
    for (int round = 0; round < rounds; ++round) {
        best_restore = std::min(best_restore, run_restore_once(runtime, context, *device_id, user->access_token, events));
        best_floor = std::min(best_floor, run_spawn_floor(spawns_per_restore));
    }

    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(null_fd);
    runtime.join();
    backend.stop();

    std::printf("restore: %.3f s for %zu tool runs and a %zu-byte snapshot (%.1f us per run)\n", best_restore,
                spawns_per_restore, document.size(), best_restore / spawns_per_restore * 1e6);
    std::printf("spawn floor: %.3f s for %zu posix_spawn+wait of %s (%.1f us each)\n", best_floor, spawns_per_restore,
                instant_program, best_floor / spawns_per_restore * 1e6);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    std::printf("restore: %.3f (target <= 1.3)\n", best_restore / best_floor);
    return 0;
}
