/*
 * Restores the Homebrew part of a snapshot. It makes sure `brew` exists, installing it from a
 * downloaded script that runs only when its SHA-256 matches the configured digest. It then
 * refreshes the formula index and walks the snapshot's formulae and then its casks through one
 * shared loop. The ListKind tables supply the list flag and console texts that differ between the
 * two kinds. Each entry is checked with `brew list` and installed only when missing; failures go
 * to the passed-over sink and the loop continues. Every tool runs synchronously, so the coroutine
 * blocks its thread and never suspends.
 */
#include "restore/restore_brew.hpp"

#include "core/process.hpp"
#include "core/text.hpp"
#include "restore/runners.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <cstdint>

namespace ostrilo::restore {
namespace {

using process::Command;
using process::Output;
using process::Stdin;
using shell_utils::console_line;

// Only the configured digest is lowered; sha256_hex already writes lower case, so "ABCD…" and
// "abcd…" both match.
std::string lower_ascii(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

// Downloads, verifies, then runs the script; each stage's failure returns before the next one
// starts.
Result<void> install_homebrew(const HomebrewInstaller& installer)
{
    const std::string download_failed = "Failed to download the Homebrew install script: ";
    // curl's -f makes an HTTP error a non-zero exit; stdout is captured as the script bytes.
    auto script = process::run(Command{.program = "curl", .args = {"-fsSL", installer.url},
                                       .stdin_mode = Stdin::null, .output = Output::capture});
    // Here curl itself could not be started.
    if (!script) return fail(download_failed + command_run_error("curl", script.error().message()).message());
    if (!script->status.success()) {
        std::string reason = text::from_utf8_lossy(script->stderr_bytes);
        // Adds curl's trimmed stderr only when it holds more than white space.
        return fail(download_failed + "curl exited with " + script->status.text() +
                    (text::trim(reason).empty() ? "" : ": " + std::string(text::trim(reason))));
    }
    std::string digest = sha256_hex(script->stdout_bytes);
    if (digest != lower_ascii(installer.digest)) {
        return fail("The downloaded Homebrew install script does not have the expected SHA-256 digest (expected " +
                    installer.digest + ", got " + digest + "); it was not run");
    }
    // The verified bytes are given to bash as its -c argument and never written to disk. Standard
    // input and output are inherited so the installer can prompt the user.
    auto run = process::run(Command{.program = installer.bash.string(), .args = {"-c", std::move(script->stdout_bytes)},
                                    .stdin_mode = Stdin::inherit, .output = Output::inherit});
    // Only a shell that fails to start gets the homebrew_installer_error wording.
    if (!run) return std::unexpected(homebrew_installer_error(run.error().message()));
    if (!run->status.success()) return fail("Homebrew installation failed");
    console_line("Homebrew installed.");
    return {};
}

// The texts that tell formulae and casks apart in one shared loop.
struct ListKind {
    std::string_view list_flag;      // "--formula" or "--cask"
    // Adds "--cask" to the install command.
    bool cask;
    std::string_view already_line, installing_line, installed_line, failed_line;
};

constexpr ListKind formulae{"--formula", false, "Already installed: ", "Installing Homebrew package: ", "Installed: ",
                            "Failed to install Homebrew package "};
constexpr ListKind casks{"--cask", true, "Already installed cask: ", "Installing Homebrew cask: ", "Installed cask: ",
                         "Failed to install cask "};

// Exit success of `brew list <flag> <entry>` means installed; a brew that cannot be started counts
// as not installed, so an install is tried.
bool brew_lists(std::string_view list_flag, const std::string& entry)
{
    auto output = process::run(Command{.program = "brew", .args = {"list", std::string(list_flag), entry},
                                       .stdin_mode = Stdin::null, .output = Output::capture});
    return output && output->status.success();
}

// Counts only this step's console summary; the counts never reach the passed-over total.
struct Counts {
    std::int32_t installed = 0;
    std::int32_t skipped = 0;
};

// Checks and installs each entry in turn, blocking on each tool. Blank entries are skipped without
// counting. Option-like entries and failed installs go to `passed_over` and count neither as
// installed nor as skipped.
Counts install_missing(const std::vector<std::string>& entries, const ListKind& kind, const PassedOverSink& passed_over)
{
    Counts counts;
    for (const std::string& entry : entries) {
        if (is_blank_entry(entry)) continue;
        auto report_failure = [&](const AppError& error) {
            report_passed_over(passed_over, std::string(kind.failed_line) + entry + ": " + error.message());
        };
        // These entries are never handed to brew; they print the installing line and are reported
        // with option_entry_error.
        if (is_option_like_entry(entry)) {
            console_line(std::string(kind.installing_line) + entry);
            report_failure(option_entry_error());
            continue;
        }
        if (brew_lists(kind.list_flag, entry)) {
            console_line(std::string(kind.already_line) + entry);
            ++counts.skipped;
            continue;
        }
        console_line(std::string(kind.installing_line) + entry);
        std::vector<std::string> args{"install"};
        // For example, the cask "firefox" runs `brew install --cask firefox`, and the formula
        // "wget" runs `brew install wget`.
        if (kind.cask) args.emplace_back("--cask");
        args.push_back(entry);
        if (auto installed = run_brew(std::move(args))) {
            console_line(std::string(kind.installed_line) + entry);
            ++counts.installed;
        } else {
            report_failure(installed.error());
        }
    }
    return counts;
}

} // namespace

HomebrewInstaller homebrew_installer(const Settings& settings)
{
    return HomebrewInstaller{.url = settings.installer_url, .digest = settings.installer_digest, .bash = settings.bash};
}

AppError homebrew_installer_error(std::string_view system_error)
{
    return AppError("Failed to start Homebrew installer: " + std::string(system_error));
}

// Returns an empty string when EVP_Digest fails.
std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so the byte 0xAB becomes "ab", and a 32-byte digest gives 64
        // characters.
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

boost::asio::awaitable<Result<void>> restore_brew(const scanner::Snapshot& snapshot, HomebrewInstaller installer,
                                                  PassedOverSink passed_over)
{
    console_line("===== HOMEBREW RESTORE =====");
    if (command_exists("brew")) {
        console_line("Homebrew is already installed.");
    } else {
        console_line("Homebrew not found. Installing Homebrew...");
        // A Homebrew that cannot be installed is this step's only failure.
        if (auto installed = install_homebrew(installer); !installed) co_return installed;
    }

    console_line("Updating Homebrew...");
    // A failed refresh leaves the old formula index, which still installs; it changes nothing.
    (void)process::run(Command{.program = "brew", .args = {"update"}, .stdin_mode = Stdin::inherit, .output = Output::inherit});

    // Formulae run before casks, and both share one sink, so each failure is counted once in the
    // restore's final message.
    Counts formula_counts = install_missing(snapshot.brew_packages, formulae, passed_over);
    Counts cask_counts = install_missing(snapshot.brew_casks, casks, passed_over);

    console_line("Homebrew restore complete. Packages: " + std::to_string(formula_counts.installed) + " installed, " +
                 std::to_string(formula_counts.skipped) + " skipped. Casks: " + std::to_string(cask_counts.installed) +
                 " installed, " + std::to_string(cask_counts.skipped) + " skipped.");
    // 28 '=' characters, the width of the opening banner.
    console_line(std::string(28, '='));
    // Once Homebrew is present the step always succeeds, whatever entries were passed over.
    co_return Result<void>{};
}

} // namespace ostrilo::restore
