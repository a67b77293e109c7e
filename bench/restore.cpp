// A whole `run_restore` of a large snapshot, downloaded from the stand-in backend on the loopback
// interface and replayed against tools that return at once, compared with the bare cost of
// starting and waiting for as many programs. What the restore adds on top of the spawns (the
// download and reading of the document, the events, the application scan and bundle tests, the
// console lines) should stay small: the ratio is restore / spawn floor.

#include "bench_support.hpp"
#include "commands/restore.hpp"
#include "core/runtime.hpp"
#include "devbackend/devbackend.hpp"
#include "restore/driver_support.hpp"
#include "scanner/snapshot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>

using namespace ostrilo;
using namespace ostrilo::bench;

namespace {

constexpr std::size_t applications = 300;

// The tool steps' runs, and `which brew` for the applications.
constexpr std::size_t spawns_per_restore = tool_step_spawns + 1;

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

} // namespace

int main()
{
    InstantMachine machine = make_instant_machine({"brew", "which", "code", "node", "npm", "python3"});
    fs::path apps_dir = machine.root / "Applications";

    scanner::Snapshot snapshot;
    snapshot.system.device_name = "Bench Mac";
    snapshot.applications = names("Application ", applications);
    for (const auto& name : snapshot.applications) fs::create_directories(apps_dir / (name + ".app"));
    add_tool_entries(snapshot);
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
    NullConsole quiet;

    constexpr int rounds = 3;
    double best_restore = 1e9, best_floor = 1e9;
    run_restore_once(runtime, context, *device_id, user->access_token, events);  // warm caches
    for (int round = 0; round < rounds; ++round) {
        best_restore = std::min(best_restore, run_restore_once(runtime, context, *device_id, user->access_token, events));
        best_floor = std::min(best_floor, run_spawn_floor(spawns_per_restore));
    }

    quiet.restore();
    runtime.join();
    backend.stop();

    std::printf("restore: %.3f s for %zu tool runs and a %zu-byte snapshot (%.1f us per run)\n", best_restore,
                spawns_per_restore, document.size(), best_restore / spawns_per_restore * 1e6);
    std::printf("spawn floor: %.3f s for %zu posix_spawn+wait of %s (%.1f us each)\n", best_floor, spawns_per_restore,
                instant_program, best_floor / spawns_per_restore * 1e6);
    std::error_code ignored;
    fs::remove_all(machine.root, ignored);
    std::printf("restore: %.3f (target <= 1.3)\n", best_restore / best_floor);
    return 0;
}
