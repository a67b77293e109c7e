/*
 * Runs the shell's own commands that a page calls in the families app, event, window, webview and
 * resources, and sets a window's icon on X11. `run_shell_command` picks a family function by
 * `command.family`, which reads its arguments through helpers that build the error text the page
 * sees and answers with ready JSON text or a failure. Event subscriptions are kept per window in
 * `listeners`, and `AppCore::deliver` queues events for the windows that listen. Sizes and monitor
 * geometry are reported in physical pixels: GTK's logical sizes times the integer scale factor.
 */
#include "shell/gtk/app_gtk.hpp"

#include "core/json.hpp"
#include "shell/bridge.hpp"

#include <gdk/x11/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cctype>
#include <string>

namespace ostrilo::shell {
namespace {

using Json = nlohmann::json;

std::string dump(const Json& value) { return json::dump(value); }

// The failure text names the command as the page called it, e.g. family "window" and name "center"
// give "Command plugin:window|center is not supported by this shell".
Result<std::string> unsupported(const ShellCommand& command)
{
    std::string text = "Command plugin:";
    text.append(command.family).append("|").append(command.name).append(" is not supported by this shell");
    return fail(text);
}

// Arguments that are not a JSON object count as a missing key, not as a wrong type; a present key
// whose value is not a string fails with a text naming the value it found.
Result<std::string> text_argument(const Json& args, std::string_view key, std::string_view command)
{
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end())
        return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: missing required key " + std::string(key));
    if (!it->is_string())
        return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: invalid type: " +
                    json::unexpected_value_text(*it) + ", expected a string");
    return it->get<std::string>();
}

// Checked here so that every key of a window's `listeners` and every event handed to `deliver` is
// a valid event name.
Result<std::string> event_argument(const Json& args, std::string_view command)
{
    auto event = text_argument(args, "event", command);
    if (!event) return event;
    if (!is_valid_event_name(*event))
        return fail("invalid event name `" + *event + "`: only letters, digits, '-', '/', ':' and '_' are allowed");
    return event;
}

// Only a JSON integer passes: 1.5 or the string "1" fails with the same message as a missing key.
Result<std::int64_t> id_argument(const Json& args, std::string_view key, std::string_view command)
{
    auto it = args.is_object() ? args.find(key) : args.end();
    if (!args.is_object() || it == args.end() || !it->is_number_integer())
        return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: expected an integer");
    return it->get<std::int64_t>();
}

// A missing payload, or arguments that are not an object, give JSON null, which `dump` turns into
// "null".
Json payload_of(const Json& args)
{
    auto it = args.is_object() ? args.find("payload") : args.end();
    return it == args.end() ? Json(nullptr) : *it;
}

// The window a window command is about: the one named by `label`, else the caller's.
Result<WindowState*> target_window(AppCore& core, WindowState& caller, const Json& args)
{
    auto it = args.is_object() ? args.find("label") : args.end();
    // An absent or null label means the calling window; a label that names no window fails rather
    // than falling back to the caller.
    if (it == args.end() || it->is_null()) return &caller;
    if (!it->is_string()) return fail("invalid args `label`: expected a string");
    WindowState* window = core.window(it->get<std::string>());
    if (!window) return fail("window not found: " + it->get<std::string>());
    return window;
}

// E.g. a widget 800×600 in logical units at scale 2 reports 1600×1200.
Json physical_size(GtkWidget* widget)
{
    int scale = gtk_widget_get_scale_factor(widget);
    return {{"width", gtk_widget_get_width(widget) * scale}, {"height", gtk_widget_get_height(widget) * scale}};
}

// A null monitor gives JSON null. The name is the connector, else the model, else null. The work
// area is the whole monitor geometry, because no smaller area is read from GDK.
Json monitor_json(GdkMonitor* monitor)
{
    if (!monitor) return nullptr;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* name = gdk_monitor_get_connector(monitor);
    if (!name) name = gdk_monitor_get_model(monitor);
    Json position = {{"x", area.x * scale}, {"y", area.y * scale}};
    Json size = {{"width", area.width * scale}, {"height", area.height * scale}};
    return {{"name", name ? Json(name) : Json(nullptr)},
            {"position", position},
            {"size", size},
            {"scaleFactor", static_cast<double>(scale)},
            {"workArea", {{"position", position}, {"size", size}}}};
}

// Kept in the display's order; `primary_monitor` takes the first, and an empty list answers null
// there.
std::vector<GdkMonitor*> monitors_of(GtkWindow* window)
{
    std::vector<GdkMonitor*> monitors;
    GListModel* list = gdk_display_get_monitors(gtk_widget_get_display(GTK_WIDGET(window)));
    for (guint i = 0; i < g_list_model_get_n_items(list); ++i) {
        auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(list, i));
        monitors.push_back(monitor);
        g_object_unref(monitor);  // the display keeps it
    }
    return monitors;
}

// Dark when the prefer-dark setting is on or the theme name contains "dark" in any case, e.g.
// "Adwaita-Dark" lowercases to "adwaita-dark" and counts as dark.
bool prefers_dark()
{
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark = FALSE;
    char* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return dark || name.find("dark") != std::string::npos;
}

// A window not yet realized has no surface and reads as not minimized.
bool is_minimized(GtkWindow* window)
{
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    return surface && GDK_IS_TOPLEVEL(surface) && (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
}

// Each answer is already JSON text: strings go through `json::quote`, literals are returned raw.
// The listener commands of this family are accepted and do nothing, since subscriptions are
// handled by the event family. "shell_version" reads the versions at run time, e.g. "GTK a.b.c,
// WebKitGTK x.y.z".
Result<std::string> app_command(AppCore& core, std::string_view name, const ShellCommand& command)
{
    const Identity& identity = core.context().identity;
    if (name == "version") return json::quote(identity.version);
    if (name == "name") return json::quote(identity.product_name);
    if (name == "identifier") return json::quote(identity.identifier);
    if (name == "shell_version")
        return json::quote("GTK " + std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) + "." +
                           std::to_string(gtk_get_micro_version()) + ", WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                           std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version()));
    if (name == "bundle_type") return std::string("null");  // not run from an installed bundle
    if (name == "supports_multiple_windows") return std::string("true");
    if (name == "register_listener" || name == "remove_listener") return std::string("null");
    return unsupported(command);
}

// Anything that is not listen, unlisten or emit is handled as emit_to, so an unknown name in this
// family fails only through its arguments.
Result<std::string> event_command(AppCore& core, WindowState& caller, std::string_view name, const Json& args)
{
    std::string full = "plugin:event|" + std::string(name);
    if (name == "listen") {
        auto event = event_argument(args, full);
        if (!event) return std::unexpected(event.error());
        auto id = id_argument(args, "handler", full);
        if (!id) return std::unexpected(id.error());
        // The handler id the page gave is returned as the event id, which unlisten later passes
        // back as "eventId".
        caller.listeners[*event].insert(*id);
        return std::to_string(*id);
    }
    if (name == "unlisten") {
        auto event = event_argument(args, full);
        if (!event) return std::unexpected(event.error());
        auto id = id_argument(args, "eventId", full);
        if (!id) return std::unexpected(id.error());
        if (auto it = caller.listeners.find(*event); it != caller.listeners.end()) {
            it->second.erase(*id);
            // An event with no ids left loses its entry, so `deliver` skips this window for it.
            if (it->second.empty()) caller.listeners.erase(it);
        }
        return std::string("null");
    }
    if (name == "emit") {
        auto event = event_argument(args, full);
        if (!event) return std::unexpected(event.error());
        // Queued for every open window listening to the event, the caller included.
        // `AppCore::answer` flushes the queues before it replies, so a page's own listeners run
        // before its emit settles.
        core.deliver(*event, dump(payload_of(args)));
        return std::string("null");
    }
    // emit_to: the target is a window label, or an object that holds one.
    auto event = event_argument(args, full);
    if (!event) return std::unexpected(event.error());
    // The target is a label string or an object with a string "label"; anything else fails. A
    // label naming no open window is not an error: nothing is delivered and the call answers null.
    auto target = args.is_object() ? args.find("target") : args.end();
    std::string label;
    if (target != args.end() && target->is_string()) label = target->get<std::string>();
    else if (target != args.end() && target->is_object() && target->contains("label") && (*target)["label"].is_string())
        label = (*target)["label"].get<std::string>();
    else return fail("invalid args `target` for command `" + full + "`: expected a window label");
    core.deliver(*event, dump(payload_of(args)), &label);
    return std::string("null");
}

// "get_all_windows" lists open windows only; every other name acts on the window chosen by
// `target_window`.
Result<std::string> window_command(AppCore& core, WindowState& caller, std::string_view name, const ShellCommand& command, const Json& args)
{
    if (name == "get_all_windows") {
        Json labels = Json::array();
        for (const auto& window : core.windows())
            if (window->is_open()) labels.push_back(window->config.label);
        return dump(labels);
    }
    auto target = target_window(core, caller, args);
    if (!target) return std::unexpected(target.error());
    WindowState& state = **target;
    GtkWindow* window = state.window;
    GtkWidget* widget = GTK_WIDGET(window);
    auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };

    // Sent as a double, so a scale of 2 answers "2.0".
    if (name == "scale_factor") return dump(static_cast<double>(gtk_widget_get_scale_factor(widget)));
    // Inner size is the web view's, outer size the whole GtkWindow's.
    if (name == "inner_size") return dump(physical_size(GTK_WIDGET(state.view)));
    if (name == "outer_size") return dump(physical_size(widget));
    if (name == "is_fullscreen") return boolean(gtk_window_is_fullscreen(window));
    if (name == "is_minimized") return boolean(is_minimized(window));
    if (name == "is_maximized") return boolean(gtk_window_is_maximized(window));
    if (name == "is_focused") return boolean(gtk_window_is_active(window));
    if (name == "is_decorated") return boolean(gtk_window_get_decorated(window));
    if (name == "is_resizable") return boolean(gtk_window_get_resizable(window));
    // Same condition as the toggle below, so the page's view of maximizability matches what the
    // toggle does.
    if (name == "is_maximizable") return boolean(state.config.maximizable && gtk_window_get_resizable(window));
    if (name == "is_minimizable") return boolean(state.config.minimizable);
    if (name == "is_closable") return boolean(gtk_window_get_deletable(window));
    if (name == "is_visible") return boolean(gtk_widget_get_visible(widget));
    if (name == "is_enabled") return boolean(gtk_widget_get_sensitive(widget));
    // Reported false unconditionally, as no such state is set here.
    if (name == "is_always_on_top" || name == "is_visible_on_all_workspaces") return boolean(false);
    if (name == "title") return json::quote(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
    if (name == "theme") return json::quote(prefers_dark() ? "dark" : "light");
    // Without a surface, before the window is realized, the answer is null.
    if (name == "current_monitor") {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
        GdkMonitor* monitor = surface ? gdk_display_get_monitor_at_surface(gtk_widget_get_display(widget), surface) : nullptr;
        return dump(monitor_json(monitor));
    }
    if (name == "primary_monitor") {
        auto monitors = monitors_of(window);
        return dump(monitors.empty() ? Json(nullptr) : monitor_json(monitors.front()));
    }
    if (name == "available_monitors") {
        Json list = Json::array();
        for (GdkMonitor* monitor : monitors_of(window)) list.push_back(monitor_json(monitor));
        return dump(list);
    }
    // The point is in physical pixels and each monitor's range is half-open, e.g. a monitor at 0,0
    // of 1920×1080 at scale 1 holds x 0 to 1919, so x 1920 goes to the next monitor or, with none,
    // to null.
    if (name == "monitor_from_point") {
        if (!args.is_object() || !args.contains("x") || !args.contains("y") || !args["x"].is_number() || !args["y"].is_number())
            return fail("invalid args for command `plugin:window|monitor_from_point`: expected numbers `x` and `y`");
        double x = args["x"].get<double>(), y = args["y"].get<double>();
        for (GdkMonitor* monitor : monitors_of(window)) {
            GdkRectangle area{};
            gdk_monitor_get_geometry(monitor, &area);
            int scale = gdk_monitor_get_scale_factor(monitor);
            if (x >= area.x * scale && x < (area.x + area.width) * scale && y >= area.y * scale && y < (area.y + area.height) * scale)
                return dump(monitor_json(monitor));
        }
        return std::string("null");
    }
    // A window that is not resizable or not maximizable is left as it is, and the call still
    // answers null.
    if (name == "internal_toggle_maximize" || name == "toggle_maximize") {
        if (gtk_window_get_resizable(window) && state.config.maximizable) {
            if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
            else gtk_window_maximize(window);
        }
        return std::string("null");
    }
    // GTK 4 does not tell a client where its windows or the pointer are.
    return unsupported(command);
}

// "get_all_webviews" names each view after its window, since a window holds one view.
Result<std::string> webview_command(AppCore& core, WindowState& caller, std::string_view name, const ShellCommand& command, const Json& args)
{
    if (name == "get_all_webviews") {
        Json list = Json::array();
        for (const auto& window : core.windows())
            if (window->is_open()) list.push_back({{"label", window->config.label}, {"windowLabel", window->config.label}});
        return dump(list);
    }
    auto target = target_window(core, caller, args);
    if (!target) return std::unexpected(target.error());
    WindowState& state = **target;
    // Each window holds one web view that fills it.
    if (name == "webview_position") return dump(Json{{"x", 0}, {"y", 0}});
    if (name == "webview_size") return dump(physical_size(GTK_WIDGET(state.view)));
    if (name == "internal_toggle_devtools") {
        if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(state.view)))
            return fail("the developer tools are not enabled in this build");
        // Closed when it is attached or open in a view of its own, shown otherwise. Developer
        // extras are on only in debug builds.
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(state.view);
        if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
        else webkit_web_inspector_show(inspector);
        return std::string("null");
    }
    return unsupported(command);
}

} // namespace

// Unknown families fail with the same unsupported text as unknown names.
Result<std::string> run_shell_command(AppCore& core, WindowState& caller, const ShellCommand& command, const nlohmann::json& args)
{
    if (command.family == "app") return app_command(core, command.name, command);
    if (command.family == "event") return event_command(core, caller, command.name, args);
    if (command.family == "window") return window_command(core, caller, command.name, command, args);
    if (command.family == "webview") return webview_command(core, caller, command.name, command, args);
    // No resource handles are ever given out, so closing one is closing nothing.
    if (command.family == "resources" && command.name == "close") return std::string("null");
    return unsupported(command);
}

// Works only on an X11 surface of a realized window; on other backends, before realization, or
// with fewer than width×height×4 bytes, no icon is set.
void apply_window_icon(GtkWindow* window, const RgbaImage& icon)
{
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface) || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4) return;
    // _NET_WM_ICON: width, height, then one ARGB pixel per long, as the X11 client library
    // expects 32-bit properties.
    std::vector<unsigned long> data;
    data.reserve(2 + std::size_t(icon.width) * icon.height);
    data.push_back(icon.width);
    data.push_back(icon.height);
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
        unsigned long r = icon.rgba[i], g = icon.rgba[i + 1], b = icon.rgba[i + 2], a = icon.rgba[i + 3];
        // Bytes RGBA become one ARGB value, e.g. r 0x11, g 0x22, b 0x33, a 0xFF give 0xFF112233.
        data.push_back((a << 24) | (r << 16) | (g << 8) | b);
    }
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    Window xid = gdk_x11_surface_get_xid(surface);
    // With False the atom is created if the server does not know it yet.
    Atom property = XInternAtom(display, "_NET_WM_ICON", False);
    XChangeProperty(display, xid, property, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
}

} // namespace ostrilo::shell
