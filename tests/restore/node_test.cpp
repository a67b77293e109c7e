/*
 * Tests for restore_node run it against fake node, npm, brew and sh programs and compare the
 * captured console lines, the returned result and the argument lists each fake recorded.
 * with_packages builds a snapshot that holds only a Node version and the global package list,
 * which is all these tests vary. Node is looked for first, through sh, and brew is consulted only
 * when Node is absent. Once Node is present, packages are handled one at a time, each checked with
 * npm list before npm install. One test runs the real npm against a temporary prefix and skips
 * itself when npm is missing.
 */
#include "restore/restore_node.hpp"

#include "core/process.hpp"
#include "restore_support.hpp"

using namespace ostrilo;
using namespace ostrilo::restore;
using namespace ostrilo::testing;

namespace {

const std::string banner = "===== NODE RESTORE =====";
// The closing rule is 23 equals signs and is the last output line of a finished step; a step that
// fails stops before printing it.
const std::string closing(23, '=');

// Only node_version and global_packages are set, and every other snapshot field keeps its default.
scanner::Snapshot with_packages(std::vector<std::string> packages)
{
    scanner::Snapshot snapshot;
    snapshot.node.node_version = "v20.11.0";
    snapshot.node.global_packages = std::move(packages);
    return snapshot;
}

// `sh` behind a logging fake, so that a test sees which tools were looked for.
void log_shell(FakeTools& tools) { tools.add_script("sh", "exec /bin/sh \"$@\""); }

} // namespace

TEST(RestoreNode, PresentNodeSkipsTheHomebrewCheck)
{
    FakeTools tools(PathMode::only_fakes);
    log_shell(tools);
    tools.add("node");
    // npm list exits 1 for pnpm and broken, so both count as not installed, while typescript's
    // listing succeeds, so it is never installed; the install of broken fails, and its stderr is
    // forwarded to the error stream.
    tools.add("npm", {}, {{"list -g --depth=0 typescript", {.out = "/usr/lib\n`-- typescript@5.4.5\n"}},
                          {"list -g --depth=0 pnpm", {.exit_code = 1}},
                          {"install -g broken", {.err = "npm ERR! 404\n", .exit_code = 1}},
                          {"list -g --depth=0 broken", {.exit_code = 1}}});
    // The blank and empty entries print nothing and are not counted, so Installed: 1 is pnpm and
    // Skipped: 1 is typescript; the entry that begins with a dash is refused before npm runs.
    auto snapshot = with_packages({"typescript", " ", "pnpm", "broken", "--prefix=/", ""});
    auto [result, console] = run_captured(restore_node(snapshot));
    ASSERT_TRUE(result) << result.error().message();
    // Only the node lookup goes through sh, so brew is never looked for once node is found.
    EXPECT_EQ(args_of(tools.calls("sh")), (std::vector<std::vector<std::string>>{{"-c", "command -v node"}}));
    EXPECT_EQ(console.out_lines(), (Lines{
        banner, "Node.js is already installed.",
        "Already installed: typescript",
        "Installing global npm package: pnpm", "Installed: pnpm",
        "Installing global npm package: broken",
        "Installing global npm package: --prefix=/",
        "Node restore complete. Installed: 1. Skipped: 1.", closing}));
    EXPECT_EQ(console.err_lines(), (Lines{
        "npm ERR! 404",
        "Failed to install npm package broken: npm [\"install\", \"-g\", \"broken\"] failed with status exit status: 1",
        "Failed to install npm package --prefix=/: refused: the entry begins with \"-\" and would be read as an option"}));
    // No npm call names the option-like entry, and each install comes after a failed list for the
    // same name.
    EXPECT_EQ(args_of(tools.calls("npm")), (std::vector<std::vector<std::string>>{
        {"list", "-g", "--depth=0", "typescript"},
        {"list", "-g", "--depth=0", "pnpm"}, {"install", "-g", "pnpm"},
        {"list", "-g", "--depth=0", "broken"}, {"install", "-g", "broken"}}));
}

TEST(RestoreNode, MissingNodeIsInstalledThroughHomebrew)
{
    FakeTools tools(PathMode::only_fakes);
    tools.add("brew", {.out = "==> Pouring node\n"});
    // Whitespace-only entries mean npm is never run, which is why no npm fake is added.
    auto snapshot = with_packages({" ", "\t"});
    auto [result, console] = run_captured(restore_node(snapshot));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(console.out_lines(), (Lines{banner, "Node.js not found.", "Installing Node.js through Homebrew...", "==> Pouring node",
                                          "Node.js installed.", "Node restore complete. Installed: 0. Skipped: 0.", closing}));
    EXPECT_EQ(args_of(tools.calls("brew")), (std::vector<std::vector<std::string>>{{"install", "node"}}));
}

TEST(RestoreNode, NodeThatCannotBeInstalledEndsTheStep)
{
    struct Case { std::string_view name; bool brew_present; std::string message; Lines lines; };
    // Both cases fail the whole step. Output stops where the failure happened, with no closing
    // rule, and npm is never called even though a package is listed.
    const Case cases[] = {
        {"brew missing", false, "Homebrew is not installed, so Node.js cannot be installed.", {banner, "Node.js not found."}},
        {"brew fails", true, "brew [\"install\", \"node\"] failed with status exit status: 1",
         {banner, "Node.js not found.", "Installing Node.js through Homebrew..."}},
    };
    for (const auto& c : cases) {
        FakeTools tools(PathMode::only_fakes);
        if (c.brew_present) tools.add("brew", {.exit_code = 1});
        tools.add("npm");
        auto snapshot = with_packages({"typescript"});
        auto [result, console] = run_captured(restore_node(snapshot));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        EXPECT_EQ(console.out_lines(), c.lines) << c.name;
        EXPECT_TRUE(tools.calls("npm").empty()) << c.name;
    }
}

TEST(RestoreNode, MissingNpmFailsEachPackageButNotTheStep)
{
    FakeTools tools(PathMode::only_fakes);
    tools.add("node");
    auto snapshot = with_packages({"typescript", "", "pnpm"});
    auto [result, console] = run_captured(restore_node(snapshot));
    ASSERT_TRUE(result) << result.error().message();
    // Starting the absent npm fails once per package and is reported on stderr, yet the step still
    // succeeds; the empty entry is passed over without a message.
    EXPECT_EQ(console.err_lines(), (Lines{
        "Failed to install npm package typescript: Failed to run npm: No such file or directory (os error 2)",
        "Failed to install npm package pnpm: Failed to run npm: No such file or directory (os error 2)"}));
    // end()[-2] picks the summary because the closing rule follows it.
    EXPECT_EQ(console.out_lines().end()[-2], "Node restore complete. Installed: 0. Skipped: 0.");
}

TEST(RestoreNode, RealNpmInstallsIntoAPrivatePrefix)
{
    auto npm = process::run({.program = "npm", .args = {"--version"}});
    if (!npm || !npm->status.success()) GTEST_SKIP() << "npm is not on this machine";
    TempDir prefix;
    // The npm_config_ variables point npm's global prefix and cache into the temporary directory,
    // so installs land there; the next three turn off funding, audit and update notices.
    ScopedEnv prefix_env("npm_config_prefix", prefix.path().string());
    ScopedEnv cache_env("npm_config_cache", (prefix.path() / "cache").string());
    ScopedEnv quiet("npm_config_fund", "false");
    ScopedEnv audit("npm_config_audit", "false");
    ScopedEnv updates("npm_config_update_notifier", "false");
    // A package made on the spot, so that the test needs no registry.
    TempDir source;
    source.write("package.json", R"({"name":"kavenor-restore-fixture","version":"1.0.0"})");
    // The entry is the folder path, so npm installs from disk and the success line names that
    // path.
    auto snapshot = with_packages({source.path().string()});

    auto [first, first_console] = run_captured(restore_node(snapshot));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_NE(std::find(first_console.out_lines().begin(), first_console.out_lines().end(), "Installed: " + source.path().string()),
              first_console.out_lines().end()) << first_console.out << first_console.err;
    // With a prefix set, npm places global packages under lib/node_modules, in a folder named from
    // package.json.
    EXPECT_TRUE(std::filesystem::exists(prefix.path() / "lib" / "node_modules" / "kavenor-restore-fixture"));

    // npm now lists it, so the second run finds it installed.
    auto [second, second_console] = run_captured(restore_node(snapshot));
    ASSERT_TRUE(second) << second.error().message();
    // The already-listed package counts as skipped and nothing new is installed.
    EXPECT_EQ(second_console.out_lines().end()[-2], "Node restore complete. Installed: 0. Skipped: 1.") << second_console.out;
}
