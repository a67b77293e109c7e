#pragma once

#include "core/error.hpp"
#include "scanner/snapshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

namespace ostrilo::restore {

// "Failed to write ~/.gitconfig: {}" with the system error's text, whatever the real path was.
AppError gitconfig_write_error(std::string_view system_error);

// Puts `content` in place of the file at `path` without leaving a half-written file where the
// folder allows: the text goes to a temporary file in the same folder, which is then renamed over
// the target. Where no file can be made in the folder, the target is emptied and written where it
// stands instead. An existing file keeps its permissions and owner and must be writable by this
// process; a new one gets the default permissions for new files. When `path` is a symbolic link
// the link stays and the file it leads to is replaced. Fails with the errno of the step that
// failed.
std::expected<void, int> replace_file_contents(const std::filesystem::path& path, std::string_view content);

// Writes the snapshot's Git configuration text, unchanged, to `.gitconfig` in the folder that
// `HOME` names exactly as set (it may be empty: the file is then relative to the working
// directory). Nothing is written when the snapshot has no text or a blank one. Fails with
// "HOME environment variable not found" when HOME is unset or not valid UTF-8, and with
// `gitconfig_write_error` when the write fails. Blocks its worker during the write; `snapshot`
// must outlive the awaiting.
boost::asio::awaitable<Result<void>> restore_git(const scanner::Snapshot& snapshot);

} // namespace ostrilo::restore
