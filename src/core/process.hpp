#pragma once

#include "core/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

// The only place in the program that starts child processes. Programs named without a path are
// found through PATH; every child inherits the environment and the working directory. The core
// never forks: children are started with posix_spawnp.
namespace ostrilo::process {

enum class Stdin { null, inherit };
enum class Output { capture, inherit };

// How a program ended, kept whole.
struct ExitStatus {
    enum class Kind { exited, signaled };
    Kind kind = Kind::exited;
    int code = 0;          // exit code, when exited
    int signal = 0;        // signal number, when signaled
    bool core_dumped = false;

    bool success() const { return kind == Kind::exited && code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string text() const;
};

// What a program leaves when it has run to its end.
struct CommandOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

struct Command {
    std::string program;
    std::vector<std::string> args;
    Stdin stdin_mode = Stdin::null;
    Output output = Output::capture;
};

// The platform's description of an OS error with its number, e.g.
// "No such file or directory (os error 2)".
std::string system_error_text(int error_number);

// Starts the program and blocks the calling thread until it has ended and (when captured) both
// streams are read to their end. Fails with the system error's text when the program cannot be
// started or waited for.
Result<CommandOutput> run(const Command& command);

// The same, but the calling coroutine is suspended while the program runs: both pipes are read
// concurrently and the child's end is awaited through the executor, so no worker is held. When
// the awaiting task is dropped, the pipes close and the child handle is released; the child
// itself keeps running.
boost::asio::awaitable<Result<CommandOutput>> run_async(Command command);

} // namespace ostrilo::process
