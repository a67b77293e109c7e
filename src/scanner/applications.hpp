#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrilo::scanner {

// The names of the installed applications: the entries of `applications_dir` and then of the
// "Applications" folder in the user's home directory whose names end in ".app" (case counts),
// with every trailing ".app" cut off. Entries keep the order the system hands them out in; nothing
// is sorted or merged, and the kind of an entry is not looked at. Folders that cannot be read are
// skipped. Never fails and prints nothing.
//
// Finishes without suspending: the folders are read with blocking calls on the calling task's
// worker thread. Used by the snapshot scan and by the restore's applications step.
boost::asio::awaitable<std::vector<std::string>> scan_applications(
    std::filesystem::path applications_dir = "/Applications");

// The same list, read on the calling thread.
std::vector<std::string> list_applications(const std::filesystem::path& applications_dir);

} // namespace ostrilo::scanner
