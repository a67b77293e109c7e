/*
 * Implements the blocking runners shared by the restore steps and the small checks they apply to
 * snapshot entries. run_status and run_logged both go through process::run but differ in streams
 * and messages. run_status lets the tool write to the console and quotes its arguments on failure.
 * run_logged hides the tool's output unless the tool fails, and then puts both captured streams
 * into the error.
 */
#include "restore/runners.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

#include <cstdio>

namespace ostrilo::restore {
namespace {

using process::Command;
using process::Output;
using process::Stdin;

} // namespace

AppError command_execute_error(std::string_view program, std::string_view system_error)
{
    std::string message = "Failed to execute ";
    message.append(program).append(": ").append(system_error);
    return AppError(std::move(message));
}

std::string quoted_arguments(const std::vector<std::string>& args)
{
    std::string text = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) text += ", ";
        text += '"';
        for (char c : args[i]) {
            auto byte = static_cast<unsigned char>(c);
            switch (c) {
            case '"': text += "\\\""; break;
            case '\\': text += "\\\\"; break;
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '\t': text += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escape[12];
                    std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
                    text += escape;
                } else {
                    text += c;
                }
            }
        }
        text += '"';
    }
    text += ']';
    return text;
}

Result<void> run_status(std::string program, std::vector<std::string> args)
{
    // program is copied into the command rather than moved, because the messages below use it
    // again.
    auto output = process::run(Command{.program = program, .args = args, .stdin_mode = Stdin::inherit, .output = Output::inherit});
    if (!output) return std::unexpected(command_run_error(program, output.error().message()));
    if (!output->status.success())
        return fail(program + " " + quoted_arguments(args) + " failed with status " + output->status.text());
    return {};
}

Result<void> run_brew(std::vector<std::string> args) { return run_status("brew", std::move(args)); }

Result<void> run_logged(std::string program, std::vector<std::string> args)
{
    // The arguments are joined before they are moved into the command, since the joined text is
    // used in both the log line and the failure message.
    std::string joined = joined_arguments(args);
    shell_utils::console_line("Running: " + program + " " + joined);
    auto output = process::run(Command{.program = program, .args = std::move(args), .stdin_mode = Stdin::null, .output = Output::capture});
    if (!output) return std::unexpected(command_execute_error(program, output.error().message()));
    if (!output->status.success()) {
        return fail("Command failed: " + program + " " + joined + "\nstdout: " + text::from_utf8_lossy(output->stdout_bytes) +
                    "\nstderr: " + text::from_utf8_lossy(output->stderr_bytes));
    }
    return {};
}

bool command_exists(std::string_view name)
{
    // This succeeds only when the shell runs and command -v finds the name, which may also be a
    // builtin or function rather than a file.
    auto output = process::run(Command{.program = "sh", .args = {"-c", "command -v " + std::string(name)},
                                       .stdin_mode = Stdin::null, .output = Output::capture});
    return output && output->status.success();
}

bool is_blank_entry(std::string_view entry) { return text::trim(entry).empty(); }

// Only a leading '-' counts, so white space before the dash makes the entry not option-like.
bool is_option_like_entry(std::string_view entry) { return entry.starts_with('-'); }

AppError option_entry_error() { return AppError("refused: the entry begins with \"-\" and would be read as an option"); }

// The line is printed before the sink sees it, so the console output is the same whether or not a
// sink is given.
void report_passed_over(const PassedOverSink& sink, const std::string& line)
{
    shell_utils::console_error_line(line);
    if (sink) sink(line);
}

} // namespace ostrilo::restore
