#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace ostrilo::scanner {

// The Visual Studio Code extensions as `code --list-extensions` prints them, one entry per line,
// untrimmed and with empty lines kept. An empty list when `code` cannot be started or fails.
// Finishes without suspending; blocks the calling task's worker thread while `code` runs.
boost::asio::awaitable<std::vector<std::string>> scan_vscode();

} // namespace ostrilo::scanner
