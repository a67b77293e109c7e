#pragma once

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/settings.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace ostrilo::restore {

// What a restore needs from its caller besides the device: the build's settings (backend,
// Homebrew installer, applications folder) and where its progress events go.
struct RestoreContext {
    Settings settings;
    EventSink emit;
};

// "A restore is already running.": the answer to a restore started while another one runs.
inline constexpr const char* restore_running_message = "A restore is already running.";

// Downloads the device's newest snapshot that can be fetched and replays it on this machine:
// Homebrew, Git configuration, applications, VS Code, Node.js, Python, always in that order.
// Sends a "restore://progress" event when the download and each step start and end, one or two
// per application, one for each formula, cask, extension or package that a step passed over
// (between that step's start and end events), and a final "done" event that says how many were
// passed over, if any. Ends at the first failure with its error, after the
// last event already sent; what the earlier steps did stays done.
//
// Only one restore runs in the process at a time: two would install into the same machine, the
// same `.gitconfig` and the same Python environment at once. A call made while another runs fails
// at once with `restore_running_message` and sends no event; the claim is released whenever the
// running restore ends, also when its task is dropped.
//
// Suspends during the download and the applications step's tools; the other steps hold their
// worker while their tools run.
boost::asio::awaitable<Result<void>> restore_device_snapshot(RestoreContext context, std::string device_id,
                                                             std::string access_token);

} // namespace ostrilo::restore
