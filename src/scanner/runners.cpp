/*
 * Wraps process::run for the scanner's probes. `capture` fixes the shared settings;
 * `checked_stdout` turns a start failure or a failing exit into an AppError naming the program,
 * and `brew_output` and `command_stdout` are thin entries to it. `python3_stdout` instead folds
 * every failure into nothing, and `output_lines` splits captured text through `next_output_line`.
 */
#include "scanner/runners.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

namespace ostrilo::scanner {
namespace {

Result<process::CommandOutput> capture(std::string program, std::vector<std::string> args)
{
    return process::run({.program = std::move(program), .args = std::move(args),
                         .stdin_mode = process::Stdin::null, .output = process::Output::capture});
}

// The runner of `brew_output` and `command_stdout`: the untrimmed standard output on success.
Result<std::string> checked_stdout(std::string program, std::vector<std::string> args)
{
    // `program` is copied, not moved, because the error messages below still need its name.
    auto output = capture(program, std::move(args));
    if (!output) return std::unexpected(command_run_error(program, output.error().message()));
    // A failing exit carries its standard error, decoded lossily, as the message; its standard
    // output is dropped.
    if (!output->status.success())
        return std::unexpected(command_failed_error(program, text::from_utf8_lossy(output->stderr_bytes)));
    return text::from_utf8_lossy(output->stdout_bytes);
}

} // namespace

AppError command_run_error(std::string_view program, std::string_view system_error)
{
    std::string message = "Failed to run ";
    message.append(program).append(": ").append(system_error);
    return AppError(std::move(message));
}

AppError command_failed_error(std::string_view program, std::string_view stderr_text)
{
    std::string message(program);
    message.append(" failed: ").append(stderr_text);
    return AppError(std::move(message));
}

Result<std::string> brew_output(std::string first, std::string second)
{
    return checked_stdout("brew", {std::move(first), std::move(second)});
}

Result<std::string> command_stdout(std::string program, std::vector<std::string> args)
{
    return checked_stdout(std::move(program), std::move(args));
}

std::optional<std::string> python3_stdout(std::vector<std::string> args)
{
    auto output = capture("python3", std::move(args));
    if (!output || !output->status.success()) return std::nullopt;
    std::string out = text::from_utf8_lossy(output->stdout_bytes);
    std::string_view trimmed = text::trim(out);
    // Unlike `checked_stdout`, output of only white space also counts as nothing.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string_view> next_output_line(std::string_view& rest)
{
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // For rest "a\r\n\n b" the first call answers "a" and leaves "\n b"; the second passes the
        // empty line, answers "b" and leaves rest empty.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // A carriage return before the line feed is white space, so trimming drops it too.
        std::string_view trimmed = text::trim(line);
        if (!trimmed.empty()) return trimmed;
    }
    return std::nullopt;
}

std::vector<std::string> output_lines(std::string_view text)
{
    std::vector<std::string> lines;
    while (auto line = next_output_line(text)) lines.emplace_back(*line);
    return lines;
}

std::vector<std::string> collect_object_keys(const nlohmann::json& object)
{
    std::vector<std::string> keys;
    if (!object.is_object()) return keys;
    // Each key appears once, so the member count is the exact number of keys.
    keys.reserve(object.size());
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

} // namespace ostrilo::scanner
