#pragma once

#include "core/error.hpp"
#include "restore/runners.hpp"
#include "scanner/snapshot.hpp"

#include <boost/asio/awaitable.hpp>

namespace ostrilo::restore {

// Makes sure Node.js is present (installing the Homebrew formula "node" when it is missing) and
// installs globally every npm package of the snapshot that npm does not list yet. A package that
// fails is reported on standard error and to `passed_over`, and passed over; a missing Node.js that cannot be installed
// fails the step. Blocks its worker while each tool runs; `snapshot` must outlive the awaiting.
boost::asio::awaitable<Result<void>> restore_node(const scanner::Snapshot& snapshot, PassedOverSink passed_over = {});

} // namespace ostrilo::restore
