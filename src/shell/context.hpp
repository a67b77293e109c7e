#pragma once

#include "shell/assets.hpp"
#include "shell/permissions.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Everything the shell needs to know about the application, handed to it once at start-up and
// only read from then on.
namespace ostrilo::shell {

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

enum class Theme { light, dark };

// One window. The defaults are the shell's own.
struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string url = "index.html";  // below the embedded files (or the development server)
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalSize> max_inner_size;
    std::optional<LogicalPosition> position;  // none: the window system places it
    bool center = false;
    bool create = true;  // created by the shell once the event loop runs
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool shadow = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    std::optional<Theme> theme;  // none: follows the system
    bool drag_drop_enabled = true;
    bool allow_link_preview = true;
};

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
};

struct FrontendConfig {
    std::string dist_dir;  // where the build output was, relative to the configuration
    std::string dev_url;   // the development server; loaded only when `use_dev_server`
    bool use_dev_server = false;
};

struct SecurityConfig {
    std::optional<std::string> csp;  // none: the page gets no content security policy
};

struct BundleConfig {
    std::vector<std::string> icons;
    std::string minimum_system_version = "10.13";
};

// Straight (not premultiplied) RGBA pixels, row by row.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    Identity identity;
    std::vector<WindowConfig> windows;
    FrontendConfig frontend;
    SecurityConfig security;
    BundleConfig bundle;
    std::optional<RgbaImage> default_window_icon;
    PackageInfo package;
    Assets assets;
    // Digests of the page's script bundle in content-security-policy form ("'sha256-…'"); they
    // would be added to a policy, and with none configured they have no effect.
    std::vector<std::string> script_hashes;
    std::vector<Capability> capabilities;
    ResolvedAcl acl;
};

} // namespace ostrilo::shell
