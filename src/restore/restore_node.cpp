/*
 * Restores the snapshot's global npm packages. ensure_node looks for node on PATH and, when it is
 * missing, installs it through Homebrew. restore_node then walks the package list and asks
 * npm_lists whether each package is already present before it runs npm install -g. Blank entries
 * are dropped silently, while entries that begin with "-" and failed installs go to
 * report_passed_over. Only a missing Node.js that cannot be installed ends the step with an error.
 */
#include "restore/restore_node.hpp"

#include "core/process.hpp"
#include "restore/runners.hpp"

#include <cstdint>

namespace ostrilo::restore {
namespace {

using process::Command;
using process::Output;
using process::Stdin;
using shell_utils::console_line;

Result<void> ensure_node()
{
    if (command_exists("node")) {
        console_line("Node.js is already installed.");
        return {};
    }
    console_line("Node.js not found.");
    if (!command_exists("brew")) return fail("Homebrew is not installed, so Node.js cannot be installed.");
    console_line("Installing Node.js through Homebrew...");
    // The run_status error, with its quoted arguments and status text, becomes the step's error
    // unchanged.
    if (auto installed = run_status("brew", {"install", "node"}); !installed) return installed;
    console_line("Node.js installed.");
    return {};
}

// A run of npm that cannot start also counts as not listed, so the install is attempted and
// reports its own error.
bool npm_lists(const std::string& package)
{
    auto output = process::run(Command{.program = "npm", .args = {"list", "-g", "--depth=0", package},
                                       .stdin_mode = Stdin::null, .output = Output::capture});
    return output && output->status.success();
}

} // namespace

boost::asio::awaitable<Result<void>> restore_node(const scanner::Snapshot& snapshot, PassedOverSink passed_over)
{
    console_line("===== NODE RESTORE =====");
    if (auto node = ensure_node(); !node) co_return node;

    // Packages reported as passed over are counted in neither total, so the two numbers can add up
    // to less than the list.
    std::int32_t installed = 0, skipped = 0;
    for (const std::string& package : snapshot.node.global_packages) {
        if (is_blank_entry(package)) continue;
        if (is_option_like_entry(package)) {
            console_line("Installing global npm package: " + package);
            report_passed_over(passed_over, "Failed to install npm package " + package + ": " + option_entry_error().message());
            continue;
        }
        if (npm_lists(package)) {
            console_line("Already installed: " + package);
            ++skipped;
            continue;
        }
        console_line("Installing global npm package: " + package);
        if (auto result = run_status("npm", {"install", "-g", package})) {
            console_line("Installed: " + package);
            ++installed;
        } else {
            report_passed_over(passed_over, "Failed to install npm package " + package + ": " + result.error().message());
        }
    }
    console_line("Node restore complete. Installed: " + std::to_string(installed) + ". Skipped: " + std::to_string(skipped) + ".");
    console_line(std::string(23, '='));
    co_return Result<void>{};
}

} // namespace ostrilo::restore
