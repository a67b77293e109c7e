#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The shell's own commands and the permissions that guard them. The page names a shell command
// "plugin:<family>|<command>" ("plugin:window|title"); the program's own commands are not listed
// here and need no permission.
//
// Permission identifiers: "core:<family>:allow-<command>" (underscores written as '-'),
// "core:<family>:deny-<command>", "core:<family>:default" (the family's default set) and
// "core:default" (every family's default set).
namespace ostrilo::shell {

struct ShellCommand {
    std::string_view family;
    std::string_view name;
    bool in_default;  // part of the family's default set
};

// The stock table: every shell command, by family.
std::span<const ShellCommand> stock_commands();

const ShellCommand* find_shell_command(std::string_view family, std::string_view name);

// "core:window:allow-set-title".
std::string allow_permission(const ShellCommand& command);

// A grant of permissions to windows. `local` pages only: the application's own pages, never a
// remote site shown in a window.
struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

// The capabilities resolved against the stock table: which window may call which shell command.
class ResolvedAcl {
public:
    static ResolvedAcl resolve(std::span<const Capability> capabilities);

    bool allows(std::string_view window, const ShellCommand& command) const;
    // The commands one window may call, as "family|command".
    const std::set<std::string>& allowed(std::string_view window) const;
    // Permission identifiers that the stock table does not know (a fault of the configuration).
    const std::vector<std::string>& unknown_permissions() const { return m_unknown; }

private:
    std::map<std::string, std::set<std::string>, std::less<>> m_allowed;
    std::vector<std::string> m_unknown;
};

} // namespace ostrilo::shell
