// The real program, started as a process: the `.env` file, the search path lines and the fatal
// error when the application cannot be built (here: no display).

#include "core/process.hpp"
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <unistd.h>

using namespace ostrilo;
using ostrilo::testing::ScopedEnv;
using ostrilo::testing::TempDir;

namespace {

// Runs the program with the working directory inside `cwd`, restoring the test's own afterwards.
Result<process::CommandOutput> run_program_in(const std::filesystem::path& cwd)
{
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd);
    auto output = process::run({.program = std::string(OSTRILO_BIN_DIR) + "/ostrilo"});
    std::filesystem::current_path(previous);
    return output;
}

} // namespace

TEST(Startup, LoadsTheEnvFilePrintsThePathAndAbortsWithoutADisplay)
{
    TempDir root;
    root.write(".env", "PATH=/from/dotenv:/usr/bin\nKAVENOR_LOG=off\n");
    std::filesystem::create_directories(root.path() / "work");
    ScopedEnv display("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt), path("PATH", std::nullopt),
        filter("KAVENOR_LOG", std::nullopt);

    auto output = run_program_in(root.path() / "work");
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(output->stdout_bytes, "Kavenor PATH initialized:\n"
                                    "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin:/from/dotenv\n");
    EXPECT_EQ(output->status.kind, process::ExitStatus::Kind::signaled) << output->status.text();
    EXPECT_EQ(output->status.signal, SIGABRT);
    EXPECT_TRUE(output->stderr_bytes.ends_with("error while running Kavenor: cannot open the display (none set)\n"))
        << output->stderr_bytes;
}

TEST(Startup, TheEnvironmentWinsOverTheEnvFile)
{
    TempDir root;
    root.write(".env", "PATH=/from/dotenv\n");
    ScopedEnv display("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt), path("PATH", "/mine:/usr/bin");

    auto output = run_program_in(root.path());
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(output->stdout_bytes, "Kavenor PATH initialized:\n"
                                    "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin:/mine\n");
}
