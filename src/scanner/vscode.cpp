/*
 * Lists installed editor extensions by running `code --list-extensions` and keeping each output
 * line as printed.
 */
#include "scanner/vscode.hpp"

#include "core/process.hpp"
#include "core/text.hpp"

namespace ostrilo::scanner {

boost::asio::awaitable<std::vector<std::string>> scan_vscode()
{
    auto output = process::run({.program = "code", .args = {"--list-extensions"},
                                .stdin_mode = process::Stdin::null, .output = process::Output::capture});
    // A start failure and an unsuccessful exit both give an empty list rather than an error.
    if (!output || !output->status.success()) co_return std::vector<std::string>{};
    std::string out = text::from_utf8_lossy(output->stdout_bytes);
    std::vector<std::string> extensions;
    for (std::string_view line : text::split_lines(out)) extensions.emplace_back(line);
    co_return extensions;
}

} // namespace ostrilo::scanner
