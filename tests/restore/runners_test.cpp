/*
 * Tests the restore runners against fake programs. run_command returns trimmed standard output and
 * wraps start failures. run_status and run_brew let the tool write straight to the console.
 * run_logged prints one Running line and keeps both streams for its error. command_exists probes
 * through sh. Each test builds its own FakeTools in only_fakes mode, so a program without a fake
 * cannot be started, and capture_console collects what reaches the real stdout and stderr,
 * including the output of child processes.
 */
#include "restore/runners.hpp"

#include "restore_support.hpp"

#include <fcntl.h>
#include <unistd.h>

using namespace ostrilo;
using namespace ostrilo::restore;
using namespace ostrilo::testing;

TEST(RunCommand, AnswersTrimmedStandardOutput)
{
    FakeTools tools(PathMode::only_fakes);
    // Standard error is ignored on success; only the trailing newline of standard output is
    // removed.
    tools.add("which", {.out = "/opt/homebrew/bin/brew\n", .err = "ignored\n"});
    tools.add("quiet");
    EXPECT_EQ(run_now(run_command("which", {"brew"})).value(), "/opt/homebrew/bin/brew");
    // locate_program also runs `which`, which is why the call log below holds two identical
    // argument lists.
    EXPECT_EQ(run_now(shell_utils::locate_program("brew")).value(), "/opt/homebrew/bin/brew");
    EXPECT_EQ(args_of(tools.calls("which")), (std::vector<std::vector<std::string>>{{"brew"}, {"brew"}}));
    // A fake with no response prints nothing, which gives an empty string rather than an error.
    EXPECT_EQ(run_now(run_command("quiet", {"x"})).value(), "");
}

TEST(RunCommand, FailureNamesTheStatusAndKeepsStandardError)
{
    FakeTools tools(PathMode::only_fakes);
    tools.add("brew", {.out = "partial", .err = "Error: no such cask\n", .exit_code = 1});
    tools.add_script("killed", "kill -9 $$");

    auto failed = run_now(run_command("brew", {"install", "--cask", "nope"}));
    ASSERT_FALSE(failed);
    // The message is the quoted command line, the status text and the standard error untouched,
    // trailing newline included; the partial standard output is dropped and no cause is attached.
    EXPECT_EQ(failed.error().message(), "`brew install --cask nope` exited with status exit status: 1: Error: no such cask\n");
    EXPECT_EQ(failed.error().cause(), nullptr);

    auto killed = run_now(run_command("killed", {"a"}));
    ASSERT_FALSE(killed);
    // A process killed by signal 9 has no exit code, so the status text names the signal; with
    // empty standard error the message ends in a colon and a space.
    EXPECT_EQ(killed.error().message(), "`killed a` exited with status signal: 9 (SIGKILL): ");
}

TEST(RunCommand, StartFailureWrapsTheSystemError)
{
    FakeTools tools(PathMode::only_fakes);
    auto missing = run_now(run_command("which", {"brew"}));
    ASSERT_FALSE(missing);
    // Unlike a non-zero exit, a failure to start keeps the system error as a separate cause under
    // a short outer message.
    EXPECT_EQ(missing.error().message(), "failed to spawn `which`");
    ASSERT_NE(missing.error().cause(), nullptr);
    EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");
}

TEST(RunCommand, SharesTheApplicationsStandardInput)
{
    TempDir folder;
    auto input = folder.write("input", "from the console\n");
    // Standard input is pointed at a file only for this call; the duplicate of descriptor 0 is
    // kept so it can be put back afterwards.
    int saved = ::dup(0);
    int fd = ::open(input.c_str(), O_RDONLY);
    ::dup2(fd, 0);
    ::close(fd);
    // The child inherits descriptor 0 from the test, so cat echoes the file, and the trailing
    // newline is then trimmed.
    auto answer = run_now(run_command("/bin/sh", {"-c", "cat"}));
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(answer.value(), "from the console");
}

TEST(RunStatus, FailureTextsAndInheritedOutput)
{
    FakeTools tools(PathMode::only_fakes);
    tools.add("brew", {.out = "==> Installing node\n", .err = "Error: failed\n", .exit_code = 1});
    tools.add_script("killed", "kill -9 $$");

    Result<void> brew, status, killed, logged_install;
    // run_brew and run_status give the tool the console's own streams, so its output reaches the
    // capture once per run, here twice.
    Console console = capture_console([&] {
        brew = run_brew({"install", "node"});
        status = run_status("brew", {"install", "node"});
        killed = run_status("killed", {"say \"hi\"\\", "line\nbreak"});
    });
    ASSERT_FALSE(brew);
    // The arguments appear in the bracketed form of quoted_arguments, not joined by spaces.
    EXPECT_EQ(brew.error().message(), "brew [\"install\", \"node\"] failed with status exit status: 1");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), brew.error().message());
    ASSERT_FALSE(killed);
    // Inside an argument, a quote gains a backslash, a backslash is doubled and a newline becomes
    // backslash n.
    EXPECT_EQ(killed.error().message(), "killed [\"say \\\"hi\\\"\\\\\", \"line\\nbreak\"] failed with status signal: 9 (SIGKILL)");
    // The tool wrote straight to the console; the runner itself printed nothing.
    EXPECT_EQ(console.out, "==> Installing node\n==> Installing node\n");
    EXPECT_EQ(console.err, "Error: failed\nError: failed\n");
}

TEST(RunStatus, MissingProgramGivesTheStartFailure)
{
    FakeTools tools(PathMode::only_fakes);
    auto brew = run_brew({"install", "wget"});
    ASSERT_FALSE(brew);
    // A start failure gives one flat message with the system text and no cause, in the same
    // wording for any program.
    EXPECT_EQ(brew.error().message(), "Failed to run brew: No such file or directory (os error 2)");
    EXPECT_EQ(brew.error().cause(), nullptr);
    EXPECT_EQ(run_status("npm", {"install", "-g", "x"}).error().message(),
              "Failed to run npm: No such file or directory (os error 2)");
}

TEST(RunLogged, PrintsOnlyItsOwnLine)
{
    FakeTools tools(PathMode::only_fakes);
    tools.add("python3", {.out = "lots of output\n", .err = "and warnings\n"});
    Result<void> result;
    // The tool's own output is collected, not shown; only the Running line, with the program and
    // its arguments joined by spaces, reaches the console.
    Console console = capture_console([&] { result = run_logged("python3", {"-m", "venv", "/h/.kavenor/python-venv"}); });
    EXPECT_TRUE(result);
    EXPECT_EQ(console.out, "Running: python3 -m venv /h/.kavenor/python-venv\n");
    EXPECT_EQ(console.err, "");
}

TEST(RunLogged, FailureMessagesHoldBothStreams)
{
    FakeTools tools(PathMode::only_fakes);
    tools.add("silent", {.exit_code = 1});
    tools.add("pip", {.out = "Collecting x\n", .err = "ERROR: no matching distribution\n", .exit_code = 1});

    Result<void> silent, pip, missing;
    Console console = capture_console([&] {
        silent = run_logged("silent", {"a", "b"});
        pip = run_logged("pip", {"install", "x"});
        missing = run_logged("brew", {"install", "python"});
    });
    ASSERT_FALSE(silent);
    // Both streams appear verbatim after their labels, so a silent failure still shows empty
    // stdout and stderr sections.
    EXPECT_EQ(silent.error().message(), "Command failed: silent a b\nstdout: \nstderr: ");
    ASSERT_FALSE(pip);
    EXPECT_EQ(pip.error().message(),
              "Command failed: pip install x\nstdout: Collecting x\n\nstderr: ERROR: no matching distribution\n");
    ASSERT_FALSE(missing);
    // A program that cannot start gets the execute wording rather than the run wording of
    // run_status.
    EXPECT_EQ(missing.error().message(), "Failed to execute brew: No such file or directory (os error 2)");
    // The line comes first, also for a tool that then cannot be started.
    EXPECT_EQ(console.out, "Running: silent a b\nRunning: pip install x\nRunning: brew install python\n");
}

TEST(CommandExists, FalseWhenMissingOrWithoutAShell)
{
    Console console = capture_console([] {
        FakeTools tools(PathMode::only_fakes);
        tools.add("brew", {.out = "should never show\n"});
        EXPECT_TRUE(command_exists("brew"));
        EXPECT_FALSE(command_exists("node"));
        // command_exists goes through sh, so without a shell it answers false even for a program
        // that is present.
        tools.remove("sh");
        EXPECT_FALSE(command_exists("brew"));
    });
    // Nothing the probe's tool prints reaches the console.
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err, "");
}

struct QuotedCase { std::vector<std::string> args; std::string_view text; };

TEST(QuotedArguments, EscapesQuotesBackslashesAndControls)
{
    const QuotedCase cases[] = {
        {{"install", "node"}, R"(["install", "node"])"},
        {{}, "[]"},
        {{""}, R"([""])"},
        {{"a\"b", "c\\d"}, R"(["a\"b", "c\\d"])"},
        {{"l\nr\rt\t"}, R"(["l\nr\rt\t"])"},
        {{std::string("\x1b[0m"), "caf\xC3\xA9"}, "[\"\\u{1b}[0m\", \"caf\xC3\xA9\"]"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_arguments(c.args), c.text) << c.text;
}

TEST(StartFailureMessages, FillProgramAndSystemError)
{
    // Both builders prefix the program name to the given system text; only the verb differs.
    EXPECT_EQ(command_run_error("brew", "Permission denied (os error 13)").message(),
              "Failed to run brew: Permission denied (os error 13)");
    EXPECT_EQ(command_execute_error("python3", "Permission denied (os error 13)").message(),
              "Failed to execute python3: Permission denied (os error 13)");
}
