#include "shell/gtk/app_gtk.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/bridge.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace ostrilo::shell {
namespace {

constexpr std::string_view app_scheme = "ostrilo";
constexpr std::string_view app_origin = "ostrilo://localhost";

void warn(std::string_view message) { log::write("shell", log::Level::warn, message); }
void log_error(std::string_view message) { log::write("shell", log::Level::error, message); }

// A page whose web process ends this many times within the period is given up: the first ends are
// what a rare crash or the system's memory killer does, and each is mended by a load; ends that
// keep coming are the page's own, and loading it again only starts the next process to end.
constexpr int process_end_limit = 3;
constexpr auto process_end_period = std::chrono::minutes(1);

// The state of one page call whose answer comes later, from whichever thread ends its task.
// Shared by every copy of the call's `Respond`; the last copy to go answers an error if nobody
// answered, so that the page's promise always settles.
class PendingReply {
public:
    PendingReply(std::shared_ptr<AppCore> core, WebKitScriptMessageReply* reply)
        : m_core(std::move(core)), m_reply(webkit_script_message_reply_ref(reply)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply()
    {
        if (!m_answered.exchange(true)) send({false, json::quote("the command ended without an answer")});
    }

    void answer(Reply reply)
    {
        if (m_answered.exchange(true)) return;
        send(std::move(reply));
    }

private:
    void send(Reply reply)
    {
        // The reply object belongs to the main thread: it is answered and released there.
        m_core->post([core = m_core, handle = m_reply, reply = std::move(reply)] {
            core->answer(handle, reply);
            webkit_script_message_reply_unref(handle);
        });
    }

    std::shared_ptr<AppCore> m_core;
    WebKitScriptMessageReply* m_reply;
    std::atomic<bool> m_answered{false};
};

std::string error_json(std::string_view text) { return json::quote(text); }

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

// Whether a stock item of the web view's menu would take the window away from the page: load
// another document (here or in a window of its own), reload or stop this one, move through the
// history, or save a file.
bool leaves_the_page(WebKitContextMenuAction action)
{
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        return true;
    default:
        return false;
    }
}

// The application is one document that never navigates: a new document would start without the
// session, which lives in that page's memory. So the web view's menu keeps what edits, copies and
// (with developer extras, in debug builds only) inspects, and loses every item that leaves; the
// separators left at an end or next to each other go too. A menu left empty is not shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer)
{
    std::vector<WebKitContextMenuItem*> dropped;
    WebKitContextMenuItem* last_kept = nullptr;
    for (GList* entry = webkit_context_menu_get_items(menu); entry; entry = entry->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
        bool separator = webkit_context_menu_item_is_separator(item);
        bool drop = separator ? !last_kept || webkit_context_menu_item_is_separator(last_kept)
                              : leaves_the_page(webkit_context_menu_item_get_stock_action(item));
        if (drop) dropped.push_back(item);
        else last_kept = item;
    }
    if (last_kept && webkit_context_menu_item_is_separator(last_kept)) dropped.push_back(last_kept);
    for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0;
}

const char* navigation_kind(WebKitNavigationType type)
{
    switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return "a link";
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return "a form";
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return "the history";
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return "a reload";
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return "a form sent again";
    case WEBKIT_NAVIGATION_TYPE_OTHER: break;
    }
    return "the page or the user";
}

void log_refusal(const WindowState& window, std::string_view what)
{
    log::write("shell", log::Level::info, "window `" + window.config.label + "` refused " + std::string(what));
}

void refuse(const WindowState& window, WebKitPolicyDecision* decision, std::string_view what)
{
    log_refusal(window, what);
    webkit_policy_decision_ignore(decision);
}

// Whether a response is one that the web view shows rather than saves: the shell never downloads.
bool is_shown(WebKitResponsePolicyDecision* decision)
{
    if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return false;
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(webkit_response_policy_decision_get_response(decision));
    char* disposition = nullptr;
    if (!headers || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return true;
    bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return !attachment;
}

// The shell's own loads of another document: each arms the one policy decision that may let it
// through, then START asks the view for the load. The decision names the request as WebKit has read
// the address, which is the view's address as soon as the load is asked for; a view whose web
// process has ended keeps its old address until a new process takes the load, so the address as
// asked passes too.
template <typename Start>
void load_own(WindowState& window, const std::string& uri, Start start)
{
    window.own_navigation = OwnNavigation{.uri = uri, .asked = uri, .type = WEBKIT_NAVIGATION_TYPE_OTHER};
    start();
    if (const char* named = webkit_web_view_get_uri(window.view)) window.own_navigation->uri = named;
}

void load_own_uri(WindowState& window, const std::string& uri)
{
    load_own(window, uri, [&] { webkit_web_view_load_uri(window.view, uri.c_str()); });
}

std::string not_allowed_from(std::string_view sender)
{
    return "Commands are not allowed from " + std::string(sender) + ": only the application's own pages may call them";
}

// The allow-list pattern of the bridge's scripts for a development server's pages. WebKit matches
// a pattern against the page's scheme, host and path only, and a pattern that holds a port
// matches nothing at all, not even a page on that port; so the pattern names the server's host
// without its port, and the scripts run in pages on every port of that host. `is_app_page`, which
// both handlers check on every message, then answers only the page on the server's own port.
std::string dev_server_pattern(const std::string& dev_url)
{
    GUri* uri = g_uri_parse(dev_url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return {};
    char* joined = g_uri_join(G_URI_FLAGS_NONE, g_uri_get_scheme(uri), nullptr, g_uri_get_host(uri), -1, g_uri_get_path(uri),
                              nullptr, nullptr);
    std::string pattern = joined ? joined : "";
    g_free(joined);
    g_uri_unref(uri);
    if (pattern.empty()) return pattern;
    if (pattern.back() != '/') pattern += '/';
    return pattern + '*';
}

std::string origin_of(const char* uri)
{
    if (!uri) return "a page without an address";
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
    if (!origin) return uri;
    char* text = webkit_security_origin_to_string(origin);
    std::string result = text ? text : uri;
    g_free(text);
    webkit_security_origin_unref(origin);
    return result;
}

// Why a web process ended, for the log and for the notice that a user reads.
struct EndReason {
    const char* logged;
    const char* shown;
};

EndReason end_reason(WebKitWebProcessTerminationReason reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return {"it crashed or was killed", "it crashed or was stopped."};
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return {"it exceeded its memory limit", "it used more memory than it may."};
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: break;
    }
    return {"the shell ended it", "the application ended it."};
}

// The page's place in the window once it is given up: a heading, the reason and the button that
// loads the page anew, ON_BUTTON (`AppCore::on_load_again`), handed the window's state.
GtkWidget* make_notice(WindowState& state, GCallback on_button)
{
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    GtkWidget* heading = gtk_label_new("The page stopped working");
    gtk_widget_add_css_class(heading, "title-2");
    gtk_box_append(GTK_BOX(box), heading);
    GtkWidget* reason = gtk_label_new(nullptr);
    gtk_label_set_wrap(GTK_LABEL(reason), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(reason), 60);
    gtk_label_set_justify(GTK_LABEL(reason), GTK_JUSTIFY_CENTER);
    gtk_box_append(GTK_BOX(box), reason);
    state.notice_reason = GTK_LABEL(reason);
    GtkWidget* button = gtk_button_new_with_label("Load the page again");
    gtk_widget_add_css_class(button, "suggested-action");
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(button, 12);
    g_signal_connect(button, "clicked", on_button, &state);
    state.notice_button = button;
    gtk_box_append(GTK_BOX(box), button);
    return box;
}

void show_notice(WindowState& window, const std::string& ended)
{
    gtk_label_set_text(window.notice_reason, ("The process that shows this page ended " + ended +
                                              " It is no longer loaded, so that it does not keep the computer busy.")
                                                 .c_str());
    gtk_stack_set_visible_child(window.stack, window.notice);
    // The button takes the focus, so that Enter or Space presses it.
    gtk_widget_grab_focus(window.notice_button);
}

} // namespace

// ---- AppHandle, Builder, App ----------------------------------------------------------------

void AppHandle::emit(std::string_view event, std::string payload_json) const { m_core->emit(event, std::move(payload_json)); }

EventSink AppHandle::event_sink() const
{
    return [core = m_core](std::string_view event, std::string payload_json) { core->emit(event, std::move(payload_json)); };
}

void AppHandle::post(std::function<void()> task) const { m_core->post(std::move(task)); }
void AppHandle::quit(int exit_code) const { m_core->quit(exit_code); }
const AppContext& AppHandle::context() const { return m_core->context(); }

Builder& Builder::invoke_handler(InvokeHandler handler)
{
    m_handler = std::move(handler);
    return *this;
}

Builder& Builder::user_script(std::string source)
{
    m_scripts.push_back(std::move(source));
    return *this;
}

Builder& Builder::on_started(std::function<void(const AppHandle&)> hook)
{
    m_on_started = std::move(hook);
    return *this;
}

Result<App> Builder::build(AppContext context)
{
    if (context.windows.empty()) return fail("the configuration names no window");
    for (const WindowConfig& window : context.windows)
        if (window.label.empty()) return fail("a window of the configuration has no label");
    if (!context.acl.unknown_permissions().empty())
        return fail("the configuration grants the unknown permission " + context.acl.unknown_permissions().front());
    auto core = std::make_shared<AppCore>(std::move(context), std::move(m_handler), std::move(m_scripts), std::move(m_on_started));
    if (auto ready = core->init(); !ready) return std::unexpected(std::move(ready.error()));
    return App(std::move(core));
}

App::App(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;
int App::run() { return m_core->run(); }
Result<void> App::start() { return m_core->start(); }
AppHandle App::handle() const { return m_core->handle(); }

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

GtkWidget* native_notice(const AppHandle& app, std::string_view label)
{
    WindowState* window = app.core().window(label);
    return window && gtk_stack_get_visible_child(window->stack) == window->notice ? window->notice : nullptr;
}

bool load_uri(const AppHandle& app, std::string_view label, const std::string& uri)
{
    WindowState* window = app.core().window(label);
    if (!window) return false;
    load_own_uri(*window, uri);
    return true;
}

bool load_html(const AppHandle& app, std::string_view label, const std::string& html, const std::string& base_uri)
{
    WindowState* window = app.core().window(label);
    if (!window) return false;
    load_own(*window, base_uri, [&] { webkit_web_view_load_html(window->view, html.c_str(), base_uri.c_str()); });
    return true;
}

bool go_back(const AppHandle& app, std::string_view label)
{
    WindowState* window = app.core().window(label);
    if (!window) return false;
    WebKitBackForwardListItem* item = webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(window->view));
    if (!item) return false;
    std::string uri = webkit_back_forward_list_item_get_uri(item);
    window->own_navigation = OwnNavigation{.uri = uri, .asked = uri, .type = WEBKIT_NAVIGATION_TYPE_BACK_FORWARD};
    webkit_web_view_go_back(window->view);
    return true;
}

// ---- AppCore --------------------------------------------------------------------------------

AppCore::AppCore(AppContext context, InvokeHandler handler, std::vector<std::string> scripts,
                 std::function<void(const AppHandle&)> on_started)
    : m_context(std::move(context))
    , m_handler(std::move(handler))
    , m_scripts(std::move(scripts))
    , m_on_started(std::move(on_started))
{
}

Result<void> AppCore::init()
{
    if (!gtk_init_check()) {
        const char* display = std::getenv("WAYLAND_DISPLAY");
        if (!display) display = std::getenv("DISPLAY");
        return fail(std::string("cannot open the display ") + (display ? display : "(none set)"));
    }
    // Copies of the application may run side by side; none of them needs the session bus.
    m_app = gtk_application_new(m_context.identity.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    if (!m_app) return fail("the application identifier `" + m_context.identity.identifier + "` is not valid");
    g_signal_connect(m_app, "activate", G_CALLBACK(on_activate), this);

    m_web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(m_web_context, std::string(app_scheme).c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());

    // The page's local storage (theme, last scan) lives with the application's data.
    char* data_dir = g_build_filename(g_get_user_data_dir(), m_context.identity.identifier.c_str(), nullptr);
    char* cache_dir = g_build_filename(g_get_user_cache_dir(), m_context.identity.identifier.c_str(), nullptr);
    m_network_session = webkit_network_session_new(data_dir, cache_dir);
    g_free(data_dir);
    g_free(cache_dir);

    return {};
}

int AppCore::run()
{
    int status = g_application_run(G_APPLICATION(m_app), 0, nullptr);
    return m_exit_code ? m_exit_code : status;
}

Result<void> AppCore::start()
{
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(m_app), nullptr, &error)) {
        std::string message = error ? error->message : "the application could not be registered";
        g_clear_error(&error);
        return fail(message);
    }
    g_application_activate(G_APPLICATION(m_app));
    return {};
}

void AppCore::on_activate(GtkApplication*, gpointer self)
{
    auto* core = static_cast<AppCore*>(self);
    // A second activation (the desktop asking again) shows what is there instead of more windows.
    if (core->m_started) {
        for (auto& window : core->m_windows)
            if (window->is_open()) gtk_window_present(window->window);
        return;
    }
    core->m_started = true;
    core->create_windows();
    if (core->m_on_started) core->m_on_started(core->handle());
}

void AppCore::post(std::function<void()> task)
{
    bool schedule = false;
    {
        std::lock_guard lock(m_queue_mutex);
        m_queue.push_back(std::move(task));
        schedule = !std::exchange(m_drain_scheduled, true);
    }
    // g_idle_add is safe from any thread and always defers, also on the main thread itself, so
    // tasks run in the order they were posted and never inside the caller. High priority: an
    // answer goes out in the turn of the loop in which it arrives, ahead of redraws and WebKit's
    // own work. Input waits only while posts keep arriving faster than a turn hands them over,
    // which a burst of events does for a few milliseconds at most.
    if (schedule) g_idle_add_full(G_PRIORITY_HIGH, drain, this, nullptr);
}

gboolean AppCore::drain(gpointer self)
{
    auto* core = static_cast<AppCore*>(self);
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(core->m_queue_mutex);
        tasks.swap(core->m_queue);
        core->m_drain_scheduled = false;
    }
    for (auto& task : tasks) task();
    core->flush_events();
    return G_SOURCE_REMOVE;
}

void AppCore::emit(std::string_view event, std::string payload_json)
{
    post([this, event = std::string(event), payload = std::move(payload_json)] { deliver(event, payload); });
}

void AppCore::quit(int exit_code)
{
    post([this, exit_code] {
        m_exit_code = exit_code;
        g_application_quit(G_APPLICATION(m_app));
    });
}

WindowState* AppCore::window(std::string_view label)
{
    for (auto& window : m_windows)
        if (window->is_open() && window->config.label == label) return window.get();
    return nullptr;
}

void AppCore::deliver(std::string_view event, std::string_view payload_json, const std::string* target)
{
    if (payload_json.empty()) payload_json = "null";
    for (auto& window : m_windows) {
        if (!window->is_open() || (target && window->config.label != *target)) continue;
        auto it = window->listeners.find(event);
        if (it == window->listeners.end() || it->second.empty()) continue;
        append_event_delivery(window->pending_events, event, payload_json);
    }
}

void AppCore::flush_events()
{
    for (auto& window : m_windows) {
        if (!window->is_open() || window->pending_events.empty()) continue;
        std::string script = std::move(window->pending_events);
        window->pending_events.clear();
        webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

void AppCore::answer(WebKitScriptMessageReply* reply, const Reply& answer)
{
    flush_events();
    // Text, never a JSCValue of ours: one made in a second JavaScriptCore VM and serialised into
    // WebKit's own leaves that VM's strings in WebKit's atom table, and the window crashes when
    // either VM collects them. The page's script reads the text back from the "error" it gets.
    std::string text = reply_text(answer.ok, answer.json);
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

bool AppCore::is_app_page(const char* uri) const
{
    if (!uri) return false;
    std::string_view address(uri);
    auto under = [&](std::string_view origin) {
        return address.starts_with(origin) && (address.size() == origin.size() || address[origin.size()] == '/');
    };
    if (under(app_origin)) return true;
    if (m_context.frontend.use_dev_server && !m_context.frontend.dev_url.empty()) {
        std::string dev = m_context.frontend.dev_url;
        while (!dev.empty() && dev.back() == '/') dev.pop_back();
        if (under(dev)) return true;
    }
    return false;
}

std::string AppCore::page_url(const WindowConfig& config) const
{
    std::string path = config.url;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    if (m_context.frontend.use_dev_server && !m_context.frontend.dev_url.empty()) {
        std::string base = m_context.frontend.dev_url;
        if (base.back() != '/') base += '/';
        // The development server answers "/" with the page itself.
        return path == "index.html" ? base : base + path;
    }
    return std::string(app_origin) + "/" + path;
}

void AppCore::create_windows()
{
    for (const WindowConfig& config : m_context.windows)
        if (config.create) create_window(config);
}

WindowState* AppCore::create_window(const WindowConfig& config)
{
    auto state = std::make_unique<WindowState>();
    state->core = this;
    state->config = config;

    GtkWindow* window = GTK_WINDOW(gtk_application_window_new(m_app));
    state->window = window;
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

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    state->content = content;
    std::string page_pattern = std::string(app_origin) + "/*";
    std::string dev_pattern;
    std::vector<const char*> allow{page_pattern.c_str()};
    if (m_context.frontend.use_dev_server && !m_context.frontend.dev_url.empty()) {
        dev_pattern = dev_server_pattern(m_context.frontend.dev_url);
        if (dev_pattern.empty()) warn("the development server's address " + m_context.frontend.dev_url + " is not a URI");
        else allow.push_back(dev_pattern.c_str());
    }
    allow.push_back(nullptr);
    const std::string world(bridge_world_name);
    auto add_script = [&](std::string_view source, const char* world_name) {
        std::string text(source);
        constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        constexpr auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
        WebKitUserScript* script = world_name
                                       ? webkit_user_script_new_for_world(text.c_str(), frames, time, world_name, allow.data(), nullptr)
                                       : webkit_user_script_new(text.c_str(), frames, time, allow.data(), nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    // The message signal does not say which frame sent a message, and every frame of every
    // origin sees the handlers of its world; so the page's calls carry a key that it makes at each
    // load. Chosen over carrying every call through a world of its own, whose two DOM events per
    // call added a third to the round trip: the world here only hands the key over once.
    add_script(bridge_world_script(), world.c_str());
    add_script(bridge_page_script(), nullptr);
    for (const std::string& script : m_scripts) add_script(script, nullptr);
    auto connect_handler = [&](std::string_view name, const char* world_name, auto callback) {
        std::string text(name);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, text.c_str(), world_name);
        std::string signal = "script-message-with-reply-received::" + text;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(callback), state.get());
    };
    connect_handler(bridge_handler_name, nullptr, on_message);
    connect_handler(key_handler_name, world.c_str(), on_key_message);

    WebKitSettings* settings = webkit_settings_new();
    // No back-forward cache. A page that came back from it would still carry the key of its own
    // load, which the shell replaced when the next page was committed, and it would believe in
    // subscriptions that the shell dropped then; the events sent meanwhile would be lost to it all
    // the same. Handing a fresh key over on "pageshow" would mend the key alone, and would make the
    // bridge's world take a second key from a document that has already handed one over. The
    // application never navigates between documents, so the cache saves it nothing: a page that
    // comes back is loaded anew and starts as every load does, with a key and subscriptions of its
    // own.
    webkit_settings_set_enable_page_cache(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context, "network-session",
                                              m_network_session, "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    state->view = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), state.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), state.get());
    // `window.open` asks for a view of its own without a policy decision first.
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         log_refusal(*static_cast<WindowState*>(data), std::string("a new window for ") + (uri ? uri : "no address"));
                         return nullptr;
                     }),
                     state.get());
    // Events and answers of commands still running when the window goes must not reach its
    // freed widgets.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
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
                     state.get());
    // The window's minimum is its content's: the web view never gets less than this.
    if (config.min_inner_size)
        gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(config.min_inner_size->width),
                                    static_cast<int>(config.min_inner_size->height));
    // The stack is as large as its largest child, so the window's minimum stays the view's while
    // the notice is shown.
    state->stack = GTK_STACK(gtk_stack_new());
    gtk_stack_add_named(state->stack, GTK_WIDGET(view), "page");
    state->notice = make_notice(*state, G_CALLBACK(on_load_again));
    gtk_stack_add_named(state->stack, state->notice, "notice");
    gtk_stack_set_visible_child(state->stack, GTK_WIDGET(view));
    gtk_window_set_child(window, GTK_WIDGET(state->stack));

    install_window_keys(window, config.closable ? WindowKeys::quit_and_close : WindowKeys::quit);

    if (config.drag_drop_enabled) {
        GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
        gtk_drop_target_set_preload(drop, TRUE);
        gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop), GTK_PHASE_CAPTURE);
        install_drop_events(drop, state.get());
        gtk_widget_add_controller(GTK_WIDGET(window), GTK_EVENT_CONTROLLER(drop));
    }

    if (m_context.default_window_icon) {
        const RgbaImage icon = *m_context.default_window_icon;
        g_signal_connect_data(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                                  apply_window_icon(GTK_WINDOW(widget), *static_cast<RgbaImage*>(data));
                              }),
                              new RgbaImage(icon), [](gpointer data, GClosure*) { delete static_cast<RgbaImage*>(data); },
                              GConnectFlags(0));
    }

    if (config.maximized) gtk_window_maximize(window);
    if (config.fullscreen) gtk_window_fullscreen(window);
    load_own_uri(*state, page_url(config));
    if (config.visible) {
        if (config.focus) gtk_window_present(window);
        else gtk_widget_set_visible(GTK_WIDGET(window), TRUE);
    }
    m_windows.push_back(std::move(state));
    return m_windows.back().get();
}

gboolean AppCore::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    if (!window->is_open()) return FALSE;
    window->core->handle_call(*window, reply, value);
    return TRUE;
}

gboolean AppCore::on_key_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    if (!window->is_open()) return FALSE;
    const char* uri = webkit_web_view_get_uri(window->view);
    if (!window->core->is_app_page(uri)) {
        window->core->answer(reply, {false, error_json(not_allowed_from(origin_of(uri)))});
        return TRUE;
    }
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string key = text ? text : "";
    g_free(text);
    if (!is_page_key(key)) {
        window->core->answer(reply, {false, error_json("the page offered a key that is not one")});
        return TRUE;
    }
    // Replaced, never cleared: a load's key arrives after the load is committed, and until then
    // the previous page's key is known to nobody still there.
    window->page_key = std::move(key);
    window->core->answer(reply, {true, "null"});
    return TRUE;
}

void AppCore::handle_call(WindowState& window, WebKitScriptMessageReply* reply, JSCValue* value)
{
    // Only the application's own pages reach the core: a remote page that the window may have
    // been led to gets nothing, not even the program's commands.
    const char* uri = webkit_web_view_get_uri(window.view);
    if (!is_app_page(uri)) {
        answer(reply, {false, error_json(not_allowed_from(origin_of(uri)))});
        return;
    }
    // Frames of the page, of whatever origin, reach this handler too; only the page has its key.
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    std::string_view message = raw ? std::string_view(raw) : std::string_view();
    if (message.size() < page_key_length || !same_key(message.substr(0, page_key_length), window.page_key)) {
        g_free(raw);
        answer(reply, {false, error_json(not_allowed_from("frames"))});
        return;
    }
    auto call = parse_page_call(message.substr(page_key_length));
    g_free(raw);
    if (!call) {
        answer(reply, {false, error_json(call.error().message())});
        return;
    }

    std::string_view family, command_name;
    if (split_shell_command(call->name, family, command_name)) {
        const ShellCommand* command = find_shell_command(family, command_name);
        if (!command) {
            answer(reply, {false, error_json("Command " + call->name + " not found")});
            return;
        }
        if (!m_context.acl.allows(window.config.label, *command)) {
            answer(reply, {false, error_json("Command " + call->name + " is not allowed in window `" + window.config.label +
                                             "`: it needs the permission " + allow_permission(*command) +
                                             ", which the window is not granted")});
            return;
        }
        auto result = run_shell_command(*this, window, *command, call->args);
        if (result) answer(reply, {true, std::move(*result)});
        else answer(reply, {false, error_json(result.error().message())});
        return;
    }

    auto pending = std::make_shared<PendingReply>(shared_from_this(), reply);
    Respond respond = [pending](Reply answer) { pending->answer(std::move(answer)); };
    bool taken = m_handler && m_handler(handle(), call->name, std::move(call->args), respond);
    if (!taken) pending->answer({false, error_json("Command " + call->name + " not found")});
}

void AppCore::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    // Whatever the shell had armed has had its decision by now.
    if (event == WEBKIT_LOAD_STARTED) window->own_navigation.reset();
    if (event != WEBKIT_LOAD_COMMITTED) return;
    window->listeners.clear();
    window->pending_events.clear();
}

// The window holds one document, since the session lives in that page's memory: every move of the
// view to another document is refused here, whatever asked for it (a link with or without a
// modifier or another mouse button, a key, a form, a script, a drop, the history, a reload, or
// whatever WebKit offers later), except the shell's own loads. The signal does not say which frame
// navigates, so frames load nothing either; the application has none. Moves within the document
// go on: the History API and traversal through its entries never come here. A move to an anchor
// does come here and is refused with the rest: the view's address, the one thing that would tell
// it apart, lags behind the document's after the page moves through its own history, and a
// stale address would let the load of another document through. The application has no anchors.
gboolean AppCore::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Only navigations let through below get this far: the shell's own pages. One that would
        // be saved rather than shown leaves the window as it is.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (is_shown(response)) {
            webkit_policy_decision_use(decision);
        } else {
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            refuse(*window, decision, std::string("to save ") + (uri ? uri : "a response"));
        }
        return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view uri = target ? target : "";
    WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        refuse(*window, decision, "a new window for " + std::string(uri) + " from " + navigation_kind(kind));
        return TRUE;
    }
    // The shell's own navigation: asked for by a call of the shell, which the page cannot make, and
    // let through once. A page could pass for it only by asking for the very same move, without a
    // user's gesture, while the shell's is on its way, and would land where the shell is taking the
    // window anyway.
    if (window->own_navigation && (window->own_navigation->uri == uri || window->own_navigation->asked == uri) &&
        window->own_navigation->type == kind &&
        !webkit_navigation_action_is_user_gesture(action)) {
        window->own_navigation.reset();
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    refuse(*window, decision, "a navigation to " + std::string(uri) + " from " + navigation_kind(kind));
    return TRUE;
}

// Without its web process the view keeps its last frame for good and has no bridge; WebKit reloads
// nothing by itself, and a reload of the page's own would meet the navigation policy. So the shell
// loads the application's page anew, as at start: the session lived in the page that died, so the
// user signs in again. What the core is doing goes on; the new page hears a restore that still runs
// from its next event on, and the core's one-restore rule still refuses a second one until it ends.
//
// A page whose process keeps ending would be loaded anew for good, a new process at each load: the
// third end within a minute of the first gives it up instead. The window then shows a notice of
// the toolkit's own, whose button loads the page anew and counts its ends afresh; a page that stays
// up for a minute has its count start afresh too.
void AppCore::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    if (!window->is_open()) return;
    // The subscriptions and the events waiting for them went with the page.
    window->listeners.clear();
    window->pending_events.clear();
    // A page given up stays given up until the button says otherwise (the shell starts no process
    // for it meanwhile, but the view is WebKit's).
    if (gtk_stack_get_visible_child(window->stack) == window->notice) return;
    const EndReason why = end_reason(reason);
    const std::string& label = window->config.label;
    const auto now = std::chrono::steady_clock::now();
    ProcessEnds& ends = window->process_ends;
    if (ends.count == 0 || now - ends.first >= process_end_period) ends = {.count = 1, .first = now};
    else ++ends.count;
    if (ends.count < process_end_limit) {
        warn("window `" + label + "`: its web process ended (" + why.logged + "); loading the application's page anew");
        load_own_uri(*window, window->core->page_url(window->config));
        return;
    }
    log_error("window `" + label + "`: its web process ended " + std::to_string(ends.count) + " times within a minute (last: " +
              why.logged + "); the page is no longer loaded");
    show_notice(*window, std::to_string(ends.count) + " times within a minute; the last time " + why.shown);
}

void AppCore::on_load_again(GtkButton*, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    if (!window->is_open()) return;
    window->process_ends = {};
    gtk_stack_set_visible_child(window->stack, GTK_WIDGET(window->view));
    gtk_widget_grab_focus(GTK_WIDGET(window->view));
    load_own_uri(*window, window->core->page_url(window->config));
}

void AppCore::on_scheme_request(WebKitURISchemeRequest* request, gpointer self)
{
    static_cast<AppCore*>(self)->serve(request);
}

void AppCore::serve(WebKitURISchemeRequest* request)
{
    const char* uri_path = webkit_uri_scheme_request_get_path(request);
    std::string path = request_path(uri_path ? uri_path : "/");
    const EmbeddedFile* file = m_context.assets.resolve(path);
    if (!file) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the application", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto content = decompress(*file);
    if (!content) {
        warn(content.error().message());
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, content.error().message().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(*content));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    std::string type(media_type(file->key));
    if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    if (m_context.security.csp) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", m_context.security.csp->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

} // namespace ostrilo::shell
