/*
 * Tests the Homebrew restore step: installing Homebrew from a downloaded script only when its
 * SHA-256 digest matches, refreshing it, then installing each formula and cask from a snapshot
 * that brew list does not already report. Every test builds a PATH of fake tools only.
 * add_stateful_brew gives brew a file of installed kinds and names, so list answers follow earlier
 * installs in the same run, and installer_for points the installer's bash at the fake in that
 * PATH. restore_brew runs through run_captured so the tests can compare console lines and the
 * arguments each fake received.
 */
#include "restore/restore_brew.hpp"

#include "restore_support.hpp"

using namespace ostrilo;
using namespace ostrilo::restore;
using namespace ostrilo::testing;

namespace {

// The closing line of the step's report is 28 equals signs.
const std::string closing(28, '=');

// A `brew` that remembers what it installed: "list" succeeds for names in its installed file,
// "install" adds the name unless it is "broken", "update" exits with BREW_UPDATE_STATUS.
void add_stateful_brew(FakeTools& tools, const std::string& preinstalled = "")
{
    // Each line of the file is a kind flag and a name, for example --formula wget.
    auto installed = tools.root() / "brew-installed";
    std::ofstream(installed) << preinstalled;
    // list matches whole lines literally with grep -x and -F; a formula install records --formula
    // and a cask install --cask, the same flags the step passes to list.
    tools.add_script("brew", "db=" + sh_quote(installed.string()) + R"(
case "$1" in
update) exit "${BREW_UPDATE_STATUS:-0}" ;;
list) /bin/grep -qxF -- "$2 $3" "$db" ;;
install)
    if [ "$2" = --cask ]; then kind=--cask; name=$3; else kind=--formula; name=$2; fi
    [ "$name" = broken ] && { echo "Error: broken is broken" >&2; exit 1; }
    echo "==> Installing $name"
    printf '%s\n' "$kind $name" >> "$db" ;;
esac)");
}

// Only the two lists are filled; every other snapshot field keeps its default.
scanner::Snapshot with_lists(std::vector<std::string> formulae, std::vector<std::string> casks)
{
    scanner::Snapshot snapshot;
    snapshot.brew_packages = std::move(formulae);
    snapshot.brew_casks = std::move(casks);
    return snapshot;
}

HomebrewInstaller installer_for(const FakeTools& tools, std::string digest)
{
    // bash points at the fake in the fake bin so its calls are logged.
    return {.url = "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh", .digest = std::move(digest),
            .bash = tools.bin() / "bash"};
}

} // namespace

TEST(Sha256Hex, KnownDigests)
{
    // sha256_hex answers lowercase hex.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RestoreBrew, PresentHomebrewIsRefreshedAndNotInstalled)
{
    FakeTools tools(PathMode::only_fakes);
    add_stateful_brew(tools);
    // brew is found, so curl and bash must stay unused even though they are present.
    tools.add("curl");
    tools.add("bash");
    auto snapshot = with_lists({}, {});
    // The digest 00 cannot match any script, so reaching the installer would end the step with an
    // error.
    auto [result, console] = run_captured(restore_brew(snapshot, installer_for(tools, "00")));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(console.out_lines(), (Lines{"===== HOMEBREW RESTORE =====", "Homebrew is already installed.", "Updating Homebrew...",
                                          "Homebrew restore complete. Packages: 0 installed, 0 skipped. Casks: 0 installed, 0 skipped.",
                                          closing}));
    EXPECT_EQ(console.err, "");
    EXPECT_TRUE(tools.calls("curl").empty());
    EXPECT_TRUE(tools.calls("bash").empty());
    EXPECT_EQ(args_of(tools.calls("brew")), (std::vector<std::vector<std::string>>{{"update"}}));
}

TEST(RestoreBrew, InstallsWhatIsMissingAndReportsFailures)
{
    FakeTools tools(PathMode::only_fakes);
    add_stateful_brew(tools, "--formula wget\n--cask firefox\n");
    ScopedEnv update_fails("BREW_UPDATE_STATUS", "1");  // a failed refresh changes nothing
    // Names with leading spaces go through as given, blank entries are skipped silently, broken
    // makes install fail, -v is refused before any brew call, and the repeated jq and slack are
    // each checked again with list.
    auto snapshot = with_lists({"wget", " jq", "   ", "broken", "jq", "-v", "\t"}, {"firefox", "slack", "broken", "slack"});
    auto [result, console] = run_captured(restore_brew(snapshot, installer_for(tools, "00")));
    ASSERT_TRUE(result) << result.error().message();
    // Installed counts both jq spellings and one slack; skipped counts entries list already
    // reported, wget for packages and firefox plus the second slack for casks; failures and blanks
    // count in neither.
    EXPECT_EQ(console.out_lines(), (Lines{
        "===== HOMEBREW RESTORE =====", "Homebrew is already installed.", "Updating Homebrew...",
        "Already installed: wget",
        "Installing Homebrew package:  jq", "==> Installing  jq", "Installed:  jq",
        "Installing Homebrew package: broken",
        "Installing Homebrew package: jq", "==> Installing jq", "Installed: jq",
        "Installing Homebrew package: -v",
        "Already installed cask: firefox",
        "Installing Homebrew cask: slack", "==> Installing slack", "Installed cask: slack",
        "Installing Homebrew cask: broken",
        "Already installed cask: slack",
        "Homebrew restore complete. Packages: 2 installed, 1 skipped. Casks: 1 installed, 2 skipped.",
        closing}));
    // brew's own stderr line comes before each failure message it caused.
    EXPECT_EQ(console.err_lines(), (Lines{
        "Error: broken is broken",
        "Failed to install Homebrew package broken: brew [\"install\", \"broken\"] failed with status exit status: 1",
        "Failed to install Homebrew package -v: refused: the entry begins with \"-\" and would be read as an option",
        "Error: broken is broken",
        "Failed to install cask broken: brew [\"install\", \"--cask\", \"broken\"] failed with status exit status: 1"}));
    // Entries go to brew exactly as stored; blank ones and the option-like one never do.
    EXPECT_EQ(args_of(tools.calls("brew")), (std::vector<std::vector<std::string>>{
        {"update"},
        {"list", "--formula", "wget"},
        {"list", "--formula", " jq"}, {"install", " jq"},
        {"list", "--formula", "broken"}, {"install", "broken"},
        {"list", "--formula", "jq"}, {"install", "jq"},
        {"list", "--cask", "firefox"},
        {"list", "--cask", "slack"}, {"install", "--cask", "slack"},
        {"list", "--cask", "broken"}, {"install", "--cask", "broken"},
        {"list", "--cask", "slack"}}));
}

TEST(RestoreBrew, MissingHomebrewIsInstalledFromTheVerifiedScript)
{
    FakeTools tools(PathMode::only_fakes);
    // The script installs a `brew` and says so; bash is the real one behind a logging fake.
    std::string script = "echo installer-ran\nprintf '#!/bin/sh\\nexit 0\\n' > " + sh_quote((tools.bin() / "brew").string()) +
                         "\n/bin/chmod +x " + sh_quote((tools.bin() / "brew").string()) + "\n";
    tools.add("curl", {.out = script});
    // The call log holds one line per call; the script text itself is kept aside whole.
    auto received = tools.root() / "script-received";
    // $2 is the script text that follows -c; exec hands the call to the real bash so the fake brew
    // actually gets created.
    tools.add_script("bash", "printf '%s' \"$2\" > " + sh_quote(received.string()) + "; exec /bin/bash \"$@\"");
    auto snapshot = with_lists({}, {});
    // The expected digest is computed from the served text, so verification passes.
    auto [result, console] = run_captured(restore_brew(snapshot, installer_for(tools, sha256_hex(script))));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(console.out_lines(), (Lines{"===== HOMEBREW RESTORE =====", "Homebrew not found. Installing Homebrew...",
                                          "installer-ran", "Homebrew installed.", "Updating Homebrew...",
                                          "Homebrew restore complete. Packages: 0 installed, 0 skipped. Casks: 0 installed, 0 skipped.",
                                          closing}));
    EXPECT_EQ(args_of(tools.calls("curl")), (std::vector<std::vector<std::string>>{
        {"-fsSL", "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh"}}));
    ASSERT_EQ(tools.calls("bash").size(), 1u);
    // The script reaches bash through -c, not through a file.
    EXPECT_EQ(tools.calls("bash")[0].args.at(0), "-c");
    EXPECT_EQ(read_file(received), script);
}

// One way installing Homebrew can go wrong: message is the full expected error and bash_started
// whether the fake bash was called.
struct InstallerFailure {
    std::string_view name;
    FakeResponse curl;
    // false leaves curl off PATH entirely.
    bool curl_present;
    // true expects the script's real digest, false 64 zeros.
    bool digest_matches;
    std::string bash_body;      // empty: no bash at the configured path
    std::string message;
    bool bash_started;
};

TEST(RestoreBrew, InstallerFailuresEndTheStepBeforeAnyFormula)
{
    const std::string script = "echo should-not-run\n";
    // No brew is ever added, so each case must try to install Homebrew first.
    const InstallerFailure cases[] = {
        {"digest differs", {.out = script}, true, false, "exec /bin/bash \"$@\"",
         "The downloaded Homebrew install script does not have the expected SHA-256 digest (expected " + std::string(64, '0') +
             ", got " + sha256_hex(script) + "); it was not run",
         false},
        {"download fails", {.err = "curl: (22) The requested URL returned error: 404\n", .exit_code = 22}, true, true,
         "exec /bin/bash \"$@\"",
         "Failed to download the Homebrew install script: curl exited with exit status: 22: curl: (22) The requested URL "
         "returned error: 404",
         false},
        {"curl missing", {}, false, true, "exec /bin/bash \"$@\"",
         "Failed to download the Homebrew install script: Failed to run curl: No such file or directory (os error 2)", false},
        {"installer fails", {.out = script}, true, true, "exit 1", "Homebrew installation failed", true},
        {"bash missing", {.out = script}, true, true, "",
         "Failed to start Homebrew installer: No such file or directory (os error 2)", false},
    };
    for (const auto& c : cases) {
        FakeTools tools(PathMode::only_fakes);
        if (c.curl_present) tools.add("curl", c.curl);
        if (!c.bash_body.empty()) tools.add_script("bash", c.bash_body);
        // The wget and firefox entries must never reach brew, since the step ends before them.
        auto snapshot = with_lists({"wget"}, {"firefox"});
        auto [result, console] =
            run_captured(restore_brew(snapshot, installer_for(tools, c.digest_matches ? sha256_hex(script) : std::string(64, '0'))));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        // Only the installer-fails case runs bash; the download and digest check come before it.
        EXPECT_EQ(tools.calls("bash").empty(), !c.bash_started) << c.name;
        // Output stops after the announcement line in every case.
        EXPECT_EQ(console.out_lines(), (Lines{"===== HOMEBREW RESTORE =====", "Homebrew not found. Installing Homebrew..."})) << c.name;
        EXPECT_TRUE(tools.calls("brew").empty()) << c.name;
    }
}

TEST(RestoreBrew, DigestSettingIsReadWithoutRegardToLetterCase)
{
    FakeTools tools(PathMode::only_fakes);
    const std::string script = "exit 0\n";
    tools.add("curl", {.out = script});
    tools.add_script("bash", "exec /bin/bash \"$@\"");
    std::string upper = sha256_hex(script);
    // Uppercases the hex digest.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto snapshot = with_lists({}, {});
    // An uppercase digest setting still matches the lowercase hex, so the installer runs.
    auto [result, console] = run_captured(restore_brew(snapshot, installer_for(tools, upper)));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(tools.calls("bash").size(), 1u);
}

TEST(HomebrewInstaller, ComesFromTheSettings)
{
    // build_settings supplies the settings the installer is read from.
    Settings settings = build_settings();
    HomebrewInstaller installer = homebrew_installer(settings);
    EXPECT_EQ(installer.url, "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh");
    EXPECT_EQ(installer.digest, "8ff338091a5e10bb5fc040b38316648110f42feff057ecf9feaab51fd0a13ef9");
    EXPECT_EQ(installer.bash, "/bin/bash");
}
