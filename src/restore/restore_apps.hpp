#pragma once

#include "core/error.hpp"
#include "core/events.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrilo::restore {

// What the applications step did: the applications it installed and those it found present.
struct AppRestoreCounts {
    std::uint64_t installed = 0;
    std::uint64_t already_installed = 0;

    friend bool operator==(const AppRestoreCounts&, const AppRestoreCounts&) = default;
};

// The key under which an application name is compared: trimmed of Unicode white space, ASCII
// capitals lowered, every U+0020 removed (tabs and other white space inside stay). The input
// must be valid UTF-8.
std::string normalize_app_name(std::string_view name);

// The Homebrew cask an application name maps to: trimmed, ASCII lowered, letters and digits
// kept, each run of the separators " &()+./_" after some output turned into one '-', everything
// else (the dash itself and all non-ASCII characters included) dropped, and dashes cut from both
// ends. Empty when nothing can be derived. The answer holds only [a-z0-9-] and never begins with
// '-', so it is always safe as a tool argument.
std::string cask_name_from_app(std::string_view name);

// Whether "<applications_dir>/<name>.app" exists (any kind of entry, links followed), or else
// "$HOME/Applications/<name>.app" with HOME exactly as set, when it is set and valid UTF-8. A
// failing look-up counts as absent. Blocking; safe on any thread.
bool app_bundle_exists(std::string_view name, const std::filesystem::path& applications_dir = "/Applications");

// How one application of the step went, as its progress event says it.
enum class AppStatus { already_installed, installing, installed, failed };

// The text of an application's event: "✓ {} already installed", "Installing {}...",
// "✓ {} installed", "✗ {} failed".
std::string app_progress_message(AppStatus status, std::string_view name);

// Sends the "apps" progress event of one application (done false, with its position and the
// step's total). A failed send is ignored.
void emit_app_progress(const EventSink& sink, std::uint64_t position, std::uint64_t total, std::string_view name,
                       AppStatus status);

// Installs, as Homebrew casks, the applications of the list that this Mac lacks, sending an event
// per distinct non-blank entry. Requires `which brew` to succeed before anything else. Fails
// (ending the restore) when Homebrew is missing, when an application cannot be mapped to a cask,
// when its install or its one reinstall fails, or when its bundle is still missing afterwards.
// Prints nothing. Suspends while `which` and `brew` run; the scan of installed applications and
// the bundle tests block the worker briefly.
boost::asio::awaitable<Result<AppRestoreCounts>> restore_apps(EventSink sink, std::vector<std::string> applications,
                                                               std::filesystem::path applications_dir = "/Applications");

} // namespace ostrilo::restore
