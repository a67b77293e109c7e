#pragma once

#include <filesystem>
#include <string>

namespace ostrilo {

// Every setting a command needs, made once at start-up from the build's values so that tests
// and the core driver can hand in their own.
struct Settings {
    std::string backend_url;        // base URL of the backend, without a final "/"
    std::string api_key;            // the project's publishable API key
    std::string installer_url;      // address of the Homebrew install script
    std::string installer_digest;   // its SHA-256, lower-case hex
    std::filesystem::path applications_dir = "/Applications";
    std::filesystem::path bash = "/bin/bash";
};

// The values compiled into this build.
Settings build_settings();

} // namespace ostrilo
