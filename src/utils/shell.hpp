#pragma once

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Shell utilities: the search path the program's tools are found through, the asynchronous tool
// runner, and the console lines that the core writes as its own report.
namespace ostrilo::shell_utils {

// The directories that always lead PATH, in this order, so that Homebrew's tools and the system's
// are found whatever PATH the application was started with.
inline constexpr std::string_view fixed_search_directories[] = {
    "/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin",
};

// The new PATH for an old one (nothing when PATH was unset or not valid UTF-8): the fixed
// directories, then the old entries that are not in the list yet, in order. Entries are split at
// every ':' and compared byte for byte; an empty entry is an entry like any other.
std::string search_path_value(std::optional<std::string_view> old_path);

// Rewrites PATH with `search_path_value` and prints "Kavenor PATH initialized:" and the new value
// on standard output. Called once from start-up on the main thread, before any other thread
// exists. A PATH that cannot be set is a fatal error: its message goes to standard error and the
// process aborts.
void init_path();

// Runs the program (found through PATH) with exactly these arguments and no shell; standard
// input is the application's, standard output and error are captured and read while it runs.
// The calling coroutine is suspended meanwhile, so no worker is held. Answers the standard output
// as text, trimmed of Unicode white space. Fails with "failed to spawn `{}`" wrapping the system
// error when the program cannot be started or waited for, and with "`{} {}` exited with status
// {}: {}" (program, joined arguments, status text, untrimmed standard error) when it ends with
// failure. When the awaiting task is dropped the tool keeps running.
boost::asio::awaitable<Result<std::string>> run_command(std::string program, std::vector<std::string> args);

// Where `which` finds a tool: `run_command` with `which` and the name.
boost::asio::awaitable<Result<std::string>> locate_program(std::string name);

// The arguments as they are, one space between neighbours.
std::string joined_arguments(const std::vector<std::string>& args);

// Writes one whole line (a line feed is added) to standard output or standard error and flushes
// it at once, so that tools that inherit the console write between complete lines.
void console_line(std::string_view line);
void console_error_line(std::string_view line);

} // namespace ostrilo::shell_utils
