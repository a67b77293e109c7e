/*
 * Maps permission identifiers onto a fixed table of shell commands, and resolves a list of
 * capabilities into the set of commands each window label may call. `ResolvedAcl::resolve` expands
 * each identifier with `expand` and files its grants and denials under every window of its
 * capability. It then strips every denied command from the grants, and `allows` and `allowed`
 * answer lookups by window. Commands are compared as `key_of` strings. Identifiers use the dashed
 * form of a command's name, which `allow_permission` builds back from a command.
 */
#include "shell/permissions.hpp"

#include <algorithm>

namespace ostrilo::shell {
namespace {

// These fill each command's `in_default` flag. They mark membership of the default set that
// `core:default` or `core:FAMILY:default` grants, and grant nothing by themselves. A not_granted
// command still reaches a window through its own allow identifier.
constexpr bool granted = true;
constexpr bool not_granted = false;

// Every lookup scans this table in order. `expand` and `find_shell_command` know only the commands
// listed here, and a family exists only if at least one entry names it.
constexpr ShellCommand commands[] = {
    // The application's facts and its listeners.
    {"app", "version", granted},
    {"app", "name", granted},
    {"app", "shell_version", granted},
    {"app", "identifier", granted},
    {"app", "bundle_type", granted},
    {"app", "supports_multiple_windows", granted},
    {"app", "register_listener", granted},
    {"app", "remove_listener", granted},
    {"app", "app_show", not_granted},
    {"app", "app_hide", not_granted},
    {"app", "default_window_icon", not_granted},
    {"app", "set_app_theme", not_granted},
    {"app", "set_dock_visibility", not_granted},
    {"app", "fetch_data_store_identifiers", not_granted},
    {"app", "remove_data_store", not_granted},

    // Events between the page and the native side.
    {"event", "listen", granted},
    {"event", "unlisten", granted},
    {"event", "emit", granted},
    {"event", "emit_to", granted},

    // Images.
    {"image", "new", granted},
    {"image", "from_bytes", granted},
    {"image", "from_path", granted},
    {"image", "rgba", granted},
    {"image", "size", granted},

    // Menus.
    {"menu", "new", granted},
    {"menu", "append", granted},
    {"menu", "prepend", granted},
    {"menu", "insert", granted},
    {"menu", "remove", granted},
    {"menu", "remove_at", granted},
    {"menu", "items", granted},
    {"menu", "get", granted},
    {"menu", "popup", granted},
    {"menu", "create_default", granted},
    {"menu", "set_as_app_menu", granted},
    {"menu", "set_as_window_menu", granted},
    {"menu", "set_as_windows_menu_for_nsapp", granted},
    {"menu", "set_as_help_menu_for_nsapp", granted},
    {"menu", "text", granted},
    {"menu", "set_text", granted},
    {"menu", "is_enabled", granted},
    {"menu", "set_enabled", granted},
    {"menu", "set_accelerator", granted},
    {"menu", "is_checked", granted},
    {"menu", "set_checked", granted},
    {"menu", "set_icon", granted},

    // Known directories and path manipulation.
    {"path", "resolve_directory", granted},
    {"path", "resolve", granted},
    {"path", "normalize", granted},
    {"path", "join", granted},
    {"path", "dirname", granted},
    {"path", "extname", granted},
    {"path", "basename", granted},
    {"path", "is_absolute", granted},

    // Resource handles.
    {"resources", "close", granted},

    // Tray icons.
    {"tray", "new", granted},
    {"tray", "get_by_id", granted},
    {"tray", "remove_by_id", granted},
    {"tray", "set_icon", granted},
    {"tray", "set_menu", granted},
    {"tray", "set_tooltip", granted},
    {"tray", "set_title", granted},
    {"tray", "set_visible", granted},
    {"tray", "set_temp_dir_path", granted},
    {"tray", "set_icon_as_template", granted},
    {"tray", "set_show_menu_on_left_click", granted},
    {"tray", "set_menu_on_left_click", granted},

    // Web views.
    {"webview", "get_all_webviews", granted},
    {"webview", "webview_position", granted},
    {"webview", "webview_size", granted},
    {"webview", "internal_toggle_devtools", granted},
    {"webview", "create_webview", not_granted},
    {"webview", "create_webview_window", not_granted},
    {"webview", "webview_close", not_granted},
    {"webview", "webview_show", not_granted},
    {"webview", "webview_hide", not_granted},
    {"webview", "set_webview_size", not_granted},
    {"webview", "set_webview_position", not_granted},
    {"webview", "set_webview_focus", not_granted},
    {"webview", "set_webview_zoom", not_granted},
    {"webview", "set_webview_background_color", not_granted},
    {"webview", "clear_all_browsing_data", not_granted},
    {"webview", "print", not_granted},
    {"webview", "reparent", not_granted},

    // Windows: the queries and toggling maximize are granted, every setter is not.
    {"window", "get_all_windows", granted},
    {"window", "scale_factor", granted},
    {"window", "inner_position", granted},
    {"window", "outer_position", granted},
    {"window", "inner_size", granted},
    {"window", "outer_size", granted},
    {"window", "is_fullscreen", granted},
    {"window", "is_minimized", granted},
    {"window", "is_maximized", granted},
    {"window", "is_focused", granted},
    {"window", "is_decorated", granted},
    {"window", "is_resizable", granted},
    {"window", "is_maximizable", granted},
    {"window", "is_minimizable", granted},
    {"window", "is_closable", granted},
    {"window", "is_visible", granted},
    {"window", "is_enabled", granted},
    {"window", "is_always_on_top", granted},
    {"window", "is_visible_on_all_workspaces", granted},
    {"window", "title", granted},
    {"window", "theme", granted},
    {"window", "current_monitor", granted},
    {"window", "primary_monitor", granted},
    {"window", "monitor_from_point", granted},
    {"window", "available_monitors", granted},
    {"window", "cursor_position", granted},
    {"window", "internal_toggle_maximize", granted},
    {"window", "toggle_maximize", granted},
    {"window", "create", not_granted},
    {"window", "center", not_granted},
    {"window", "request_user_attention", not_granted},
    {"window", "set_title", not_granted},
    {"window", "set_resizable", not_granted},
    {"window", "set_maximizable", not_granted},
    {"window", "set_minimizable", not_granted},
    {"window", "set_closable", not_granted},
    {"window", "set_enabled", not_granted},
    {"window", "maximize", not_granted},
    {"window", "unmaximize", not_granted},
    {"window", "minimize", not_granted},
    {"window", "unminimize", not_granted},
    {"window", "show", not_granted},
    {"window", "hide", not_granted},
    {"window", "close", not_granted},
    {"window", "destroy", not_granted},
    {"window", "set_decorations", not_granted},
    {"window", "set_shadow", not_granted},
    {"window", "set_effects", not_granted},
    {"window", "set_always_on_top", not_granted},
    {"window", "set_always_on_bottom", not_granted},
    {"window", "set_visible_on_all_workspaces", not_granted},
    {"window", "set_content_protected", not_granted},
    {"window", "set_size", not_granted},
    {"window", "set_min_size", not_granted},
    {"window", "set_max_size", not_granted},
    {"window", "set_size_constraints", not_granted},
    {"window", "set_position", not_granted},
    {"window", "set_fullscreen", not_granted},
    {"window", "set_focus", not_granted},
    {"window", "set_skip_taskbar", not_granted},
    {"window", "set_cursor_grab", not_granted},
    {"window", "set_cursor_visible", not_granted},
    {"window", "set_cursor_icon", not_granted},
    {"window", "set_cursor_position", not_granted},
    {"window", "set_ignore_cursor_events", not_granted},
    {"window", "start_dragging", not_granted},
    {"window", "start_resize_dragging", not_granted},
    {"window", "set_progress_bar", not_granted},
    {"window", "set_badge_count", not_granted},
    {"window", "set_icon", not_granted},
    {"window", "set_title_bar_style", not_granted},
    {"window", "set_theme", not_granted},
    {"window", "set_background_color", not_granted},
};

// This string stands for a command in the per-window sets; for example, window/set_title becomes
// "window|set_title". Grants and denials build it the same way, so the erase in `resolve` matches.
std::string key_of(const ShellCommand& command)
{
    std::string key(command.family);
    key.append("|").append(command.name);
    return key;
}

// Identifiers spell names with dashes, so "get_all_windows" is matched as "get-all-windows".
std::string dashed(std::string_view name)
{
    std::string out(name);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// The commands one permission identifier names; `allow` tells a grant from a denial. False when
// the identifier is unknown.
bool expand(std::string_view permission, std::vector<const ShellCommand*>& named, bool& allow)
{
    allow = true;
    // This is the only identifier without a family: it takes the default-flagged commands of every
    // family at once.
    if (permission == "core:default") {
        for (const ShellCommand& command : commands)
            if (command.in_default) named.push_back(&command);
        return true;
    }
    if (!permission.starts_with("core:")) return false;
    // "core:window:allow-set-title" leaves "window:allow-set-title" here and splits at its first
    // colon into family "window" and item "allow-set-title". An identifier with no second colon is
    // unknown.
    std::string_view rest = permission.substr(5);
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view family = rest.substr(0, colon);
    std::string_view item = rest.substr(colon + 1);
    // Every entry of the family is tested against the item, so an allow or deny item names one
    // command, and "default" names the family's default-flagged ones.
    bool known_family = false;
    for (const ShellCommand& command : commands) {
        if (command.family != family) continue;
        known_family = true;
        if (item == "default") {
            if (command.in_default) named.push_back(&command);
        } else if (item == "allow-" + dashed(command.name)) {
            named.push_back(&command);
        } else if (item == "deny-" + dashed(command.name)) {
            // The flag covers the whole identifier, so all the commands it names are denied.
            allow = false;
            named.push_back(&command);
        }
    }
    // The identifier is unknown when its family is unknown, or when the family is known but its
    // item matches nothing, such as a misspelt name or a default with no flagged commands.
    return known_family && !named.empty();
}

} // namespace

// Returns a span over the static table, valid for the whole program.
std::span<const ShellCommand> stock_commands() { return commands; }

// Scans linearly by exact, underscored name, and returns nullptr when the pair is not in the
// table.
const ShellCommand* find_shell_command(std::string_view family, std::string_view name)
{
    for (const ShellCommand& command : commands)
        if (command.family == family && command.name == name) return &command;
    return nullptr;
}

// Builds the grant identifier that `expand` accepts for this command; for example,
// window/set_title gives "core:window:allow-set-title".
std::string allow_permission(const ShellCommand& command)
{
    std::string id = "core:";
    id.append(command.family).append(":allow-").append(dashed(command.name));
    return id;
}

ResolvedAcl ResolvedAcl::resolve(std::span<const Capability> capabilities)
{
    // Denials are gathered apart and applied only after every capability is read, so the order of
    // capabilities and permissions never changes the outcome.
    ResolvedAcl acl;
    // A denial anywhere wins over every grant of the same command to the same window.
    std::map<std::string, std::set<std::string>, std::less<>> denied;
    for (const Capability& capability : capabilities) {
        for (const std::string& permission : capability.permissions) {
            std::vector<const ShellCommand*> named;
            bool allow = true;
            // An unknown identifier is kept in `m_unknown` for the caller and grants or denies
            // nothing.
            if (!expand(permission, named, allow)) {
                acl.m_unknown.push_back(permission);
                continue;
            }
            // Each named command goes to each window label the capability lists, so a capability
            // with no windows changes nothing. The sets drop duplicates, so a command granted
            // twice is stored once.
            for (const std::string& window : capability.windows)
                for (const ShellCommand* command : named) (allow ? acl.m_allowed : denied)[window].insert(key_of(*command));
        }
    }
    // For example, core:default and core:window:deny-toggle-maximize, both given to "main", leave
    // main without "window|toggle_maximize", whichever comes first.
    for (const auto& [window, keys] : denied)
        for (const std::string& key : keys) acl.m_allowed[window].erase(key);
    return acl;
}

// Returns false both for a window label with no grants and for a command not granted to it.
bool ResolvedAcl::allows(std::string_view window, const ShellCommand& command) const
{
    auto it = m_allowed.find(window);
    return it != m_allowed.end() && it->second.contains(key_of(command));
}

const std::set<std::string>& ResolvedAcl::allowed(std::string_view window) const
{
    // The empty set is static, so the returned reference stays valid when the window has no
    // grants.
    static const std::set<std::string> none;
    auto it = m_allowed.find(window);
    return it == m_allowed.end() ? none : it->second;
}

} // namespace ostrilo::shell
