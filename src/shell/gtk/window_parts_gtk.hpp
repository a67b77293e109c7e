#pragma once

// What the backend's files share: the application's origin, the shell's log, and the parts of a
// window that each concern's file makes and wires, which `AppCore::create_window` puts together.
// Main thread.

#include "core/log.hpp"
#include "shell/gtk/app_gtk.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ostrilo::shell {

constexpr std::string_view app_scheme = "ostrilo";
constexpr std::string_view app_origin = "ostrilo://localhost";

inline void warn(std::string_view message) { log::write("shell", log::Level::warn, message); }
inline void log_error(std::string_view message) { log::write("shell", log::Level::error, message); }

// bridge_gtk.cpp: the content manager of a window's view, with the bridge's scripts, then SCRIPTS,
// and the handlers of the page's calls and of its key, before the view exists.
WebKitUserContentManager* make_bridge_content(WindowState& window, std::span<const std::string> scripts);
// bridge_gtk.cpp: once the view exists, a new page's commit forgets the old page's subscriptions.
void connect_bridge(WindowState& window);

// navigation_gtk.cpp: the settings of a view that holds one document (no back-forward cache; the
// inspector's menu item in debug builds only). The caller owns them.
WebKitSettings* make_one_document_settings();
// navigation_gtk.cpp: the view's navigation policy, `window.open` and the menu.
void hold_one_document(WindowState& window);
// navigation_gtk.cpp: the shell's own load of URI, which the policy lets through once.
void load_own_uri(WindowState& window, const std::string& uri);

// recovery_gtk.cpp: the window's child, which holds the view and the notice that stands in for a
// page given up, with the handler of the view's web process's end.
GtkWidget* make_recovery(WindowState& window);

} // namespace ostrilo::shell
