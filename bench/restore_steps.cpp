// The Homebrew, Git, VS Code, Node.js and Python steps on a large snapshot against tools that
// return at once, compared with the bare cost of starting and waiting for as many programs.
// What the steps add on top of the spawns (console lines, argument lists, status checks, the
// Git file) should stay small: the ratio is steps / spawn floor.

#include "bench_support.hpp"
#include "restore/restore_brew.hpp"
#include "restore/restore_git.hpp"
#include "restore/restore_node.hpp"
#include "restore/restore_python.hpp"
#include "restore/restore_vscode.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

using namespace ostrilo;
using namespace ostrilo::bench;

namespace {

constexpr std::size_t spawns_per_round = tool_step_spawns;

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

} // namespace

int main()
{
    InstantMachine machine = make_instant_machine({"brew", "code", "node", "npm", "python3"});

    scanner::Snapshot snapshot;
    add_tool_entries(snapshot);
    restore::HomebrewInstaller installer{.url = "unused", .digest = "unused"};

    // The steps' console lines go to the null device, as the tools' own output does.
    NullConsole quiet;

    constexpr int rounds = 3;
    double best_steps = 1e9, best_floor = 1e9;
    run_steps(snapshot, installer);  // warm caches
    for (int round = 0; round < rounds; ++round) {
        best_steps = std::min(best_steps, run_steps(snapshot, installer));
        best_floor = std::min(best_floor, run_spawn_floor(spawns_per_round));
    }

    quiet.restore();

    std::printf("steps: %.3f s for %zu tool runs (%.1f us each)\n", best_steps, spawns_per_round,
                best_steps / spawns_per_round * 1e6);
    std::printf("spawn floor: %.3f s for %zu posix_spawn+wait of %s (%.1f us each)\n", best_floor, spawns_per_round,
                instant_program, best_floor / spawns_per_round * 1e6);
    std::error_code ignored;
    fs::remove_all(machine.root, ignored);
    std::printf("restore_steps: %.3f (target <= 1.3)\n", best_steps / best_floor);
    return 0;
}
