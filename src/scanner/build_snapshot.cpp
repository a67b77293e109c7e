/*
 * Runs each probe in turn on one coroutine and gathers their results into one Snapshot. Only the
 * system, Homebrew and Git steps answer a Result; the first of them to fail is returned at once,
 * so no later probe runs. The other probes answer plain values that are moved in as they come.
 */
#include "scanner/build_snapshot.hpp"

#include "scanner/applications.hpp"
#include "scanner/brew.hpp"
#include "scanner/docker.hpp"
#include "scanner/git.hpp"
#include "scanner/node.hpp"
#include "scanner/python.hpp"
#include "scanner/system.hpp"
#include "scanner/vscode.hpp"

namespace ostrilo::scanner {

boost::asio::awaitable<Result<Snapshot>> build_snapshot(std::filesystem::path applications_dir)
{
    auto system = co_await scan_system_info();
    if (!system) co_return std::unexpected(std::move(system.error()));
    auto applications = co_await scan_applications(std::move(applications_dir));
    auto brew = co_await scan_brew();
    if (!brew) co_return std::unexpected(std::move(brew.error()));
    auto git = co_await scan_git();
    if (!git) co_return std::unexpected(std::move(git.error()));
    auto vscode_extensions = co_await scan_vscode();
    auto node = co_await scan_node();
    auto python = co_await scan_python();
    auto docker = co_await scan_docker();
    // Taken after every probe has finished, so the stamp marks the end of the scan.
    auto created_at = UtcTime::now();

    // No probe fills `configs`, so it is always empty here.
    co_return Snapshot{
        .system = std::move(*system),
        .applications = std::move(applications),
        .brew_packages = std::move(brew->formulae),
        .brew_casks = std::move(brew->casks),
        .vscode_extensions = std::move(vscode_extensions),
        .git = std::move(*git),
        .node = std::move(node),
        .python = std::move(python),
        .docker = std::move(docker),
        .configs = {},
        .created_at = created_at,
    };
}

} // namespace ostrilo::scanner
