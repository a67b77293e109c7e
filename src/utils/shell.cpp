#include "utils/shell.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrilo::shell_utils {
namespace {

void write_line(std::FILE* stream, std::string_view line)
{
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    // One write of the whole line under the stream's lock, then out at once: a child that shares
    // the console writes only before or after it.
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

std::optional<std::string_view> path_as_text()
{
    const char* value = std::getenv("PATH");
    if (!value) return std::nullopt;
    std::string_view text(value);
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

} // namespace

std::string search_path_value(std::optional<std::string_view> old_path)
{
    std::vector<std::string_view> entries(std::begin(fixed_search_directories), std::end(fixed_search_directories));
    std::string_view rest = old_path.value_or(std::string_view{});
    // Splitting keeps empty pieces: "" gives one, "a::b" and ":a" and "a:" give one each.
    for (;;) {
        std::size_t colon = rest.find(':');
        std::string_view piece = rest.substr(0, colon);
        if (std::find(entries.begin(), entries.end(), piece) == entries.end()) entries.push_back(piece);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    std::string value;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) value += ':';
        value.append(entries[i]);
    }
    return value;
}

void init_path()
{
    std::string value = search_path_value(path_as_text());
    if (::setenv("PATH", value.c_str(), 1) != 0) {
        std::string message = std::strerror(errno);
        write_line(stderr, message);
        std::abort();
    }
    console_line("Kavenor PATH initialized:");
    console_line(path_as_text().value_or(std::string_view{}));
}

std::string joined_arguments(const std::vector<std::string>& args)
{
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) text += ' ';
        text += args[i];
    }
    return text;
}

boost::asio::awaitable<Result<std::string>> run_command(std::string program, std::vector<std::string> args)
{
    // The command is a named local: g++ 12 destroys a temporary in an awaited call's arguments twice.
    process::Command command{.program = program, .args = args, .stdin_mode = process::Stdin::inherit,
                             .output = process::Output::capture};
    auto output = co_await process::run_async(std::move(command));
    if (!output) co_return fail_wrapped("failed to spawn `" + program + "`", std::move(output.error()));
    if (!output->status.success()) {
        co_return fail("`" + program + " " + joined_arguments(args) + "` exited with status " + output->status.text() +
                       ": " + text::from_utf8_lossy(output->stderr_bytes));
    }
    std::string out = text::from_utf8_lossy(output->stdout_bytes);
    co_return std::string(text::trim(out));
}

boost::asio::awaitable<Result<std::string>> locate_program(std::string name)
{
    // Built outside the co_await, for the same g++ 12 fault with temporaries in awaited calls.
    std::vector<std::string> args(1, std::move(name));
    co_return co_await run_command("which", std::move(args));
}

void console_line(std::string_view line) { write_line(stdout, line); }

void console_error_line(std::string_view line) { write_line(stderr, line); }

} // namespace ostrilo::shell_utils
