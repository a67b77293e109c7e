/*
 * Restores the snapshot's VS Code extensions with the code command line tool. restore_vscode
 * probes code by starting it with --version. When code cannot start, install_vscode installs the
 * Homebrew cask, and a failure there is the only way the step fails. Each extension is then
 * installed with code --install-extension, with the console's streams. Blank entries count as
 * skipped, while option-like entries, runs that cannot start and runs that exit with failure go to
 * report_passed_over and are counted in neither total.
 */
#include "restore/restore_vscode.hpp"

#include "core/process.hpp"
#include "restore/runners.hpp"

#include <cstdint>

namespace ostrilo::restore {
namespace {

using process::Command;
using process::Output;
using process::Stdin;
using shell_utils::console_line;

// brew runs with the console's streams so its prompts and progress reach the user; the failure
// message for a non-zero exit does not carry the status.
Result<void> install_vscode()
{
    console_line("VS Code CLI not found. Installing VS Code with Homebrew...");
    auto brew = process::run(Command{.program = "brew", .args = {"install", "--cask", "visual-studio-code"},
                                     .stdin_mode = Stdin::inherit, .output = Output::inherit});
    if (!brew) return std::unexpected(homebrew_run_error(brew.error().message()));
    if (!brew->status.success()) return fail("Homebrew failed to install Visual Studio Code");
    return {};
}

} // namespace

AppError homebrew_run_error(std::string_view system_error)
{
    return AppError("Failed to run Homebrew: " + std::string(system_error));
}

boost::asio::awaitable<Result<void>> restore_vscode(const scanner::Snapshot& snapshot, PassedOverSink passed_over)
{
    console_line("===== VS CODE RESTORE =====");
    console_line("Checking for VS Code...");
    // `code` that starts at all is there, whatever it answers to --version.
    auto probe = process::run(Command{.program = "code", .args = {"--version"}, .stdin_mode = Stdin::null, .output = Output::capture});
    if (probe) {
        console_line("VS Code is already installed.");
    } else if (auto installed = install_vscode(); !installed) {
        co_return installed;
    }

    const auto& extensions = snapshot.vscode_extensions;
    if (extensions.empty()) {
        console_line("No VS Code extensions found in snapshot.");
    } else {
        console_line("Found " + std::to_string(extensions.size()) + " VS Code extensions to restore.");
        std::int32_t installed = 0, skipped = 0;
        for (const std::string& extension : extensions) {
            // Unlike in the Node step, blank entries here add to the skipped count.
            if (is_blank_entry(extension)) {
                ++skipped;
                continue;
            }
            console_line("Installing VS Code extension: " + extension);
            if (is_option_like_entry(extension)) {
                report_passed_over(passed_over, "Could not run VS Code CLI for " + extension + ": " + option_entry_error().message());
                continue;
            }
            auto run = process::run(Command{.program = "code", .args = {"--install-extension", extension},
                                            .stdin_mode = Stdin::inherit, .output = Output::inherit});
            if (!run) {
                report_passed_over(passed_over, "Could not run VS Code CLI for " + extension + ": " + run.error().message());
            } else if (!run->status.success()) {
                report_passed_over(passed_over, "Failed to install " + extension + ". Exit status: " + run->status.text());
            } else {
                console_line("Successfully installed: " + extension);
                ++installed;
            }
        }
        console_line("VS Code restore complete. Installed: " + std::to_string(installed) + ". Skipped: " +
                     std::to_string(skipped) + ".");
    }
    console_line(std::string(28, '='));
    co_return Result<void>{};
}

} // namespace ostrilo::restore
