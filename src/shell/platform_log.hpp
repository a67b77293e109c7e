#pragma once

namespace ostrilo::shell {

// Sends the log messages of GLib, GTK and WebKit (in this process) to the logger, by their log
// domain as the module ("Gtk", "GLib-GIO", "WebKit"). Call once, before the toolkit starts.
void route_platform_logs();

} // namespace ostrilo::shell
