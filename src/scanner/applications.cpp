/*
 * Lists application bundles from two folders, reading each one directly with opendir and readdir.
 * append_bundles adds to one shared vector, so list_applications gives the names from the given
 * folder first and the home folder's names after them. scan_applications is a coroutine that only
 * returns the result of the same call.
 */
#include "scanner/applications.hpp"

#include "core/text.hpp"
#include "scanner/home.hpp"

#include <dirent.h>

#include <string_view>

namespace ostrilo::scanner {
namespace {

constexpr std::string_view bundle_suffix = ".app";

void append_bundles(const std::filesystem::path& folder, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    // readdir hands out the entries in the file system's own order; a failing read ends the folder.
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string text = text::from_utf8_lossy(name);
        std::string_view rest = text;
        if (!rest.ends_with(bundle_suffix)) continue;
        while (rest.ends_with(bundle_suffix)) rest.remove_suffix(bundle_suffix.size());
        // Every trailing ".app" has been cut, so "Tool.app.app" gives "Tool", and an entry named
        // just ".app" gives an empty name.
        names.emplace_back(rest);
    }
    ::closedir(dir);
}

} // namespace

std::vector<std::string> list_applications(const std::filesystem::path& applications_dir)
{
    std::vector<std::string> names;
    append_bundles(applications_dir, names);
    append_bundles(user_home_directory() / "Applications", names);
    return names;
}

boost::asio::awaitable<std::vector<std::string>> scan_applications(std::filesystem::path applications_dir)
{
    co_return list_applications(applications_dir);
}

} // namespace ostrilo::scanner
