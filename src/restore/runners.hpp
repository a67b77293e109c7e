#pragma once

#include "core/error.hpp"
#include "scanner/runners.hpp"
#include "utils/shell.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The restore engine's blocking tool runners. Each starts its program through PATH with exactly
// the given arguments and no shell (only `command_exists` runs `sh`, with a fixed text), and blocks
// the calling worker thread until the program has ended. None retries or sets a time limit.
namespace ostrilo::restore {

// The asynchronous runner lives with the shell utilities; the steps reach it from here too.
using shell_utils::joined_arguments;
using shell_utils::run_command;

// "Failed to run {}: {}" is one message for the scanner's runners and these.
using scanner::command_run_error;

// "Failed to execute {}: {}": a program that `run_logged` could not start, with the system error.
AppError command_execute_error(std::string_view program, std::string_view system_error);

// The arguments as a bracketed list of quoted texts: ["install", "node"]. Inside the quotes '"'
// and '\' get a backslash; line feed, carriage return and tab are \n, \r, \t; other control
// characters are \u{..} in hex.
std::string quoted_arguments(const std::vector<std::string>& args);

// All three streams inherited, so the tool writes straight to the console. Fails with
// "Failed to run {}: {}" when it cannot be started or waited for, and with
// "{} {} failed with status {}" (program, quoted list, status text) when it ends with failure.
Result<void> run_status(std::string program, std::vector<std::string> args);

// `run_status` for `brew`.
Result<void> run_brew(std::vector<std::string> args);

// Prints "Running: {} {}" first, then runs the tool with the null device as input and both
// outputs captured and thrown away. Fails with "Failed to execute {}: {}" when it cannot be
// started or waited for, and with "Command failed: {} {}\nstdout: {}\nstderr: {}" when it ends
// with failure.
Result<void> run_logged(std::string program, std::vector<std::string> args);

// Whether `sh -c "command -v {name}"` starts and succeeds; prints nothing. The name goes into the
// shell text unquoted, so callers pass only fixed tool names.
bool command_exists(std::string_view name);

// An entry of a snapshot list that is empty once Unicode white space is trimmed from both ends.
// The steps skip such entries; every other entry is used exactly as stored.
bool is_blank_entry(std::string_view entry);

// An entry that a tool would read as an option rather than a name ("--index-url=…" in a pip
// list, say). The steps never pass one to a tool: they report it as a failed install of that
// entry, with `option_entry_error` as the reason.
bool is_option_like_entry(std::string_view entry);
AppError option_entry_error();

// Told of each item of the snapshot that a step passes over (a formula, cask, extension or
// package that did not install), with the text that reports it, as the step meets it. Called on
// the step's worker thread before the step goes on; may be empty.
using PassedOverSink = std::function<void(std::string_view message)>;

// An item passed over: its line on standard error, then the same text to the sink.
void report_passed_over(const PassedOverSink& sink, const std::string& line);

} // namespace ostrilo::restore
