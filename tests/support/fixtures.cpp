/*
 * Gives tests state that undoes itself: a temporary folder removed on destruction, an environment
 * variable restored on destruction, and fake command-line tools built on both. FakeTools owns a
 * TempDir holding a bin folder of generated sh scripts, a calls log and numbered response files,
 * plus a ScopedEnv pointing PATH at the bin folder until the FakeTools is destroyed. Each script
 * appends a line to the log before its work, and calls() parses that log back into tool names and
 * arguments.
 */
#include "support/fixtures.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ostrilo::testing {

TempDir::TempDir()
{
    // mkdtemp fills the six X's in place in the string's buffer; canonical then resolves symlinks
    // in the result.
    std::string pattern = (fs::temp_directory_path() / "ostrilo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = fs::canonical(pattern);
}

TempDir::~TempDir()
{
    // Errors are only collected, never thrown, since a throw from a destructor would terminate.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinks are skipped so no folder outside the temporary one gets its permissions
        // changed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(m_path, ignored);
}

fs::path TempDir::write(const fs::path& relative, std::string_view content) const
{
    fs::path target = m_path / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return target;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name))
{
    // A variable that was unset leaves m_old empty, so the destructor unsets it again rather than
    // setting it empty.
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    if (value) ::setenv(m_name.c_str(), value->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (m_old) ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else ::unsetenv(m_name.c_str());
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string sh_quote(std::string_view text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Each quote closes the quoted text, adds an escaped quote and reopens: it's becomes
        // 'it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += "'";
    return quoted;
}

FakeTools::FakeTools(PathMode mode)
{
    m_bin = m_root.path() / "bin";
    m_log = m_root.path() / "calls.log";
    fs::create_directories(m_bin);
    fs::create_directories(m_root.path() / "responses");
    // Created empty, so calls() finds no runs before any fake has run.
    std::ofstream(m_log).flush();
    std::string path = m_bin.string();
    if (mode == PathMode::prepend) {
        // An empty or missing PATH adds nothing, avoiding a trailing colon, which sh reads as the
        // current folder.
        if (const char* old = std::getenv("PATH"); old && *old) path += std::string(":") + old;
    }
    // Destroyed before m_root, so PATH is restored before the folder is removed.
    m_path.emplace("PATH", path);
    if (mode == PathMode::only_fakes) link_real("sh");
}

FakeTools::~FakeTools() = default;

void FakeTools::write_tool(const std::string& tool, const std::string& body)
{
    // Arguments are logged one call a line, separated by the unit separator.
    std::string script = "#!/bin/sh\n{ printf '%s' " + sh_quote(tool) +
                         "; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\n'; } >> " +
                         sh_quote(m_log.string()) + "\n" + body + "\n";
    fs::path file = m_bin / tool;
    // Removing first replaces a symlink left by link_real with a file, instead of writing through
    // it into the real program.
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << script;
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void FakeTools::add(const std::string& tool, FakeResponse fallback, std::map<std::string, FakeResponse> by_args)
{
    // Each response lives in its own .out and .err files, read with cat at run time so their bytes
    // never need quoting; m_counter keeps names unique across tools and repeated add calls.
    auto respond = [&](const FakeResponse& r) {
        fs::path base = m_root.path() / "responses" / (tool + "." + std::to_string(m_counter++));
        std::ofstream(base.string() + ".out", std::ios::binary) << r.out;
        std::ofstream(base.string() + ".err", std::ios::binary) << r.err;
        std::string body = "/bin/cat " + sh_quote(base.string() + ".out") + "; /bin/cat " + sh_quote(base.string() + ".err") + " >&2";
        if (r.sleep_seconds > 0) body += "; /bin/sleep " + std::to_string(r.sleep_seconds);
        body += "; exit " + std::to_string(r.exit_code);
        return body;
    };
    std::string body;
    if (!by_args.empty()) {
        // "$*" joins arguments with spaces under the default IFS; a matching arm exits, and no
        // match falls through to the fallback after esac.
        body += "case \"$*\" in\n";
        for (const auto& [args, response] : by_args) body += sh_quote(args) + ") " + respond(response) + " ;;\n";
        body += "esac\n";
    }
    body += respond(fallback);
    write_tool(tool, body);
}

void FakeTools::add_script(const std::string& tool, const std::string& body) { write_tool(tool, body); }

void FakeTools::link_real(const std::string& tool)
{
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        fs::path real = fs::path(dir) / tool;
        if (fs::exists(real)) {
            fs::remove(m_bin / tool);
            fs::create_symlink(real, m_bin / tool);
            return;
        }
    }
    throw std::runtime_error("no such program on this machine: " + tool);
}

void FakeTools::remove(const std::string& tool) { fs::remove(m_bin / tool); }

std::vector<FakeCall> FakeTools::calls() const
{
    std::vector<FakeCall> result;
    std::istringstream log(read_file(m_log));
    std::string line;
    while (std::getline(log, line)) {
        FakeCall call;
        // A line is the tool name, then one unit separator before each argument:
        // sysctl␟-n␟hw.memsize gives tool sysctl with args -n and hw.memsize; no separator means
        // no args.
        std::size_t pos = line.find('\x1f');
        call.tool = line.substr(0, pos);
        while (pos != std::string::npos) {
            std::size_t next = line.find('\x1f', pos + 1);
            call.args.push_back(line.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
            pos = next;
        }
        result.push_back(std::move(call));
    }
    return result;
}

std::vector<FakeCall> FakeTools::calls(const std::string& tool) const
{
    std::vector<FakeCall> result;
    for (auto& call : calls())
        if (call.tool == tool) result.push_back(std::move(call));
    return result;
}

} // namespace ostrilo::testing
