#pragma once

#include <string>
#include <string_view>
#include <vector>

// The process-wide logger of the platform facilities (the shell, the web view, the HTTP client).
// The program's own console lines never go through it. It writes to standard error:
//   [2025-01-31T09:15:02.118Z warning Gtk] message
//
// KAVENOR_LOG filters the records: a comma-separated list of directives, each a level
// ("trace", "debug", "info", "warn", "error", "off") that sets the default, or "module=level" for
// one module and the modules below it ("WebKit=debug", "GLib-GIO=off"; module names compare
// without regard to ASCII case, and "GLib" covers "GLib-GIO"). Unset: "warn".
// KAVENOR_LOG_STYLE: "auto" (colour when standard error is a terminal; the default), "always",
// "never".
namespace ostrilo::log {

enum class Level { trace, debug, info, warn, error, off };

struct Directive {
    std::string module;  // empty: the default level
    Level level = Level::warn;
};

class Filter {
public:
    // Directives that cannot be read are collected in `rejected`.
    static Filter parse(std::string_view spec);

    // The level of the most specific directive that covers the module.
    Level level_for(std::string_view module) const;
    bool enabled(std::string_view module, Level level) const
    {
        return level != Level::off && level >= level_for(module);
    }

    const std::vector<std::string>& rejected() const { return m_rejected; }
    // The most verbose level that any module gets.
    Level most_verbose() const;

private:
    Level m_default = Level::warn;
    std::vector<Directive> m_directives;  // longest module first
    std::vector<std::string> m_rejected;
};

// Sets up the logger from KAVENOR_LOG and KAVENOR_LOG_STYLE. Called once at start-up, before
// other threads exist; until then nothing is logged.
void init_from_env();

// Any thread. Cheap when the record is filtered out.
bool enabled(std::string_view module, Level level);
// Whether some module gets records of this level (for sources that must be asked for them).
bool any_enabled(Level level);
void write(std::string_view module, Level level, std::string_view message);

} // namespace ostrilo::log
