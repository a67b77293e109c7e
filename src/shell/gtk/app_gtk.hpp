#pragma once

// The GTK 4 / WebKitGTK 6.0 backend of the shell: a window's state, the application that owns the
// windows, and what tests reach of the real window. Everything here runs on the main thread unless
// a comment says otherwise.
//
// One file per concern: app_gtk.cpp (the application's life and the scheme that serves its pages),
// window_gtk.cpp (the window and its input), bridge_gtk.cpp (the bridge's messages and answers, and
// the events' delivery), navigation_gtk.cpp (the one document: navigation policy, menu),
// recovery_gtk.cpp (the page's recovery when its web process ends), builtins_gtk.cpp (the shell's
// own commands), log_gtk.cpp (the toolkit's log into the logger). window_parts_gtk.hpp holds what
// they share.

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
// few ends close together give the page up (see `count_process_end`).
struct ProcessEnds {
    // Counted since `first`; zero when none is counted.
    int count = 0;
    std::chrono::steady_clock::time_point first;
};

// A page whose web process ends this many times within the period is given up: the first ends are
// what a rare crash or the system's memory killer does, and each is mended by a load; ends that
// keep coming are the page's own, and loading it again only starts the next process to end.
constexpr int process_end_limit = 3;
constexpr std::chrono::steady_clock::duration default_process_end_period = std::chrono::minutes(1);

enum class AfterProcessEnd { reload, give_up };

// Counts an end of the web process that came at NOW and answers what becomes of the page: it is
// given up at the limit's end within PERIOD of the first counted end, and loaded anew before that.
// A page that stayed up for the period starts the count again, so an end PERIOD or more after the
// first counted one is counted as the first.
AfterProcessEnd count_process_end(ProcessEnds& ends, std::chrono::steady_clock::time_point now,
                                  std::chrono::steady_clock::duration period);

struct WindowState {
    AppCore* core = nullptr;
    WindowConfig config;
    // Both null once the window is destroyed (closed by the user): the state stays, since signal
    // handlers and queued tasks may still hold it, but nothing reaches the widgets any more.
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;

    // The bridge. The page's subscriptions: event name to the ids of its listeners. Emptied when a
    // new page is committed, since the listeners went with the old one.
    std::map<std::string, std::set<std::int64_t>, std::less<>> listeners;
    // Deliveries gathered during one turn of the loop, sent as one script.
    std::string pending_events;
    // The key that the page's calls carry (see shell/bridge.hpp); empty until a page offers one.
    std::string page_key;

    // The one document: the shell's own navigation whose policy decision has not come yet (see
    // `OwnNavigation`).
    std::optional<OwnNavigation> own_navigation;

    // The recovery. The window's child: the web view, or in its place the notice that the page
    // stopped working, drawn by the toolkit since it is the web view that failed. Null with the
    // rest once destroyed.
    GtkStack* stack = nullptr;
    GtkWidget* notice = nullptr;
    GtkLabel* notice_reason = nullptr;
    GtkWidget* notice_button = nullptr;
    ProcessEnds process_ends;
    // The period of `count_process_end`: a minute, unless a test shortens it.
    std::chrono::steady_clock::duration process_end_period = default_process_end_period;

    bool is_open() const { return view != nullptr; }
};

// The application: its windows, the loop and the one hop onto it.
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
    // The address of a window's page: in the application's own scheme, or on the development
    // server in a development build.
    std::string page_url(const WindowConfig& config) const;

    // Takes one message of the page's calls, and answers it (bridge_gtk.cpp).
    void handle_call(WindowState& window, WebKitScriptMessageReply* reply, JSCValue* value);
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
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

    void create_windows();
    // Puts a window together from its concerns (window_gtk.cpp).
    WindowState* create_window(const WindowConfig& config);
    void serve(WebKitURISchemeRequest* request);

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
// Sets the period within which the limit of ends of a window's web process gives its page up (a
// minute unless a test shortens it). False when no open window has that label.
bool set_process_end_period(const AppHandle& app, std::string_view label, std::chrono::steady_clock::duration period);

// The shell's own moves of a window to another document, the only ones that its web view lets
// through: the page, its frames, the user and WebKit itself get every other one refused. The
// window's page is loaded this way; tests use them to put other pages in the window. Main
// thread; false when no open window has that label (or, for `go_back`, nothing is behind).
bool load_uri(const AppHandle& app, std::string_view label, const std::string& uri);
bool load_html(const AppHandle& app, std::string_view label, const std::string& html, const std::string& base_uri);
bool go_back(const AppHandle& app, std::string_view label);

} // namespace ostrilo::shell
