#pragma once

#include "core/error.hpp"
#include "restore/runners.hpp"
#include "scanner/snapshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace ostrilo::restore {

// "Failed to run Homebrew: {}": `brew` could not be started to install Visual Studio Code.
AppError homebrew_run_error(std::string_view system_error);

// Makes sure `code` can be started (installing the "visual-studio-code" cask when it cannot) and
// installs every extension of the snapshot with it. An extension that fails is reported on
// standard error and to `passed_over`, and passed over; only a Visual Studio Code that cannot be installed fails the
// step. Blocks its worker while each tool runs; `snapshot` must outlive the awaiting.
boost::asio::awaitable<Result<void>> restore_vscode(const scanner::Snapshot& snapshot, PassedOverSink passed_over = {});

} // namespace ostrilo::restore
