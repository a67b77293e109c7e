#pragma once

#include <filesystem>

namespace ostrilo::scanner {

// The user's home directory as the application scan and the Python step look for it: `HOME` when
// it is set and not empty, else the user database's home directory of the user the process runs
// as. An empty path when neither gives one, so that joining a name to it gives a path relative to
// the working directory. Never fails; safe on any thread.
std::filesystem::path user_home_directory();

} // namespace ostrilo::scanner
