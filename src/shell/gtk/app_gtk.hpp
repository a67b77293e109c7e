#pragma once

// The GTK 4 / WebKitGTK 6.0 backend of the shell. Everything here runs on the main thread unless
// a comment says otherwise.

#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrilo::shell {

// A move of a window's top frame to another document that the shell itself has asked its web view
// for; the web view's policy lets it through once, when its decision comes.
struct OwnNavigation {
    // The address as the view has read it, and as the shell asked for it.
    std::string uri;
    std::string asked;
    WebKitNavigationType type = WEBKIT_NAVIGATION_TYPE_OTHER;
};

// The recent ends of a window's web process. Each end loads the page anew, which starts a process
// of its own; a page whose process ends at every load would keep the machine busy for good, so a
// few ends close together give the page up (see `AppCore::on_web_process_terminated`).
struct ProcessEnds {
    // Counted since `first`; zero when none is counted.
    int count = 0;
    std::chrono::steady_clock::time_point first;
};

struct WindowState {
    AppCore* core = nullptr;
    WindowConfig config;
    // Both null once the window is destroyed (closed by the user): the state stays, since signal
    // handlers and queued tasks may still hold it, but nothing reaches the widgets any more.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    // The window's child: the web view, or in its place the notice that the page stopped working,
    // drawn by the toolkit since it is the web view that failed. Null with the rest once destroyed.
    GtkStack* stack = nullptr;
    GtkWidget* notice = nullptr;
    GtkLabel* notice_reason = nullptr;
    GtkWidget* notice_button = nullptr;
    ProcessEnds process_ends;
    // The page's subscriptions: event name to the ids of its listeners. Emptied when a new page
    // is committed, since the listeners went with the old one.
    std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;
    // Deliveries gathered during one turn of the loop, sent as one script.
    std::string pending_events;
    // The key that the page's calls carry (see shell/bridge.hpp); empty until a page offers one.
    std::string page_key;
    // The shell's own navigation whose policy decision has not come yet (see `OwnNavigation`).
    std::optional<OwnNavigation> own_navigation;

    bool is_open() const { return view != nullptr; }
};

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    AppCore(AppContext context, InvokeHandler handler, std::vector<std::string> scripts,
            std::function<void(const AppHandle&)> on_started);
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    Result<void> init();
    int run();
    Result<void> start();

    AppHandle handle() { return AppHandle(shared_from_this()); }
    const AppContext& context() const { return m_context; }

    // Any thread.
    void post(std::function<void()> task);
    void emit(std::string_view event, std::string payload_json);
    void quit(int exit_code);

    // The open window of that label, or null.
    WindowState* window(std::string_view label);
    // Every window ever created, closed ones too (see `WindowState::is_open`).
    const std::vector<std::unique_ptr<WindowState>>& windows() const { return m_windows; }

    // Queues an event for every window (or the one named `target`) that listens for it.
    void deliver(std::string_view event, std::string_view payload_json, const std::string* target = nullptr);
    // Sends the queued deliveries; every answer is preceded by this, so a page sees the events a
    // command sent before its answer.
    void flush_events();
    void answer(WebKitScriptMessageReply* reply, const Reply& answer);
    bool is_app_page(const char* uri) const;

private:
    static gboolean drain(gpointer self);
    static void on_activate(GtkApplication*, gpointer self);
    // The page's calls, and whatever frames post.
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer window);
    // The page's key, from the bridge's world of the top frame.
    static gboolean on_key_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer window);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window);
    // The one place that sees every navigation of the web view, whatever starts it.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer window);
    // The page's process ended under it (a crash, the memory limit, a kill): the page is loaded
    // anew, or given up with a notice once its process keeps ending.
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer window);
    // The notice's button: the page is loaded anew and its process's ends are counted afresh.
    static void on_load_again(GtkButton*, gpointer window);

    void create_windows();
    WindowState* create_window(const WindowConfig& config);
    void handle_call(WindowState& window, WebKitScriptMessageReply* reply, JSCValue* value);
    void serve(WebKitURISchemeRequest* request);
    std::string page_url(const WindowConfig& config) const;

    AppContext m_context;
    InvokeHandler m_handler;
    std::vector<std::string> m_scripts;
    std::function<void(const AppHandle&)> m_on_started;

    GtkApplication* m_app = nullptr;
    WebKitWebContext* m_web_context = nullptr;
    WebKitNetworkSession* m_network_session = nullptr;
    std::vector<std::unique_ptr<WindowState>> m_windows;
    bool m_started = false;
    int m_exit_code = 0;

    std::mutex m_queue_mutex;
    std::vector<std::function<void()>> m_queue;
    bool m_drain_scheduled = false;
};

// The shell's own commands ("plugin:<family>|<command>"), already allowed for the calling window.
// Answers the value as compact JSON text, or the error text.
Result<std::string> run_shell_command(AppCore& core, WindowState& caller, const ShellCommand& command, const nlohmann::json& args);

// Puts the 32 × 32 default icon on a realized window where the window system takes one from the
// client (X11).
void apply_window_icon(GtkWindow* window, const RgbaImage& icon);

// The native objects behind a window, for tests that look at the real window.
GtkWindow* native_window(const AppHandle& app, std::string_view label);
WebKitWebView* native_web_view(const AppHandle& app, std::string_view label);
// The notice that stands in the window in place of a page given up (see `WindowState::stack`), or
// null while the window shows its page.
GtkWidget* native_notice(const AppHandle& app, std::string_view label);

// The shell's own moves of a window to another document, the only ones that its web view lets
// through: the page, its frames, the user and WebKit itself get every other one refused. The
// window's page is loaded this way; tests use them to put other pages in the window. Main
// thread; false when no open window has that label (or, for `go_back`, nothing is behind).
bool load_uri(const AppHandle& app, std::string_view label, const std::string& uri);
bool load_html(const AppHandle& app, std::string_view label, const std::string& html, const std::string& base_uri);
bool go_back(const AppHandle& app, std::string_view label);

} // namespace ostrilo::shell
