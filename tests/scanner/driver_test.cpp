// The scan commands as the page gets them, through the real dispatcher in the core driver.

#include "core/process.hpp"

#include "scan_support.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace ostrilo;
namespace support = ostrilo::testing;
using support::FakeTools;
using support::PathMode;
using support::ScopedEnv;
using support::TempDir;
namespace fs = std::filesystem;
using Keys = std::vector<std::string>;

namespace {

// Result of one driver run: the parsed answer lines and the console text.
struct DriverRun {
    std::vector<nlohmann::ordered_json> answers;  // the lines of file descriptor 3, in document order
    std::string console;                          // the core's own lines, stdout and stderr together
};

// Feeds the given request lines to the driver's standard input and splits what it writes on
// descriptor 3 into one JSON value per line.
DriverRun run_driver(const std::string& calls, const fs::path& applications_dir)
{
    std::string driver = std::string(OSTRILO_BIN_DIR) + "/ostrilo-core-driver";
    // In '3>&1 1>&2' the order matters. Descriptor 3 first takes the pipe that the test reads as
    // stdout, then the driver's stdout is sent to stderr, so answers and console lines arrive on
    // separate streams. Swapped, both would end up on stderr.
    std::string script = "printf '%s\\n' " + support::sh_quote(calls) + " | " + support::sh_quote(driver) +
                         " --applications-dir " + support::sh_quote(applications_dir.string()) + " 3>&1 1>&2";
    auto output = process::run({.program = "/bin/sh", .args = {"-c", script}});
    // A failed start or a non-zero exit is a test failure; without output, the run is returned
    // empty.
    EXPECT_TRUE(output && output->status.success());
    DriverRun run;
    if (!output) return run;
    run.console = output->stderr_bytes;
    std::string_view rest = output->stdout_bytes;
    // Each line must be one complete JSON document. A final line feed leaves nothing further to
    // parse, and a last line without one is still read.
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        run.answers.push_back(nlohmann::ordered_json::parse(rest.substr(0, end)));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return run;
}

// Lists an object's keys as stored; ordered_json keeps insertion order, so this checks the order
// in which the driver wrote them.
Keys keys_of(const nlohmann::ordered_json& object)
{
    Keys keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

} // namespace

TEST(ScanCommands, ScanSystemAnswersTheFactsInOrder)
{
    FakeTools tools(PathMode::only_fakes);
    support::add_machine_tools(tools);
    TempDir applications;
    auto run = run_driver(R"({"id":1,"cmd":"scan_system","args":{}})", applications.path());
    ASSERT_EQ(run.answers.size(), 1u);
    const auto& answer = run.answers[0]["ok"];
    // The system facts come back in this fixed key order, and ram_gb must be an unsigned JSON
    // number.
    EXPECT_EQ(keys_of(answer), (Keys{"device_name", "os", "os_version", "hostname", "cpu", "ram_gb", "disk_gb"}));
    EXPECT_EQ(answer["os"], "macOS");
    EXPECT_EQ(answer["device_name"], "Ana's Mac Studio");
    EXPECT_TRUE(answer["ram_gb"].is_number_unsigned());
    EXPECT_EQ(answer["ram_gb"], 64);
    EXPECT_EQ(answer["disk_gb"], 926);
    EXPECT_EQ(run.console, "");
}

TEST(ScanCommands, ScanSystemAnswersTheOuterMessageOnFailure)
{
    FakeTools tools(PathMode::only_fakes);
    support::add_machine_tools(tools);
    tools.remove("sw_vers");
    TempDir applications;
    auto run = run_driver(R"({"id":7,"cmd":"scan_system","args":{}})", applications.path());
    ASSERT_EQ(run.answers.size(), 1u);
    // A failed scan answers with the request id and the error message instead of an ok value.
    EXPECT_EQ(run.answers[0], nlohmann::ordered_json::parse(R"j({"id":7,"err":"No such file or directory (os error 2)"})j"));
}

TEST(ScanCommands, ScanSnapshotAnswersTheRecordInItsKeyOrder)
{
    FakeTools tools(PathMode::only_fakes);
    support::add_machine_tools(tools);
    support::add_developer_tools(tools);
    TempDir home, applications;
    ScopedEnv home_env("HOME", home.path().string());
    fs::create_directories(applications.path() / "Safari.app");
    auto run = run_driver(R"({"id":1,"cmd":"scan_snapshot","args":{}})", applications.path());
    ASSERT_EQ(run.answers.size(), 1u);
    ASSERT_TRUE(run.answers[0].contains("ok")) << run.answers[0].dump();
    const auto& snapshot = run.answers[0]["ok"];
    EXPECT_EQ(keys_of(snapshot), (Keys{"device_name", "os", "os_version", "hostname", "cpu", "ram_gb", "disk_gb",
                                       "applications", "brew_packages", "brew_casks", "vscode_extensions", "git", "node",
                                       "python", "docker", "configs", "created_at"}));
    EXPECT_EQ(keys_of(snapshot["git"]), (Keys{"version", "gitconfig"}));
    EXPECT_EQ(keys_of(snapshot["node"]), (Keys{"node_version", "npm_version", "global_packages"}));
    EXPECT_EQ(keys_of(snapshot["python"]), (Keys{"python_version", "pip_version", "packages"}));
    EXPECT_EQ(keys_of(snapshot["docker"]), (Keys{"docker_version", "compose_version"}));
    EXPECT_EQ(snapshot["applications"], nlohmann::ordered_json::parse(R"(["Safari"])"));
    // The temporary home has no .gitconfig and docker is never probed, so both values are null.
    EXPECT_TRUE(snapshot["git"]["gitconfig"].is_null());
    EXPECT_TRUE(snapshot["docker"]["docker_version"].is_null());
    EXPECT_EQ(snapshot["configs"], nlohmann::ordered_json::array());
    // created_at is a text timestamp ending in Z.
    EXPECT_TRUE(snapshot["created_at"].get<std::string>().ends_with("Z"));
    // The whole scan runs 17 fake tools, matching the call list checked in the snapshot tests.
    EXPECT_EQ(tools.calls().size(), 17u);
}

TEST(ScanCommands, ScanSnapshotWithoutBrewPrintsOneLine)
{
    FakeTools tools(PathMode::only_fakes);
    support::add_machine_tools(tools);
    TempDir home, applications;
    ScopedEnv home_env("HOME", home.path().string());
    auto run = run_driver(R"({"id":1,"cmd":"scan_snapshot","args":{}})", applications.path());
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_TRUE(run.answers[0].contains("ok"));
    // The missing-Homebrew notice is the core's own output, so it reaches the console side rather
    // than the answers.
    EXPECT_EQ(run.console, "Homebrew is not installed.\n");
}
