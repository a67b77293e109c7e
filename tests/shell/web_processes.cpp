#include "web_processes.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace ostrilo::testing {
namespace {

struct Entry {
    pid_t parent = 0;
    std::string name;
};

// Every process that /proc shows, with its parent and its (truncated) command name.
std::map<pid_t, Entry> process_table()
{
    std::map<pid_t, Entry> table;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = item.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(item.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses, so it ends at the last ')'.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        if (!(rest >> state >> parent)) continue;
        table[static_cast<pid_t>(std::stol(name))] = {parent, line.substr(open + 1, close - open - 1)};
    }
    return table;
}

} // namespace

std::vector<pid_t> web_processes()
{
    auto table = process_table();
    std::set<pid_t> below{::getpid()};
    // Parents may have larger numbers than their children after the numbers wrap: repeat until
    // nothing more is added.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, entry] : table)
            if (below.contains(entry.parent) && below.insert(pid).second) grew = true;
    }
    std::vector<pid_t> found;
    for (pid_t pid : below)
        if (pid != ::getpid() && table[pid].name.starts_with("WebKitWebProces")) found.push_back(pid);
    return found;
}

std::vector<pid_t> kill_web_processes()
{
    std::vector<pid_t> killed;
    for (pid_t pid : web_processes())
        if (::kill(pid, SIGKILL) == 0) killed.push_back(pid);
    return killed;
}

} // namespace ostrilo::testing
