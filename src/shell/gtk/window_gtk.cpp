// The window and its input: the toplevel as the configuration describes it, the keys that stand in
// for a menu's Quit and Close Window, the toolkit's own key bindings that must not act, files
// dropped onto it, its icon, its end, and the making of a window out of the parts of the other
// concerns.

#include "shell/gtk/window_parts_gtk.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <memory>
#include <string>
#include <utility>

namespace ostrilo::shell {
namespace {

// The toplevel of a window, as its configuration describes it, empty.
GtkWindow* make_window(GtkApplication* app, const WindowConfig& config)
{
    GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(config.inner_size.width), static_cast<int>(config.inner_size.height));
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    if (config.theme)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *config.theme == Theme::dark, nullptr);
    // GTK 4 leaves placement, stacking, maximum sizes and transparency to the window system.
    if (config.position || config.center) warn("window `" + config.label + "`: the window system places windows itself");
    if (config.max_inner_size) warn("window `" + config.label + "`: a maximum size is not supported here");
    if (config.always_on_top) warn("window `" + config.label + "`: always-on-top is not supported here");
    return window;
}

// The window's web view, on the application's web context and network session, with the bridge's
// content manager and the settings of one document.
WebKitWebView* make_view(const WindowState& state, WebKitWebContext* web_context, WebKitNetworkSession* network_session)
{
    WebKitSettings* settings = make_one_document_settings();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "network-session", network_session,
                                              "user-content-manager", state.content, "settings", settings, nullptr));
    g_object_unref(settings);
    // The window's minimum is its content's: the web view never gets less than this.
    if (state.config.min_inner_size)
        gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(state.config.min_inner_size->width),
                                    static_cast<int>(state.config.min_inner_size->height));
    return view;
}

// Files dragged onto the window: the page hears of them through events rather than the web
// view opening them in place of the application.
nlohmann::json dropped_paths(GtkDropTarget* drop)
{
    nlohmann::json paths = nlohmann::json::array();
    const GValue* value = gtk_drop_target_get_value(drop);
    if (!value || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return paths;
    auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
    GSList* files = list ? gdk_file_list_get_files(list) : nullptr;
    for (GSList* item = files; item; item = item->next) {
        char* path = g_file_get_path(G_FILE(item->data));
        if (path) paths.push_back(text::from_utf8_lossy(path));
        g_free(path);
    }
    g_slist_free(files);
    return paths;
}

nlohmann::json drop_position(WindowState* window, double x, double y)
{
    double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window->window));
    return {{"x", x * scale}, {"y", y * scale}};
}

void send_drop_event(WindowState* window, std::string_view event, const nlohmann::json& payload)
{
    window->core->deliver(event, json::dump(payload), &window->config.label);
    window->core->flush_events();
}

void install_drop_events(GtkDropTarget* drop, WindowState* state)
{
    g_signal_connect(drop, "enter", G_CALLBACK(+[](GtkDropTarget* target, double x, double y, gpointer data) -> GdkDragAction {
                         auto* window = static_cast<WindowState*>(data);
                         send_drop_event(window, "ostrilo://drag-enter",
                                         {{"paths", dropped_paths(target)}, {"position", drop_position(window, x, y)}});
                         return GDK_ACTION_COPY;
                     }),
                     state);
    g_signal_connect(drop, "motion", G_CALLBACK(+[](GtkDropTarget*, double x, double y, gpointer data) -> GdkDragAction {
                         auto* window = static_cast<WindowState*>(data);
                         send_drop_event(window, "ostrilo://drag-over", {{"position", drop_position(window, x, y)}});
                         return GDK_ACTION_COPY;
                     }),
                     state);
    g_signal_connect(drop, "leave", G_CALLBACK(+[](GtkDropTarget*, gpointer data) {
                         send_drop_event(static_cast<WindowState*>(data), "ostrilo://drag-leave", nullptr);
                     }),
                     state);
    g_signal_connect(drop, "drop", G_CALLBACK(+[](GtkDropTarget* target, const GValue*, double x, double y, gpointer data) -> gboolean {
                         auto* window = static_cast<WindowState*>(data);
                         send_drop_event(window, "ostrilo://drag-drop",
                                         {{"paths", dropped_paths(target)}, {"position", drop_position(window, x, y)}});
                         return TRUE;
                     }),
                     state);
}

enum class WindowKeys { quit, quit_and_close };

// Ctrl+Q quits and Ctrl+W closes the window, as the Quit and Close Window items of a menu would;
// no menu bar is drawn. The keys are caught on their way down to the focused widget, since the
// web view takes every key that reaches it, also the ones its page leaves alone.
void install_window_keys(GtkWindow* window, WindowKeys keys)
{
    GtkEventController* controller = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
    auto* shortcuts = GTK_SHORTCUT_CONTROLLER(controller);
    gtk_shortcut_controller_add_shortcut(
        shortcuts, gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_q, GDK_CONTROL_MASK),
                                    gtk_callback_action_new(+[](GtkWidget* widget, GVariant*, gpointer) -> gboolean {
                                        GtkApplication* app = gtk_window_get_application(GTK_WINDOW(widget));
                                        if (app) g_application_quit(G_APPLICATION(app));
                                        return TRUE;
                                    }, nullptr, nullptr)));
    if (keys == WindowKeys::quit_and_close)
        gtk_shortcut_controller_add_shortcut(shortcuts, gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_w, GDK_CONTROL_MASK),
                                                                         gtk_named_action_new("window.close")));
    gtk_widget_add_controller(GTK_WIDGET(window), controller);
}

// WebKit reads the editing command of each key (a move, a deletion, a copy) off a text view of its
// own inside the web view, which is never drawn: every key that reaches the view goes through that
// text view's bindings first, and WebKit catches the signals of the ones that are editing commands.
// The bindings it leaves alone act on the unseen text view itself. F7's "toggle-cursor-visible"
// hides its cursor while the cursor blinks, and GTK then aborts the whole program at the next blink
// (gtktextview.c's blink_cb asserts that the cursor is visible); Menu and Shift+F10 open its context
// menu, and Ctrl+. and Ctrl+; its emoji chooser, at the screen's corner, where they take every key
// until they are dismissed and what they do goes to a text that nobody sees. So that one signal stops
// there, the menu is turned off and the text view asks for no emoji, and those keys go on to the
// page as any other key does.
void keep_unseen_text_view_to_itself(WebKitWebView* view)
{
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(view)); child; child = gtk_widget_get_next_sibling(child)) {
        if (!GTK_IS_TEXT_VIEW(child)) continue;
        g_signal_connect(child, "toggle-cursor-visible",
                         G_CALLBACK(+[](GtkTextView* text_view, gpointer) { g_signal_stop_emission_by_name(text_view, "toggle-cursor-visible"); }),
                         nullptr);
        gtk_widget_action_set_enabled(child, "menu.popup", FALSE);
        gtk_text_view_set_input_hints(GTK_TEXT_VIEW(child), GTK_INPUT_HINT_NO_EMOJI);
    }
}

// Ctrl+Shift+I and Ctrl+Shift+D, which the page leaves alone, reach the window's own binding that
// opens GTK's inspector, a window of the toolkit's that then has the keyboard. That is a developer's
// tool, not the user's: the keys open nothing, and GTK_DEBUG=interactive still opens it.
void keep_toolkit_inspector_closed(GtkWindow* window)
{
    g_signal_connect(window, "enable-debugging", G_CALLBACK(+[](GtkWindow* toplevel, gboolean, gpointer) -> gboolean {
                         g_signal_stop_emission_by_name(toplevel, "enable-debugging");
                         return FALSE;
                     }),
                     nullptr);
}

// The keys, and the drops when the configuration takes them.
void install_window_input(WindowState& state)
{
    keep_unseen_text_view_to_itself(state.view);
    keep_toolkit_inspector_closed(state.window);
    install_window_keys(state.window, state.config.closable ? WindowKeys::quit_and_close : WindowKeys::quit);
    if (!state.config.drag_drop_enabled) return;
    GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    gtk_drop_target_set_preload(drop, TRUE);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop), GTK_PHASE_CAPTURE);
    install_drop_events(drop, &state);
    gtk_widget_add_controller(GTK_WIDGET(state.window), GTK_EVENT_CONTROLLER(drop));
}

// Events and answers of commands still running when the window goes must not reach its freed
// widgets.
void forget_widgets_when_destroyed(WindowState& state)
{
    g_signal_connect(state.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* closed = static_cast<WindowState*>(data);
                         closed->window = nullptr;
                         closed->view = nullptr;
                         closed->stack = nullptr;
                         closed->notice = nullptr;
                         closed->notice_reason = nullptr;
                         closed->notice_button = nullptr;
                         closed->listeners.clear();
                         closed->pending_events.clear();
                     }),
                     &state);
}

void install_window_icon(GtkWindow* window, const RgbaImage& icon)
{
    g_signal_connect_data(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                              apply_window_icon(GTK_WINDOW(widget), *static_cast<RgbaImage*>(data));
                          }),
                          new RgbaImage(icon), [](gpointer data, GClosure*) { delete static_cast<RgbaImage*>(data); },
                          GConnectFlags(0));
}

// Maximised or full screen as asked, the page's first load under way, then on the screen.
void show_window(WindowState& state)
{
    const WindowConfig& config = state.config;
    if (config.maximized) gtk_window_maximize(state.window);
    if (config.fullscreen) gtk_window_fullscreen(state.window);
    load_own_uri(state, state.core->page_url(config));
    if (config.visible) {
        if (config.focus) gtk_window_present(state.window);
        else gtk_widget_set_visible(GTK_WIDGET(state.window), TRUE);
    }
}

} // namespace

WindowState* AppCore::create_window(const WindowConfig& config)
{
    auto owned = std::make_unique<WindowState>();
    WindowState& state = *owned;
    state.core = this;
    state.config = config;
    // Each concern makes its part and wires its own signals. The order matters only where a part
    // needs another: the bridge's content manager goes into the view as it is made, and the rest
    // hold the view.
    state.window = make_window(m_app, config);
    state.content = make_bridge_content(state, m_scripts);
    state.view = make_view(state, m_web_context, m_network_session);
    connect_bridge(state);
    hold_one_document(state);
    gtk_window_set_child(state.window, make_recovery(state));
    install_window_input(state);
    forget_widgets_when_destroyed(state);
    if (m_context.default_window_icon) install_window_icon(state.window, *m_context.default_window_icon);
    show_window(state);
    m_windows.push_back(std::move(owned));
    return &state;
}

WindowState* AppCore::window(std::string_view label)
{
    for (auto& window : m_windows)
        if (window->is_open() && window->config.label == label) return window.get();
    return nullptr;
}

GtkWindow* native_window(const AppHandle& app, std::string_view label)
{
    WindowState* window = app.core().window(label);
    return window ? window->window : nullptr;
}

WebKitWebView* native_web_view(const AppHandle& app, std::string_view label)
{
    WindowState* window = app.core().window(label);
    return window ? window->view : nullptr;
}

} // namespace ostrilo::shell
