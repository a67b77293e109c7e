/*
 * Sends GLib's structured log records into the program's own logger. `route_platform_logs`
 * installs `write_record` as GLib's writer, which pulls the domain and message out of each record
 * and maps GLib's level flags onto the logger's levels.
 */
#include "shell/platform_log.hpp"

#include "core/log.hpp"

#include <glib.h>

#include <cstring>
#include <string_view>

namespace ostrilo::shell {
namespace {

// ERROR and CRITICAL map to error, MESSAGE and INFO to info, and DEBUG or anything else to debug.
log::Level level_of(GLogLevelFlags flags)
{
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::error;
    if (flags & G_LOG_LEVEL_WARNING) return log::Level::warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::info;
    return log::Level::debug;
}

// A field length below zero marks a NUL-terminated value. A record without a domain is logged
// under "GLib".
GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer)
{
    std::string_view domain = "GLib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        const GLogField& field = fields[i];
        std::string_view value = field.length < 0 ? std::string_view(static_cast<const char*>(field.value))
                                                  : std::string_view(static_cast<const char*>(field.value), static_cast<std::size_t>(field.length));
        if (std::strcmp(field.key, "GLIB_DOMAIN") == 0) domain = value;
        else if (std::strcmp(field.key, "MESSAGE") == 0) message = value;
    }
    // Filtering happens here, not through G_MESSAGES_DEBUG: the logger's filter decides.
    log::write(domain, level_of(flags), message);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

// GLib takes a writer only once per process.
void route_platform_logs()
{
    g_log_set_writer_func(write_record, nullptr, nullptr);
    // GLib drops debug records before they reach the writer unless they are asked for.
    if (log::any_enabled(log::Level::debug)) g_log_set_debug_enabled(TRUE);
}

} // namespace ostrilo::shell
