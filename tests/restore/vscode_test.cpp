/*
 * Tests restore_vscode with fake code and brew programs. It probes `code --version`, installs VS
 * Code through a Homebrew cask when the probe cannot start, then runs `code --install-extension`
 * once per usable snapshot entry and prints a summary between a banner and a closing line.
 * Failures of single extensions go to standard error and the step goes on; a Homebrew install that
 * fails ends the step with an error.
 */
#include "restore/restore_vscode.hpp"

#include "restore_support.hpp"

using namespace ostrilo;
using namespace ostrilo::restore;
using namespace ostrilo::testing;

namespace {

const std::string banner = "===== VS CODE RESTORE =====";
// The closing line is 28 equals signs and is expected after the summary.
const std::string closing(28, '=');

// Builds a snapshot where only the extension list is set and every other field is
// default-constructed.
scanner::Snapshot with_extensions(std::vector<std::string> extensions)
{
    scanner::Snapshot snapshot;
    snapshot.vscode_extensions = std::move(extensions);
    return snapshot;
}

} // namespace

TEST(RestoreVscode, CodeThatStartsIsPresentWhateverItsVersionAnswer)
{
    FakeTools tools(PathMode::only_fakes);
    // The probe exits with 3 yet VS Code counts as present, because only a failure to start marks
    // it as missing.
    tools.add("code", {.err = "crashed\n", .exit_code = 3});
    tools.add("brew");
    auto snapshot = with_extensions({});
    auto [result, console] = run_captured(restore_vscode(snapshot));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(console.out_lines(), (Lines{banner, "Checking for VS Code...", "VS Code is already installed.",
                                          "No VS Code extensions found in snapshot.", closing}));
    EXPECT_EQ(console.err, "");  // the probe's output is captured
    EXPECT_TRUE(tools.calls("brew").empty());
}

TEST(RestoreVscode, InstallsExtensionsAndReportsFailures)
{
    FakeTools tools(PathMode::only_fakes);
    tools.add("code", {.out = "Installing...\n"}, {
        {"--version", {.out = "1.90.0\n"}},
        {"--install-extension bad.ext", {.err = "Extension 'bad.ext' not found.\n", .exit_code = 3}},
    });
    // Six entries. The two blank ones are skipped and counted, '--force' is refused before any
    // process starts, and bad.ext runs but fails. That gives Installed 2 and Skipped 2, with the
    // two failures counted in neither.
    auto snapshot = with_extensions({"ms-python.python", "  ", "bad.ext", "--force", "", "esbenp.prettier-vscode"});
    auto [result, console] = run_captured(restore_vscode(snapshot));
    ASSERT_TRUE(result) << result.error().message();
    // The count line reports all six raw entries, and the tool's own stdout appears between the
    // runner's lines.
    EXPECT_EQ(console.out_lines(), (Lines{
        banner, "Checking for VS Code...", "VS Code is already installed.", "Found 6 VS Code extensions to restore.",
        "Installing VS Code extension: ms-python.python", "Installing...", "Successfully installed: ms-python.python",
        "Installing VS Code extension: bad.ext",
        "Installing VS Code extension: --force",
        "Installing VS Code extension: esbenp.prettier-vscode", "Installing...", "Successfully installed: esbenp.prettier-vscode",
        "VS Code restore complete. Installed: 2. Skipped: 2.", closing}));
    EXPECT_EQ(console.err_lines(), (Lines{
        "Extension 'bad.ext' not found.", "Failed to install bad.ext. Exit status: exit status: 3",
        "Could not run VS Code CLI for --force: refused: the entry begins with \"-\" and would be read as an option"}));
    // The call log shows no process for the blank entries or for the option-like one.
    EXPECT_EQ(args_of(tools.calls("code")), (std::vector<std::vector<std::string>>{
        {"--version"}, {"--install-extension", "ms-python.python"}, {"--install-extension", "bad.ext"},
        {"--install-extension", "esbenp.prettier-vscode"}}));
}

TEST(RestoreVscode, MissingCodeIsInstalledWithHomebrew)
{
    FakeTools tools(PathMode::only_fakes);
    tools.add("brew", {.out = "==> Installing Cask visual-studio-code\n"});
    auto snapshot = with_extensions({"ms-python.python"});
    auto [result, console] = run_captured(restore_vscode(snapshot));
    ASSERT_TRUE(result) << result.error().message();
    // No line on the install's success, and `code` is not tested again; here the cask left no
    // `code` on the search path, so the extension cannot be installed.
    EXPECT_EQ(console.out_lines(), (Lines{
        banner, "Checking for VS Code...", "VS Code CLI not found. Installing VS Code with Homebrew...",
        "==> Installing Cask visual-studio-code", "Found 1 VS Code extensions to restore.",
        "Installing VS Code extension: ms-python.python", "VS Code restore complete. Installed: 0. Skipped: 0.", closing}));
    // With no code on the path, each install attempt fails to start and is reported per entry
    // without being counted.
    EXPECT_EQ(console.err_lines(),
              (Lines{"Could not run VS Code CLI for ms-python.python: No such file or directory (os error 2)"}));
    // Homebrew is run exactly once, with the cask arguments.
    EXPECT_EQ(args_of(tools.calls("brew")), (std::vector<std::vector<std::string>>{{"install", "--cask", "visual-studio-code"}}));
}

TEST(RestoreVscode, HomebrewThatCannotInstallEndsTheStep)
{
    struct Case { std::string_view name; bool brew_present; std::string message; };
    const Case cases[] = {
        {"brew missing", false, "Failed to run Homebrew: No such file or directory (os error 2)"},
        {"brew fails", true, "Homebrew failed to install Visual Studio Code"},
    };
    // Each case gets fresh fakes: a missing brew gives a start-failure message, and a brew exiting
    // with 1 gives a fixed one.
    for (const auto& c : cases) {
        FakeTools tools(PathMode::only_fakes);
        if (c.brew_present) tools.add("brew", {.exit_code = 1});
        auto snapshot = with_extensions({"ms-python.python"});
        auto [result, console] = run_captured(restore_vscode(snapshot));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        // The step stops right after the Homebrew line, with no extension lines, no summary and no
        // closing line.
        EXPECT_EQ(console.out_lines(), (Lines{banner, "Checking for VS Code...",
                                              "VS Code CLI not found. Installing VS Code with Homebrew..."})) << c.name;
    }
}
