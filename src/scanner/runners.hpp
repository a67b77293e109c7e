#pragma once

#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The scanner's tool runners. Each starts its program through PATH with exactly the given
// arguments, the null device as standard input and both output streams captured, and blocks the
// calling thread until the program has ended. None prints anything or retries.
namespace ostrilo::scanner {

// "Failed to run {}: {}": a program that could not be started, with the system error's text.
// Shared with the restore engine's runners.
AppError command_run_error(std::string_view program, std::string_view system_error);

// "{} failed: {}": a program that ended with failure, with its standard error as text, untrimmed.
AppError command_failed_error(std::string_view program, std::string_view stderr_text);

// `brew` with exactly two arguments: its standard output as text, untrimmed.
Result<std::string> brew_output(std::string first, std::string second);

// Any program: its standard output as text, untrimmed.
Result<std::string> command_stdout(std::string program, std::vector<std::string> args);

// `python3`: its standard output as text, trimmed; nothing when that is empty, when the program
// cannot be started, or when it ends with failure.
std::optional<std::string> python3_stdout(std::vector<std::string> args);

// The lines of a text, each trimmed, without the empty ones, in order.
std::vector<std::string> output_lines(std::string_view text);

// One step of `output_lines`: the next line of `rest` that is not empty once trimmed, trimmed;
// nothing at the end. `rest` is advanced past the line.
std::optional<std::string_view> next_output_line(std::string_view& rest);

// The keys of a JSON object in ascending order of their bytes, each once (nlohmann keeps an
// object as a sorted map, and the last of repeated keys wins while reading). Anything that is
// not an object gives no keys.
std::vector<std::string> collect_object_keys(const nlohmann::json& object);

} // namespace ostrilo::scanner
