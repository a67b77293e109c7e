/*
 * Sets up logging once from two environment variables and sends every record through one spdlog
 * logger to stderr. `Filter::parse` turns a comma-separated spec into three things: a default
 * level, per-module directives sorted longest module first, and the items it could not use.
 * `level_for` takes the first directive that covers a module. Until `init_from_env` installs
 * `active_logger`, `enabled` and `any_enabled` answer false and `write` drops everything.
 */
#include "core/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace ostrilo::log {
namespace {

// Lowers ASCII letters only; every other byte passes through unchanged.
std::string lowercase(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Strips only spaces and tabs, so a newline stays part of the item and makes it unparseable.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Matching ignores case, and "warning" is accepted for warn. On false, `level` is left untouched.
bool parse_level(std::string_view text, Level& level)
{
    std::string name = lowercase(text);
    if (name == "trace") level = Level::trace;
    else if (name == "debug") level = Level::debug;
    else if (name == "info") level = Level::info;
    else if (name == "warn" || name == "warning") level = Level::warn;
    else if (name == "error") level = Level::error;
    else if (name == "off") level = Level::off;
    else return false;
    return true;
}

// "GLib" covers "glib", "GLib-GIO" and "glib::net", not "GLibc".
bool covers(std::string_view directive, std::string_view module)
{
    // Directives were lowercased by `parse`, so only the module's prefix needs lowering. For
    // example, "glib" matches the first four bytes of "GLib-GIO".
    if (module.size() < directive.size() || lowercase(module.substr(0, directive.size())) != directive) return false;
    if (module.size() == directive.size()) return true;
    char next = module[directive.size()];
    // A longer module is covered only when a separator follows the prefix. "GLib-GIO" has '-'
    // there and is covered; "GLibc" has 'c' and is not.
    return next == '-' || next == ':' || next == '.' || next == '/';
}

spdlog::level::level_enum to_spdlog(Level level)
{
    switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
    }
    return spdlog::level::off;
}

// Written once at start-up, before any other thread runs; read-only afterwards.
Filter active_filter = Filter::parse("off");
// Null until `init_from_env` runs, and `enabled` and `any_enabled` test it for that reason.
std::shared_ptr<spdlog::logger> active_logger;

} // namespace

// For example, "warn,net=debug,bogus=loud" gives default warn, directive net at debug, and rejects
// "bogus=loud" because its level is unknown. A later bare level overrides an earlier one.
Filter Filter::parse(std::string_view spec)
{
    Filter filter;
    while (!spec.empty()) {
        std::size_t comma = spec.find(',');
        std::string_view item = trimmed(spec.substr(0, comma));
        // Once no comma remains the spec becomes empty and the loop ends. A trailing comma yields
        // an empty item, which is skipped.
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
        if (item.empty()) continue;
        std::size_t equals = item.find('=');
        Level level{};
        if (equals == std::string_view::npos) {
            if (parse_level(item, level)) filter.m_default = level;
            else filter.m_directives.push_back({lowercase(item), Level::trace});  // a bare module: everything
            continue;
        }
        std::string_view module = trimmed(item.substr(0, equals));
        if (module.empty() || !parse_level(trimmed(item.substr(equals + 1)), level)) {
            filter.m_rejected.emplace_back(item);
            continue;
        }
        filter.m_directives.push_back({lowercase(module), level});
    }
    // The most specific directive decides; among equals the last one written wins.
    std::stable_sort(filter.m_directives.begin(), filter.m_directives.end(),
                     [](const Directive& a, const Directive& b) { return a.module.size() > b.module.size(); });
    // Erasing at i keeps the later of two neighbouring entries for the same module. Because i does
    // not advance after an erase, a run of three collapses to its last entry.
    for (std::size_t i = 0; i + 1 < filter.m_directives.size();) {
        if (filter.m_directives[i].module == filter.m_directives[i + 1].module) filter.m_directives.erase(filter.m_directives.begin() + static_cast<std::ptrdiff_t>(i));
        else ++i;
    }
    return filter;
}

// The list is sorted longest first, so a directive for "glib-gio" is found before one for "glib".
Level Filter::level_for(std::string_view module) const
{
    for (const Directive& directive : m_directives)
        if (covers(directive.module, module)) return directive.level;
    return m_default;
}

Level Filter::most_verbose() const
{
    Level level = m_default;
    // `std::min` takes the lowest `Level` value found among the default and every directive.
    for (const Directive& directive : m_directives) level = std::min(level, directive.level);
    return level;
}

void init_from_env()
{
    const char* spec = std::getenv("KAVENOR_LOG");
    const char* style = std::getenv("KAVENOR_LOG_STYLE");
    spdlog::color_mode mode = spdlog::color_mode::automatic;
    std::string style_name = style ? lowercase(style) : "auto";
    if (style_name == "always") mode = spdlog::color_mode::always;
    else if (style_name == "never") mode = spdlog::color_mode::never;

    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    auto logger = std::make_shared<spdlog::logger>("kavenor", std::move(sink));
    // The module name is part of each record's text, so one logger serves every module.
    logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %v", spdlog::pattern_time_type::utc);
    // The logger itself passes every level, leaving all filtering to `Filter`, and it flushes
    // after each record.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    active_logger = std::move(logger);
    active_filter = Filter::parse(spec ? spec : "warn");

    // These warnings go through `write`, so they appear only when the new filter enables warn for
    // module "log".
    for (const std::string& rejected : active_filter.rejected())
        write("log", Level::warn, "ignoring the KAVENOR_LOG directive `" + rejected + "`");
    if (style_name != "auto" && style_name != "always" && style_name != "never")
        write("log", Level::warn, "ignoring KAVENOR_LOG_STYLE `" + std::string(style) + "`; expected auto, always or never");
}

bool enabled(std::string_view module, Level level) { return active_logger && active_filter.enabled(module, level); }

// Off never counts as enabled here, even though it is compared like any other level.
bool any_enabled(Level level) { return active_logger && level != Level::off && active_filter.most_verbose() <= level; }

void write(std::string_view module, Level level, std::string_view message)
{
    if (!enabled(module, level)) return;
    std::string line;
    // The extra 2 bytes are for "] ", which closes the bracket that the logger's pattern opens
    // before the timestamp.
    line.reserve(module.size() + message.size() + 2);
    line.append(module).append("] ").append(message);
    // Passing the line as an argument to "{}" keeps any braces in the message from being read as
    // format fields.
    active_logger->log(to_spdlog(level), "{}", line);
}

} // namespace ostrilo::log
