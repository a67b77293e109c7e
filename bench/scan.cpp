// A full `scan_snapshot` against instant fake tools, compared with a plain `sh` script that starts
// the same 17 tools with the same arguments one after another. Both run in the same process, in
// alternating rounds, so machine noise falls on both; the medians are compared.
//
// Last line: "scan: <ours/script> (target <= 1.0)".

#include "commands/snapshot.hpp"
#include "core/process.hpp"
#include "core/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Creates missing parent folders first. `executable` grants rwx to the owner and r-x to the group,
// and nothing to others.
void write_file(const fs::path& path, const std::string& content, bool executable = false)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A fake that prints a fixed answer for each argument list and exits; nothing is logged.
void fake(const fs::path& bin, const std::string& tool, const std::vector<std::pair<std::string, std::string>>& answers)
{
    // The fake matches `$*` (all arguments joined by single spaces) against each quoted argument
    // list. A matching list prints its answer with `printf '%s'`, so `%` and backslashes come out
    // as written. An unmatched list prints nothing and still exits 0. Argument lists and answers
    // sit inside single quotes, so they must contain none.
    std::string body = "#!/bin/sh\ncase \"$*\" in\n";
    for (const auto& [args, out] : answers) body += "'" + args + "') printf '%s' '" + out + "' ;;\n";
    body += "esac\n";
    write_file(bin / tool, body, true);
}

// The 17 tool runs of one scan, in the scan's order.
const char* const script_lines[] = {
    "hostname",
    "scutil --get ComputerName",
    "sw_vers -productVersion",
    "sysctl -n machdep.cpu.brand_string",
    "sysctl -n hw.memsize",
    "df -k /",
    "brew --version",
    "brew list --formula",
    "brew list --cask",
    "git --version",
    "code --list-extensions",
    "node -v",
    "npm -v",
    "npm list -g --depth=0 --json",
    "python3 --version",
    "python3 -m pip --version",
    "python3 -m pip list --format=freeze",
};

// Sorts its own copy and returns the upper middle sample: with 40 rounds, index 20.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Optional round count, 40 by default.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
    std::string pattern = (fs::temp_directory_path() / "ostrilo-bench-scan-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path root = pattern;
    fs::path bin = root / "bin";

    const std::string nl = "\n";
    fake(bin, "hostname", {{"", "studio.local" + nl}});
    fake(bin, "scutil", {{"--get ComputerName", "Mac Studio" + nl}});
    fake(bin, "sw_vers", {{"-productVersion", "14.5" + nl}});
    // One fake serves both `sysctl` queries of the scan; the memory answer is 64 GiB in bytes.
    fake(bin, "sysctl", {{"-n machdep.cpu.brand_string", "Apple M2 Max" + nl}, {"-n hw.memsize", "68719476736" + nl}});
    // `df -k /` answers with a header line and one data line.
    fake(bin, "df", {{"-k /", "Filesystem 1024-blocks Used Available Capacity Mounted on" + nl +
                                   "/dev/disk3s1s1 971350180 10000 500000 3% /" + nl}});
    fake(bin, "brew", {{"--version", "Homebrew 4.3.0" + nl},
                       {"list --formula", "git" + nl + "jq" + nl + "node" + nl + "python@3.12" + nl},
                       {"list --cask", "firefox" + nl + "visual-studio-code" + nl}});
    fake(bin, "git", {{"--version", "git version 2.45.1" + nl}});
    fake(bin, "code", {{"--list-extensions", "ms-python.python" + nl + "esbenp.prettier-vscode" + nl}});
    fake(bin, "node", {{"-v", "v20.11.0" + nl}});
    // The `npm list` answer is a single JSON text with no trailing newline.
    fake(bin, "npm", {{"-v", "10.2.4" + nl},
                      {"list -g --depth=0 --json", R"({"dependencies":{"typescript":{"version":"5.4.5"},"npm":{"version":"10.2.4"}}})"}});
    fake(bin, "python3", {{"--version", "Python 3.12.3" + nl},
                          {"-m pip --version", "pip 24.0 from /usr/lib/python3/dist-packages/pip (python 3.12)" + nl},
                          {"-m pip list --format=freeze", "requests==2.31.0" + nl + "six==1.16.0" + nl}});

    // The script runs the same 17 command lines in order, found through PATH and so hitting the
    // fakes.
    std::string script = "#!/bin/sh\n";
    for (const char* line : script_lines) script += std::string(line) + "\n";
    write_file(root / "scan.sh", script, true);

    // `home` holds a `.gitconfig` and a per-user `Applications` folder. The separate
    // `root/Applications` becomes the settings' applications folder below.
    fs::path home = root / "home";
    write_file(home / ".gitconfig", "[user]\n\tname = Ana\n");
    fs::create_directories(home / "Applications" / "Notes.app");
    fs::path applications = root / "Applications";
    fs::create_directories(applications / "Safari.app");
    fs::create_directories(applications / "Xcode.app");

    // Puts the fakes first so they shadow any real tools, and keeps the old PATH after them so
    // `sh` is still found.
    std::string path = bin.string();
    if (const char* old = std::getenv("PATH"); old && *old) path += std::string(":") + old;
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);

    ostrilo::Settings settings = ostrilo::build_settings();
    settings.applications_dir = applications;
    // Each scan runs on its own `io_context` with an empty `emit`. A failure prints the error and
    // returns false.
    auto scan_once = [&]() -> bool {
        boost::asio::io_context context;
        auto answer = boost::asio::co_spawn(context,
                                            ostrilo::commands::scan_snapshot({.settings = settings, .emit = {}}),
                                            boost::asio::use_future);
        context.run();
        auto result = answer.get();
        if (!result) std::cerr << "scan failed: " << result.error().message() << "\n";
        return result.has_value();
    };
    auto script_once = [&]() -> bool {
        auto output = ostrilo::process::run({.program = "sh", .args = {(root / "scan.sh").string()}});
        return output && output->status.success();
    };

    // One untimed round of each warms the file cache and the dynamic loader.
    if (!scan_once() || !script_once()) {
        fs::remove_all(root);
        return 1;
    }
    // The script's own `sh` start is part of running a script; it is timed alone for reference.
    auto empty_script_once = [] { (void)ostrilo::process::run({.program = "sh", .args = {"-c", ":"}}); };
    std::vector<double> ours, baseline, shell_start;
    auto elapsed = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    // The three runs are timed back to back in a fixed order. `t1` ends the scan's time and starts
    // the script's, and `t2` does the same for the empty `sh` start.
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        scan_once();
        auto t1 = Clock::now();
        script_once();
        auto t2 = Clock::now();
        empty_script_once();
        auto t3 = Clock::now();
        ours.push_back(elapsed(t0, t1));
        baseline.push_back(elapsed(t1, t2));
        shell_start.push_back(elapsed(t2, t3));
    }
    // The temporary tree is removed before printing, since all timing is done.
    fs::remove_all(root);

    // Below 1.0 the scan beats the script. For example, 12 ms against 15 ms gives 0.800.
    double ours_ms = median(ours), script_ms = median(baseline);
    std::printf("scan_snapshot: median %.2f ms over %d rounds\n", ours_ms, rounds);
    std::printf("sh script:     median %.2f ms over %d rounds (of which sh start %.2f ms)\n", script_ms, rounds,
                median(shell_start));
    std::printf("scan: %.3f (target <= 1.0)\n", ours_ms / script_ms);
    return 0;
}
