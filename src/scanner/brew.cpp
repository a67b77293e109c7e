#include "scanner/brew.hpp"

#include "core/process.hpp"
#include "scanner/runners.hpp"

#include <cstdio>

namespace ostrilo::scanner {

boost::asio::awaitable<Result<BrewLists>> scan_brew()
{
    // Only whether `brew` starts matters here: its version text and exit status are not used.
    auto version = process::run({.program = "brew", .args = {"--version"},
                                 .stdin_mode = process::Stdin::null, .output = process::Output::capture});
    if (!version) {
        // One whole line, flushed at once: tools of other tasks share this console.
        std::fputs("Homebrew is not installed.\n", stdout);
        std::fflush(stdout);
        co_return BrewLists{};
    }
    auto formulae = brew_output("list", "--formula");
    if (!formulae) co_return std::unexpected(std::move(formulae.error()));
    auto casks = brew_output("list", "--cask");
    if (!casks) co_return std::unexpected(std::move(casks.error()));
    co_return BrewLists{.formulae = output_lines(*formulae), .casks = output_lines(*casks)};
}

} // namespace ostrilo::scanner
