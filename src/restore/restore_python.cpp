/*
 * Restores the snapshot's pip packages into a private virtual environment under the home
 * directory. restore_python first makes sure python3 is on PATH, installing it through Homebrew
 * when it is missing. It creates the environment only when the environment's interpreter file is
 * absent, then tries to upgrade that environment's pip and treats a failure there as a warning.
 * Each entry is installed with the environment's own interpreter, and an ndiff entry that pip
 * rejects gets a second try through Homebrew's nmap formula. Failures are counted, collected for
 * the closing summary and sent to the sink once each.
 */
#include "restore/restore_python.hpp"

#include "core/text.hpp"
#include "restore/runners.hpp"
#include "scanner/home.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ostrilo::restore {
namespace fs = std::filesystem;
namespace {

using shell_utils::console_error_line;
using shell_utils::console_line;

Result<void> ensure_python3()
{
    if (command_exists("python3")) {
        console_line("Python 3 is already installed.");
        return {};
    }
    console_line("Python 3 is not installed.");
    if (!command_exists("brew")) return fail("Python 3 is not installed and Homebrew is unavailable.");
    console_line("Installing Python through Homebrew...");
    // Homebrew's output is captured here rather than shown, and its failure becomes the step's
    // failure.
    return run_logged("brew", {"install", "python"});
}

// ndiff ships with nmap rather than on the package index that pip reaches. Answers nothing when
// the repair worked, else the line that says why it did not.
std::optional<std::string> restore_ndiff_through_brew(const std::string& entry)
{
    console_line("Package " + entry + " could not be installed through pip.");
    if (!command_exists("brew")) {
        std::string line = "Homebrew is unavailable. Cannot restore " + entry + " automatically.";
        console_line(line);
        return line;
    }
    console_line("Trying to restore " + entry + " through Nmap/Homebrew...");
    // The line returned on failure replaces pip's reason in the caller, so the sink hears only the
    // Homebrew outcome.
    if (auto installed = run_logged("brew", {"install", "nmap"}); !installed) {
        std::string line = "Could not restore " + entry + " through Nmap/Homebrew: " + installed.error().message();
        console_error_line(line);
        return line;
    }
    console_line("Successfully restored " + entry + " through Nmap/Homebrew.");
    return std::nullopt;
}

} // namespace

bool is_ndiff_entry(std::string_view entry)
{
    // With no "==", find gives npos and substr keeps the whole entry; for example " NDiff ==7.9"
    // trims to "NDiff", which matches below.
    std::string_view name = text::trim(entry.substr(0, entry.find("==")));
    // No character outside ASCII lower-cases to one of the letters of "ndiff", so an ASCII
    // comparison without case decides it exactly as full Unicode lower-casing would.
    constexpr std::string_view ndiff = "ndiff";
    // Checking the length first keeps the index inside both strings in the loop.
    if (name.size() != ndiff.size()) return false;
    for (std::size_t i = 0; i < ndiff.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ndiff[i]) return false;
    }
    return true;
}

boost::asio::awaitable<Result<void>> restore_python(const scanner::Snapshot& snapshot, PassedOverSink passed_over)
{
    const std::string dashes(50, '-');
    console_line("===== PYTHON RESTORE =====");
    if (auto python = ensure_python3(); !python) co_return python;

    // An empty home path would put the environment under a relative folder, so it ends the step
    // instead.
    fs::path home = scanner::user_home_directory();
    if (home.empty()) co_return fail("Could not determine home directory");
    fs::path folder = home / ".kavenor" / "python-venv";
    fs::path interpreter = folder / "bin" / "python3";
    std::string folder_text = text::from_utf8_lossy(folder.string());
    std::string interpreter_text = text::from_utf8_lossy(interpreter.string());

    std::error_code ignored;
    // Only the interpreter file is checked: a folder without bin/python3 is handed to venv again,
    // and an existing environment is reused as it is.
    if (fs::exists(interpreter, ignored)) {
        console_line("Kavenor Python virtual environment already exists.");
    } else {
        console_line("Creating Kavenor Python virtual environment at " + folder_text);
        // Without the environment no package could be installed, so a failure to create it ends
        // the step.
        if (auto created = run_logged("python3", {"-m", "venv", folder_text}); !created) co_return created;
    }

    console_line("Updating pip inside Kavenor virtual environment...");
    // The packages are still installed with whichever pip the environment already holds when this
    // upgrade fails.
    if (auto upgraded = run_logged(interpreter_text, {"-m", "pip", "install", "--upgrade", "pip"}); !upgraded) {
        console_error_line("Warning: could not upgrade pip: " + upgraded.error().message());
        console_error_line("Continuing with the existing pip installation...");
    }

    const auto& python = snapshot.python;
    std::uint64_t restored = 0, skipped = 0;
    std::vector<std::string> failed;
    if (python.packages.empty()) {
        console_line("No Python packages found in snapshot.");
    } else {
        console_line("Restoring " + std::to_string(python.packages.size()) + " Python packages...");
        for (const std::string& entry : python.packages) {
            console_line(dashes);
            console_line("Installing Python package: " + entry);
            // An option-like entry never reaches pip; it takes the same failure path below, with
            // option_entry_error as its reason, and is counted as skipped.
            auto installed = is_option_like_entry(entry) ? Result<void>(std::unexpected(option_entry_error()))
                                                         : run_logged(interpreter_text, {"-m", "pip", "install", entry});
            if (installed) {
                console_line("Successfully installed: " + entry);
                ++restored;
                continue;
            }
            console_error_line("pip could not install " + entry + ".");
            console_error_line("pip error: " + installed.error().message());
            std::string reason = "pip could not install " + entry + ": " + installed.error().message();
            // A Homebrew repair that works counts the entry as restored and reports nothing to the
            // sink; one that fails puts its own line in place of pip's reason.
            if (is_ndiff_entry(entry)) {
                auto repair = restore_ndiff_through_brew(entry);
                if (!repair) {
                    ++restored;
                    continue;
                }
                reason = std::move(*repair);
            }
            // The console lines for this failure were printed above, so the sink is called
            // directly rather than through report_passed_over.
            if (passed_over) passed_over(reason);
            ++skipped;
            failed.push_back(entry);
            console_error_line("WARNING: Could not restore " + entry + ".");
            console_error_line("Continuing with the remaining Python packages...");
        }
    }

    console_line(dashes);
    // The recorded versions are only shown; nothing compares them with the installed Python or
    // pip.
    if (python.python_version) console_line("Snapshot Python version: " + *python.python_version);
    if (python.pip_version) console_line("Snapshot pip version: " + *python.pip_version);
    console_line(dashes);
    console_line("Python packages successfully restored: " + std::to_string(restored));
    console_line("Python packages skipped: " + std::to_string(skipped));
    if (!failed.empty()) {
        console_line("Packages that could not be restored:");
        for (const std::string& entry : failed) console_line("  - " + entry);
    }
    console_line("Python environment restored to: " + folder_text);
    console_line("Python restore completed.");
    console_line(std::string(26, '='));
    co_return Result<void>{};
}

} // namespace ostrilo::restore
