#pragma once

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace ostrilo::scanner {

// The installed Homebrew formulae and casks, in the order Homebrew lists them.
struct BrewLists {
    std::vector<std::string> formulae;
    std::vector<std::string> casks;
};

// Without a `brew` that can be started, prints "Homebrew is not installed." and answers two empty
// lists. A `brew` that starts but cannot list its formulae or casks fails with the runner's
// message, and the casks are not asked for after a failed formula list. Finishes without
// suspending; blocks the calling task's worker thread while `brew` runs.
boost::asio::awaitable<Result<BrewLists>> scan_brew();

} // namespace ostrilo::scanner
