#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrilo::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Writes a file below the folder (creating parent folders) and answers its path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view content) const;

private:
    std::filesystem::path m_path;
};

// Sets (or, with nullopt, unsets) an environment variable and restores the old state at the end.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

std::string read_file(const std::filesystem::path& path);

// What a fake tool does when it runs.
struct FakeResponse {
    std::string out;          // written to standard output
    std::string err;          // written to standard error
    int exit_code = 0;
    double sleep_seconds = 0; // waits before exiting (after writing)
};

// One recorded run of a fake tool: its name and its arguments.
struct FakeCall {
    std::string tool;
    std::vector<std::string> args;
};

enum class PathMode {
    prepend,     // the fakes first, then the PATH the test had
    only_fakes,  // the fakes alone (plus `sh`, linked in): every other tool is missing
};

// Writes small executables into a temporary folder put on PATH. Each appends its arguments to a
// shared log, then prints, fails or sleeps as the test asked. PATH is restored at the end.
class FakeTools {
public:
    explicit FakeTools(PathMode mode = PathMode::prepend);
    ~FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // A tool that answers `fallback`, or the response whose key equals its arguments joined by
    // single spaces ("list --formula").
    void add(const std::string& tool, FakeResponse fallback = {}, std::map<std::string, FakeResponse> by_args = {});
    // A tool whose body is the given POSIX sh text; the call is logged before it runs.
    void add_script(const std::string& tool, const std::string& body);
    // Links a real program of the machine into the fakes folder (for PathMode::only_fakes).
    void link_real(const std::string& tool);
    void remove(const std::string& tool);

    // Every recorded run, in order.
    std::vector<FakeCall> calls() const;
    // The runs of one tool.
    std::vector<FakeCall> calls(const std::string& tool) const;

    const std::filesystem::path& bin() const { return m_bin; }
    const std::filesystem::path& root() const { return m_root.path(); }

private:
    void write_tool(const std::string& tool, const std::string& body);

    TempDir m_root;
    std::filesystem::path m_bin;
    std::filesystem::path m_log;
    std::optional<ScopedEnv> m_path;
    int m_counter = 0;
};

// Quotes a text for POSIX sh.
std::string sh_quote(std::string_view text);

} // namespace ostrilo::testing
