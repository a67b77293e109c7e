/*
 * Tests build_snapshot and the single scanners on a fake machine. build_snapshot reads the system
 * facts, applications, Homebrew lists, git, VS Code, Node and Python through 17 tool calls in a
 * fixed order. It stops at the first step whose failure is an error, so tool_names shows how far a
 * scan got. The single scanners mostly map a missing program or a failed call to an empty field,
 * while HOME problems and failing brew lists become errors, and Docker is never probed.
 */
#include "scanner/brew.hpp"
#include "scanner/build_snapshot.hpp"
#include "scanner/docker.hpp"
#include "scanner/git.hpp"
#include "scanner/node.hpp"
#include "scanner/python.hpp"
#include "scanner/vscode.hpp"

#include "scan_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace ostrilo;
using namespace ostrilo::scanner;
namespace support = ostrilo::testing;
using support::FakeResponse;
using support::FakeTools;
using support::PathMode;
using support::ScopedEnv;
using support::TempDir;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

// A machine whose only tools are the fakes, a temporary HOME and a temporary applications folder.
struct FakeMachine {
    // Only fakes are on the search path, so a tool the test does not add cannot start.
    FakeTools tools{PathMode::only_fakes};
    TempDir home;
    TempDir applications;
    // home_env must stay after home: members are initialized in declaration order, and it reads
    // home's path.
    ScopedEnv home_env{"HOME", home.path().string()};

    // Every machine starts with the system-fact tools and the full set of developer tools.
    FakeMachine()
    {
        support::add_machine_tools(tools);
        support::add_developer_tools(tools);
    }

    // Runs the whole scan on the temporary applications folder and waits for its result.
    Result<Snapshot> scan() { return support::run_now(build_snapshot(applications.path())); }

    // Program names of all recorded calls, in call order.
    std::vector<std::string> tool_names() const
    {
        std::vector<std::string> names;
        for (const auto& call : tools.calls()) names.push_back(call.tool);
        return names;
    }
};

} // namespace

TEST(BuildSnapshot, FullScanRunsSeventeenToolsAndFillsTheRecord)
{
    FakeMachine machine;
    // A .gitconfig with content is kept verbatim in the record.
    machine.home.write(".gitconfig", "[user]\n\tname = Ana\n");
    fs::create_directories(machine.applications.path() / "Xcode.app");
    // The last tool of the scan notes when it ended.
    fs::path ended = machine.home.path() / "ended";
    machine.tools.link_real("date");
    // This python3 replaces the fake and, on the pip list call that ends the scan, writes the
    // current time in nanoseconds to a file; link_real makes date available among the fakes.
    machine.tools.add_script("python3", "case \"$*\" in\n"
                                        "'--version') echo 'Python 3.12.3' ;;\n"
                                        "'-m pip --version') echo 'pip 24.0' ;;\n"
                                        "'-m pip list --format=freeze') printf 'six==1.16.0\\n'; date +%s%N > " +
                                            support::sh_quote(ended.string()) + " ;;\n"
                                        "esac\n");

    auto snapshot = machine.scan();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->system.hostname, "studio.local");
    EXPECT_EQ(snapshot->system.os, "macOS");
    EXPECT_EQ(snapshot->applications, Names{"Xcode"});
    EXPECT_EQ(snapshot->brew_packages, (Names{"git", "node"}));
    EXPECT_EQ(snapshot->brew_casks, Names{"firefox"});
    EXPECT_EQ(snapshot->vscode_extensions, (Names{"ms-python.python", "esbenp.prettier-vscode"}));
    EXPECT_EQ(snapshot->git, (GitInfo{.version = "git version 2.45.1", .gitconfig = "[user]\n\tname = Ana\n"}));
    // Global packages are the dependency keys in byte order, so npm precedes typescript even
    // though the listing names typescript first.
    EXPECT_EQ(snapshot->node, (NodeInfo{.node_version = "v20.11.0", .npm_version = "10.2.4", .global_packages = {"npm", "typescript"}}));
    EXPECT_EQ(snapshot->python, (PythonInfo{.python_version = "Python 3.12.3", .pip_version = "pip 24.0", .packages = {"six==1.16.0"}}));
    EXPECT_EQ(snapshot->docker, DockerInfo{});
    EXPECT_TRUE(snapshot->configs.empty());

    // Seventeen calls in this order: six for the system facts, three for brew, one each for git,
    // code and node, two for npm and three for python3.
    EXPECT_EQ(machine.tool_names(), (Names{"hostname", "scutil", "sw_vers", "sysctl", "sysctl", "df", "brew", "brew", "brew",
                                           "git", "code", "node", "npm", "npm", "python3", "python3", "python3"}));
    auto last_end = std::stoll(support::read_file(ended));
    // Nanoseconds since the epoch: for example, 1,700,000,000 seconds and 5 nanoseconds give
    // 1,700,000,000,000,000,005, well inside long long. created_at must be later than the last
    // tool's end, so the time is taken after every call.
    auto created = snapshot->created_at.seconds * 1'000'000'000LL + snapshot->created_at.nanoseconds;
    EXPECT_GT(created, last_end);
}

TEST(BuildSnapshot, MissingBrewIsReportedAndTheScanGoesOn)
{
    FakeMachine machine;
    machine.tools.remove("brew");
    ::testing::internal::CaptureStdout();
    auto snapshot = machine.scan();
    // Only the Homebrew notice goes to stdout; the brew lists stay empty and the scan still
    // reaches all three python3 calls.
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(out, "Homebrew is not installed.\n");
    EXPECT_TRUE(snapshot->brew_packages.empty());
    EXPECT_TRUE(snapshot->brew_casks.empty());
    EXPECT_EQ(machine.tools.calls("python3").size(), 3u);
}

TEST(BuildSnapshot, FailingBrewVersionStillListsPackages)
{
    FakeMachine machine;
    // The brew call that is neither list gets the failing default answer; it prints nothing and
    // leaves both lists intact.
    machine.tools.add("brew", {.err = "Error: broken\n", .exit_code = 1}, {
        {"list --formula", {.out = "jq\n"}},
        {"list --cask", {.out = "iterm2\n"}},
    });
    ::testing::internal::CaptureStdout();
    auto snapshot = machine.scan();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(snapshot->brew_packages, Names{"jq"});
    EXPECT_EQ(snapshot->brew_casks, Names{"iterm2"});
}

TEST(BuildSnapshot, FailingBrewListEndsTheScan)
{
    struct Case { const char* failing; Names tools_run; };
    const Case cases[] = {
        {"list --cask", {"hostname", "scutil", "sw_vers", "sysctl", "sysctl", "df", "brew", "brew", "brew"}},
        {"list --formula", {"hostname", "scutil", "sw_vers", "sysctl", "sysctl", "df", "brew", "brew"}},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        // Both lists succeed unless the case overrides one of them with a failure that also prints
        // partial stdout.
        std::map<std::string, FakeResponse> answers{{"list --formula", {.out = "jq\n"}}, {"list --cask", {.out = "iterm2\n"}}};
        answers[c.failing] = {.out = "half\n", .err = "Error: No such keg\n", .exit_code = 1};
        machine.tools.add("brew", {.out = "Homebrew 4.3.0\n"}, answers);
        auto snapshot = machine.scan();
        ASSERT_FALSE(snapshot) << c.failing;
        EXPECT_EQ(snapshot.error().message(), "brew failed: Error: No such keg\n") << c.failing;
        // The formula list is read before the cask list, so a failing formula list leaves two brew
        // calls and a failing cask list three; the scan stops there with brew's standard error in
        // the message.
        EXPECT_EQ(machine.tool_names(), c.tools_run) << c.failing;
    }
}

TEST(BuildSnapshot, MachineFactsFailureRunsNothingElse)
{
    FakeMachine machine;
    machine.tools.add("sysctl", {.out = "sixteen\n"});
    auto snapshot = machine.scan();
    ASSERT_FALSE(snapshot);
    // Non-numeric sysctl output fails the scan with the number parser's message, after the second
    // sysctl call and before df.
    EXPECT_EQ(snapshot.error().message(), "invalid digit found in string");
    EXPECT_EQ(machine.tool_names(), (Names{"hostname", "scutil", "sw_vers", "sysctl", "sysctl"}));
}

TEST(BuildSnapshot, UnsetHomeEndsTheScanAfterGitVersion)
{
    FakeMachine machine;
    // Unsetting HOME after the machine set it lets git --version run before the config lookup
    // fails.
    ScopedEnv no_home("HOME", std::nullopt);
    auto snapshot = machine.scan();
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message(), "HOME environment variable not found");
    EXPECT_EQ(machine.tool_names(), (Names{"hostname", "scutil", "sw_vers", "sysctl", "sysctl", "df", "brew", "brew", "brew", "git"}));
}

TEST(ScanGit, HomeMustBeValidUtf8)
{
    FakeTools tools(PathMode::only_fakes);
    tools.add("git", {.out = "git version 2.45.1\n"});
    // A HOME holding an invalid UTF-8 byte is reported the same way as an unset one.
    ScopedEnv bad_home("HOME", "/tmp/\xFF");
    auto git = support::run_now(scan_git());
    ASSERT_FALSE(git);
    EXPECT_EQ(git.error().message(), "HOME environment variable not found");
}

TEST(ScanGit, ConfigIsKeptWholeOnlyWhenItHasContent)
{
    struct Case { const char* name; std::optional<std::string> file; std::optional<std::string> gitconfig; };
    const Case cases[] = {
        {"missing", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"white space only", " \n\t\r\n\xC2\xA0", std::nullopt},
        {"content", "  [core]\n\teditor = vim\n\n", "  [core]\n\teditor = vim\n\n"},
        {"not UTF-8", "[user]\n\tname = \xFF\n", std::nullopt},
    };
    // The config is stored untrimmed when it has any non-white-space text. A missing, empty,
    // white-space-only or non-UTF-8 file gives nullopt, as does a folder named .gitconfig.
    for (const auto& c : cases) {
        FakeTools tools(PathMode::only_fakes);
        tools.add("git", {.out = "git version 2.45.1\n"});
        TempDir home;
        ScopedEnv home_env("HOME", home.path().string());
        if (c.file) home.write(".gitconfig", *c.file);
        auto git = support::run_now(scan_git());
        ASSERT_TRUE(git) << c.name;
        EXPECT_EQ(git->gitconfig, c.gitconfig) << c.name;
        EXPECT_EQ(git->version, "git version 2.45.1") << c.name;
    }

    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    fs::create_directories(home.path() / ".gitconfig");
    auto folder = support::run_now(scan_git());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->gitconfig, std::nullopt);
}

TEST(ScanGit, EmptyHomeReadsTheWorkingDirectory)
{
    FakeTools tools(PathMode::only_fakes);
    TempDir work;
    work.write(".gitconfig", "[user]\n");
    fs::path old_cwd = fs::current_path();
    fs::current_path(work.path());
    // An empty HOME makes the config path relative, so the file is read from the working
    // directory; the applications scan falls back to the user database instead.
    ScopedEnv home_env("HOME", "");
    auto git = support::run_now(scan_git());
    fs::current_path(old_cwd);
    ASSERT_TRUE(git);
    EXPECT_EQ(git->gitconfig, "[user]\n");
    EXPECT_EQ(git->version, std::nullopt);  // no git at all
}

TEST(ScanGit, VersionIsTheTrimmedLineOrNullOnFailure)
{
    struct Case { const char* name; FakeResponse response; std::optional<std::string> version; };
    // Version output is trimmed. Success with no output gives an empty string, while a non-zero
    // exit gives nullopt even when a version was printed.
    const Case cases[] = {
        {"success", {.out = "\n git version 2.45.1 (Apple Git-154)\n"}, "git version 2.45.1 (Apple Git-154)"},
        {"success without output", {}, ""},
        {"failure", {.out = "git version 2.45.1\n", .exit_code = 1}, std::nullopt},
    };
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    for (const auto& c : cases) {
        FakeTools tools(PathMode::only_fakes);
        tools.add("git", c.response);
        auto git = support::run_now(scan_git());
        ASSERT_TRUE(git) << c.name;
        EXPECT_EQ(git->version, c.version) << c.name;
        ASSERT_EQ(tools.calls("git").size(), 1u);
        EXPECT_EQ(tools.calls("git")[0].args, Names{"--version"});
    }
}

TEST(ScanVscode, LinesAreKeptAsPrinted)
{
    struct Case { const char* name; FakeResponse response; Names extensions; };
    // Lines are split on line feeds, and carriage returns before them are dropped. Blank lines and
    // spaces stay, invalid bytes are replaced, and a failing code yields no extensions.
    const Case cases[] = {
        {"blank line kept", {.out = "a.one\n\nb.two\n"}, {"a.one", "", "b.two"}},
        {"leading space kept", {.out = " a.one\n"}, {" a.one"}},
        {"carriage returns dropped", {.out = "a.one\r\nb.two\r\n"}, {"a.one", "b.two"}},
        {"no final line feed", {.out = "a.one"}, {"a.one"}},
        {"invalid bytes", {.out = "a.\xFF\n"}, {"a.\xEF\xBF\xBD"}},
        {"failure", {.out = "a.one\n", .exit_code = 1}, {}},
    };
    for (const auto& c : cases) {
        FakeTools tools(PathMode::only_fakes);
        tools.add("code", c.response);
        EXPECT_EQ(support::run_now(scan_vscode()), c.extensions) << c.name;
        EXPECT_EQ(tools.calls("code")[0].args, Names{"--list-extensions"}) << c.name;
    }
    FakeTools none(PathMode::only_fakes);
    // Without a code program the list is empty, not an error.
    EXPECT_EQ(support::run_now(scan_vscode()), Names{});
}

TEST(ScanNode, NpmListIsAskedOnlyWhenBothVersionsAreKnown)
{
    FakeTools tools(PathMode::only_fakes);
    tools.add("npm", {.out = " 10.2.4\n"}, {{"list -g --depth=0 --json", {.out = R"({"dependencies":{"x":{}}})"}}});
    // Without node, npm is asked only for -v and never for the global listing.
    auto node = support::run_now(scan_node());
    EXPECT_EQ(node, (NodeInfo{.node_version = std::nullopt, .npm_version = "10.2.4", .global_packages = {}}));
    ASSERT_EQ(tools.calls("npm").size(), 1u);
    EXPECT_EQ(tools.calls("npm")[0].args, Names{"-v"});

    // A node that prints a version but exits with 1 counts as unknown, so npm again runs only -v,
    // bringing npm's calls to two.
    tools.add("node", {.out = "v20.11.0\n", .exit_code = 1});
    EXPECT_EQ(support::run_now(scan_node()).node_version, std::nullopt);
    EXPECT_EQ(tools.calls("npm").size(), 2u);
}

TEST(ScanNode, GlobalPackagesComeFromTheDependenciesObject)
{
    struct Case { const char* name; FakeResponse listing; Names packages; };
    // The listing must be one JSON object with at most white space around it and an object under
    // dependencies. Any other leading or trailing text, a byte order mark, trailing bytes or a
    // non-zero exit gives no packages.
    const Case cases[] = {
        {"sorted by bytes", {.out = R"({"dependencies":{"zx":{},"Yarn":{},"@vue/cli":{},"typescript":{}}})"}, {"@vue/cli", "Yarn", "typescript", "zx"}},
        {"repeated key once", {.out = R"({"dependencies":{"b":1,"a":2,"b":3}})"}, {"a", "b"}},
        {"white space around", {.out = "\n  {\"dependencies\":{\"pnpm\":{}}}  \n"}, {"pnpm"}},
        {"warning line first", {.out = "npm WARN config global\n{\"dependencies\":{\"pnpm\":{}}}\n"}, {}},
        {"two documents", {.out = R"({"dependencies":{"a":{}}}{})"}, {}},
        {"byte order mark first", {.out = "\xEF\xBB\xBF{\"dependencies\":{\"a\":{}}}"}, {}},
        {"NUL byte after the document", {.out = std::string("{\"dependencies\":{\"a\":{}}}\0junk", 30)}, {}},
        {"failure after a document", {.out = R"({"dependencies":{"a":{}}})", .err = "npm ERR!\n", .exit_code = 1}, {}},
        {"no dependencies", {.out = R"({"name":"lib"})"}, {}},
        {"dependencies not an object", {.out = R"({"dependencies":["a"]})"}, {}},
        {"top level not an object", {.out = R"([{"dependencies":{"a":{}}}])"}, {}},
        {"empty", {}, {}},
    };
    // The NUL case passes the length 30 explicitly: the 25-character document, the NUL and four
    // bytes of junk, which a C string would cut short at the NUL.
    for (const auto& c : cases) {
        FakeTools tools(PathMode::only_fakes);
        tools.add("node", {.out = "v20.11.0\n"});
        tools.add("npm", {.out = "10.2.4\n"}, {{"list -g --depth=0 --json", c.listing}});
        auto node = support::run_now(scan_node());
        EXPECT_EQ(node.global_packages, c.packages) << c.name;
        EXPECT_EQ(node.node_version, "v20.11.0") << c.name;
    }
}

TEST(ScanPython, EveryCallIsMadeAndMissingPartsStayEmpty)
{
    {
        FakeTools tools(PathMode::only_fakes);
        // With no python3, every field stays empty.
        EXPECT_EQ(support::run_now(scan_python()), PythonInfo{});
    }
    FakeTools tools(PathMode::only_fakes);
    tools.add("python3", {.err = "/usr/bin/python3: No module named pip\n", .exit_code = 1},
              {{"--version", {.out = "Python 3.12.3\n"}}});
    // Only --version succeeds; the pip calls fail, leaving pip_version empty and no packages, yet
    // all three calls are made in this order.
    EXPECT_EQ(support::run_now(scan_python()), (PythonInfo{.python_version = "Python 3.12.3", .pip_version = std::nullopt, .packages = {}}));
    auto calls = tools.calls("python3");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, Names{"--version"});
    EXPECT_EQ(calls[1].args, (Names{"-m", "pip", "--version"}));
    EXPECT_EQ(calls[2].args, (Names{"-m", "pip", "list", "--format=freeze"}));

    // Adding python3 again replaces its answers; package lines are trimmed and blank ones dropped.
    tools.add("python3", {.out = "pip 24.0\n"}, {{"-m pip list --format=freeze", {.out = "\n requests==2.31.0 \r\n\nsix==1.16.0"}}});
    EXPECT_EQ(support::run_now(scan_python()).packages, (Names{"requests==2.31.0", "six==1.16.0"}));
}

TEST(ScanDocker, NothingIsProbed)
{
    FakeTools tools(PathMode::only_fakes);
    tools.add("docker", {.out = "Docker version 26\n"});
    EXPECT_EQ(support::run_now(scan_docker()), DockerInfo{});
    // A docker fake is present, yet the scanner makes no call and returns the empty record.
    EXPECT_TRUE(tools.calls().empty());
}
