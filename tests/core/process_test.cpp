/*
 * Tests the child-process runner in both its blocking form (`process::run`) and its awaited form
 * (`process::run_async`). Both forms are checked for the same exit status text, for draining two
 * large output streams at once, and for the system error when a program is missing. Further tests
 * cover the default standard input, inherited output, and a runtime with a single worker that has
 * to serve two awaited runs at the same time. `sh` and `sh_async` wrap a script in `/bin/sh -c`,
 * so each case is one line of shell.
 */
#include "core/process.hpp"
#include "core/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <csignal>

using namespace ostrilo;
using process::Command;

namespace {

Result<process::CommandOutput> sh(std::string script)
{
    return process::run(Command{.program = "/bin/sh", .args = {"-c", std::move(script)}});
}

Result<process::CommandOutput> sh_async(std::string script)
{
    // A fresh two-worker runtime for each call, which lives until the awaited result has been
    // taken from the future.
    Runtime runtime(2);
    auto future = boost::asio::co_spawn(runtime.executor(),
                                        process::run_async(Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}),
                                        boost::asio::use_future);
    // Blocks the test thread until the coroutine finishes on the runtime, then hands back its
    // `Result`.
    return future.get();
}

} // namespace

// `kill ... $$` makes the shell signal itself, so the status is a signal, not an exit code.
struct StatusCase { std::string_view script, text; bool success; };
const StatusCase status_cases[] = {
    {"exit 0", "exit status: 0", true},
    {"exit 1", "exit status: 1", false},
    {"exit 255", "exit status: 255", false},
    {"kill -9 $$", "signal: 9 (SIGKILL)", false},
    {"kill -TERM $$", "signal: 15 (SIGTERM)", false},
};

// Every case is run both blocking and awaited, and both must give the same status text.
TEST(Process, ExitStatusIsKeptWhole)
{
    for (const auto& c : status_cases) {
        auto blocking = sh(std::string(c.script));
        ASSERT_TRUE(blocking) << c.script;
        EXPECT_EQ(blocking->status.text(), c.text) << c.script;
        EXPECT_EQ(blocking->status.success(), c.success) << c.script;
        auto awaited = sh_async(std::string(c.script));
        ASSERT_TRUE(awaited) << c.script;
        EXPECT_EQ(awaited->status.text(), c.text) << c.script;
    }
}

TEST(Process, StatusTextForCoreDumpAndUnnamedSignal)
{
    // A core dump adds " (core dumped)" after the signal's number and name.
    process::ExitStatus dumped{.kind = process::ExitStatus::Kind::signaled, .signal = SIGSEGV, .core_dumped = true};
    EXPECT_EQ(dumped.text(), "signal: 11 (SIGSEGV) (core dumped)");
    // A signal number with no name in the status text gives the number alone, as "signal: 40".
    process::ExitStatus unnamed{.kind = process::ExitStatus::Kind::signaled, .signal = 40};
    EXPECT_EQ(unnamed.text(), "signal: 40");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall)
{
    // Far more than a pipe holds, interleaved on both streams.
    std::string script = "i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789012345678901234567890123456789; "
                         "echo abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done";
    // Each line is 70 characters plus a line feed, so each stream carries 2000 × 71 = 142,000
    // bytes. If one stream were read only after the other ended, the child would block on the full
    // pipe and the run would never finish.
    for (auto result : {sh(script), sh_async(script)}) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result->stdout_bytes.size(), 2000u * 71);
        EXPECT_EQ(result->stderr_bytes.size(), 2000u * 71);
    }
}

TEST(Process, MissingProgramGivesTheSystemError)
{
    // Spawning a missing program fails in both forms with the system's text and error number.
    auto result = process::run(Command{.program = "ostrilo-no-such-program"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
    Runtime runtime(1);
    auto awaited = boost::asio::co_spawn(runtime.executor(), process::run_async(Command{.program = "ostrilo-no-such-program"}),
                                         boost::asio::use_future).get();
    ASSERT_FALSE(awaited);
    EXPECT_EQ(awaited.error().message(), "No such file or directory (os error 2)");
}

TEST(Process, NullStdinAndInheritedOutput)
{
    // `cat` ends at once, because the child's standard input gives end of input by default, so
    // only "done" is captured.
    auto result = sh("cat; echo done");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->stdout_bytes, "done\n");
    // With inherited output nothing is captured, but the exit code 3 is still reported.
    auto inherited = process::run(Command{.program = "/bin/sh", .args = {"-c", "exit 3"}, .output = process::Output::inherit});
    ASSERT_TRUE(inherited);
    EXPECT_EQ(inherited->status.code, 3);
    EXPECT_TRUE(inherited->stdout_bytes.empty());
}

TEST(Process, AsyncRunsDoNotHoldTheWorker)
{
    // One worker, two sleeping children awaited at once: both finish in about one sleep.
    Runtime runtime(1);
    // The first child sleeps for 2 seconds. If awaiting it held the only worker, the second run
    // could not answer until the first had finished.
    auto first = boost::asio::co_spawn(runtime.executor(), process::run_async(Command{.program = "/bin/sh", .args = {"-c", "sleep 2; echo a"}}), boost::asio::use_future);
    auto second = boost::asio::co_spawn(runtime.executor(), process::run_async(Command{.program = "/bin/sh", .args = {"-c", "echo b"}}), boost::asio::use_future);
    // The second answers while the first is still running.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A zero wait checks that the first child is still running when the second has already
    // answered.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(second.get()->stdout_bytes, "b\n");
    EXPECT_EQ(first.get()->stdout_bytes, "a\n");
}
