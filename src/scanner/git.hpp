#pragma once

#include "core/error.hpp"
#include "scanner/snapshot.hpp"

#include <boost/asio/awaitable.hpp>

namespace ostrilo::scanner {

// The `git --version` line (null when git cannot be started or fails) and the text of
// "$HOME/.gitconfig" (null when it cannot be read, is not UTF-8 or holds only white space). Fails
// with "HOME environment variable not found" when HOME is unset or not UTF-8; an empty HOME means
// the working directory. Finishes without suspending; blocks the calling task's worker thread.
boost::asio::awaitable<Result<GitInfo>> scan_git();

} // namespace ostrilo::scanner
