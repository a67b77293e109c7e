#pragma once

#include "scanner/snapshot.hpp"

#include <boost/asio/awaitable.hpp>

namespace ostrilo::scanner {

// `python3 --version`, `python3 -m pip --version` and the lines of
// `python3 -m pip list --format=freeze`; all three always run, and each that gives nothing
// leaves a null or an empty list. Never fails. Finishes without suspending; blocks the calling
// task's worker thread while the tools run.
boost::asio::awaitable<PythonInfo> scan_python();

} // namespace ostrilo::scanner
