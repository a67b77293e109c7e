/*
 * Finds the home directory from HOME, or else from the password entry of the real user id, read
 * with the reentrant getpwuid_r into a buffer that grows while the entry does not fit.
 */
#include "scanner/home.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace ostrilo::scanner {
namespace {

std::filesystem::path database_home()
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // Doubling from 1024 stops at 1 MiB; an entry still too large then gives an empty path.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir) return {};
        return found->pw_dir;
    }
}

} // namespace

std::filesystem::path user_home_directory()
{
    // getenv is only read here; the program never changes HOME while it runs.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    return database_home();
}

} // namespace ostrilo::scanner
