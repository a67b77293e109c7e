#pragma once

#include "core/error.hpp"
#include "scanner/snapshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>

namespace ostrilo::scanner {

// A complete snapshot of this machine: machine facts, applications (of `applications_dir` and the
// home folder's "Applications"), Homebrew, Git, VS Code, Node.js, Python, Docker, in that order,
// stamped with the time after the last probe. Fails, running nothing further, when the machine
// facts fail, when Homebrew starts but cannot list its packages, or when HOME is missing. At
// most 17 tools run, one after another. Finishes without suspending: every tool is waited for
// with a blocking call on the calling task's worker thread.
boost::asio::awaitable<Result<Snapshot>> build_snapshot(std::filesystem::path applications_dir = "/Applications");

} // namespace ostrilo::scanner
