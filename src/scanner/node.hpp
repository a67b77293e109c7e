#pragma once

#include "scanner/snapshot.hpp"

#include <boost/asio/awaitable.hpp>

namespace ostrilo::scanner {

// The trimmed answers of `node -v` and `npm -v` (null when a tool fails) and, only when both are
// known, the names of npm's global packages in ascending byte order. Never fails; every failure
// leaves a null or an empty list. Finishes without suspending; blocks the calling task's worker
// thread while the tools run.
boost::asio::awaitable<NodeInfo> scan_node();

} // namespace ostrilo::scanner
