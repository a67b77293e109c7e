#pragma once

#include "core/error.hpp"
#include "core/settings.hpp"
#include "restore/runners.hpp"
#include "scanner/snapshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrilo::restore {

// Where the Homebrew install script comes from and what runs it. The script runs only when the
// SHA-256 of the downloaded bytes equals `digest`.
struct HomebrewInstaller {
    std::string url;
    std::string digest;                       // 64 hexadecimal digits
    std::filesystem::path bash = "/bin/bash";
};

HomebrewInstaller homebrew_installer(const Settings& settings);

// "Failed to start Homebrew installer: {}": the installer's shell could not be started.
AppError homebrew_installer_error(std::string_view system_error);

// The SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Makes sure Homebrew is present (installing it from the verified script when it is missing),
// refreshes it, and installs every formula and cask of the snapshot that is not installed yet.
// A formula or cask that fails is reported on standard error and to `passed_over`, and passed
// over; only a Homebrew that cannot be installed fails the step. Blocks its worker thread while each tool runs and
// finishes without suspending; `snapshot` must outlive the awaiting.
boost::asio::awaitable<Result<void>> restore_brew(const scanner::Snapshot& snapshot, HomebrewInstaller installer,
                                                  PassedOverSink passed_over = {});

} // namespace ostrilo::restore
