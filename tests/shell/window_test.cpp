// The real window under a display (Xvfb in CI): its size and title, the one document it holds,
// and the page bridge with the real dispatcher behind it, also in a development build's window
// whose page comes from a development server, and one whose link gets the mouse's and the
// keyboard's real input from xdotool on a display of its own. Every case skips when no display can
// be opened.

#include "config/context.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "dispatch.hpp"
#include "shell/app.hpp"
#include "shell/gtk/app_gtk.hpp"
#include "support/fixtures.hpp"
#include "web_processes.hpp"
#include "x11_window.hpp"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

using namespace ostrilo;
using Json = nlohmann::json;
using ostrilo::testing::TempDir;

namespace {

// The settings a window needs in a test run: no accessibility bus, no desktop settings, a private
// runtime folder, and the web view's storage in a temporary folder instead of the user's.
void prepare_environment(const TempDir& scratch)
{
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!std::getenv("XDG_RUNTIME_DIR")) {
        auto runtime = scratch.path() / "runtime";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (scratch.path() / "cache").c_str(), 1);
}

template <typename Predicate>
bool pump_until(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A web server on a loopback port of its own, run by the test's main loop: it answers every path
// with one body of one media type (and a Content-Disposition, when one is given), and counts the
// requests.
class LoopbackPage {
public:
    explicit LoopbackPage(std::string body, std::string type = "text/html; charset=utf-8", std::string disposition = {})
        : m_body(std::move(body)), m_type(std::move(type)), m_disposition(std::move(disposition))
    {
        m_server = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(m_server, nullptr, +[](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
            auto* page = static_cast<LoopbackPage*>(data);
            ++page->m_requests;
            const std::string& body = page->m_body;
            soup_server_message_set_status(message, 200, nullptr);
            if (!page->m_disposition.empty())
                soup_message_headers_append(soup_server_message_get_response_headers(message), "Content-Disposition",
                                            page->m_disposition.c_str());
            soup_server_message_set_response(message, page->m_type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
        }, this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(m_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            g_clear_error(&error);
            return;
        }
        GSList* uris = soup_server_get_uris(m_server);
        if (uris) m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    LoopbackPage(const LoopbackPage&) = delete;
    LoopbackPage& operator=(const LoopbackPage&) = delete;
    ~LoopbackPage() { g_object_unref(m_server); }

    int port() const { return m_port; }
    std::string uri() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    int requests() const { return m_requests; }

private:
    std::string m_body;
    std::string m_type;
    std::string m_disposition;
    SoupServer* m_server = nullptr;
    int m_port = 0;
    int m_requests = 0;
};

// Counts one kind of load event of a web view while it lives, with the view's address at each: at
// the commit, that is the new document's own address, before any script of it can move it.
class LoadEvents {
public:
    LoadEvents(WebKitWebView* view, WebKitLoadEvent kind) : m_view(view), m_kind(kind)
    {
        m_id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                                    auto* self = static_cast<LoadEvents*>(data);
                                    if (event != self->m_kind) return;
                                    const char* uri = webkit_web_view_get_uri(view);
                                    self->m_uris.emplace_back(uri ? uri : "");
                                }),
                                this);
    }
    LoadEvents(const LoadEvents&) = delete;
    LoadEvents& operator=(const LoadEvents&) = delete;
    ~LoadEvents() { g_signal_handler_disconnect(m_view, m_id); }

    int count() const { return static_cast<int>(m_uris.size()); }
    const std::vector<std::string>& uris() const { return m_uris; }

private:
    WebKitWebView* m_view;
    WebKitLoadEvent m_kind;
    gulong m_id = 0;
    std::vector<std::string> m_uris;
};

// The application, started once per process with the real configuration and page, and a
// handler that offers two test commands before the real dispatcher.
struct Harness {
    TempDir scratch;
    std::unique_ptr<Runtime> runtime;
    std::optional<shell::App> app;
    std::optional<shell::AppHandle> handle;
    shell::Respond held;
    // The name of every call that reached the handler, in order.
    std::vector<std::string> calls;

    // False when no window can be opened (`window_opened` tells whether one was) or its page does
    // not get the bridge.
    bool start(shell::AppContext context)
    {
        prepare_environment(scratch);
        runtime = std::make_unique<Runtime>(2);
        shell::Builder builder;
        builder.invoke_handler([this](const shell::AppHandle& app, std::string_view name, Json args, shell::Respond respond) {
            calls.emplace_back(name);
            if (name == "echo") {
                // Answered from another thread, as every command task is.
                std::thread([args = std::move(args), respond] { respond({true, ostrilo::json::dump(args)}); }).detach();
                return true;
            }
            if (name == "hold") {
                // Answered when the test says so.
                held = std::move(respond);
                return true;
            }
            if (name == "emit_then_answer") {
                std::thread([app, respond] {
                    app.emit("restore://progress", R"({"step":"fetch","message":"Downloading snapshot...","done":false,"current":null,"total":null})");
                    respond({true, "null"});
                }).detach();
                return true;
            }
            return dispatch_command(runtime->executor(), {build_settings(), app.event_sink()}, name, std::move(args),
                                    [respond](CommandReply reply) { respond({reply.ok, std::move(reply.json)}); });
        });
        // Another injected script that calls at once, before the page's own scripts run.
        builder.user_script("window.earlyCall = window.__OSTRILO__.invoke('echo', { early: true });");
        auto built = builder.build(std::move(context));
        if (!built) return false;
        app.emplace(std::move(*built));
        if (!app->start()) return false;
        handle.emplace(app->handle());
        window_opened = true;
        // Every download of the window's network session, whatever starts it, is counted.
        g_signal_connect(webkit_web_view_get_network_session(view()), "download-started",
                         G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
                             ++static_cast<Harness*>(data)->downloads;
                             webkit_download_cancel(download);
                         }),
                         this);
        return pump_until([&] { return page_ready(); });
    }

    bool window_opened = false;
    int downloads = 0;

    WebKitWebView* view() const { return shell::native_web_view(*handle, "main"); }
    GtkWindow* window() const { return shell::native_window(*handle, "main"); }

    bool page_ready()
    {
        if (!view() || webkit_web_view_is_loading(view())) return false;
        return evaluate("return typeof window.__OSTRILO__") == R"("object")";
    }

    // Runs an async function body in the page and answers its result as JSON text.
    std::string evaluate(const std::string& body)
    {
        struct Outcome {
            bool done = false;
            std::string Json;
        } outcome;
        webkit_web_view_call_async_javascript_function(
            view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Outcome*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) {
                    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                    out->Json = text ? text : "undefined";
                    g_free(text);
                    g_object_unref(value);
                } else {
                    out->Json = std::string("script error: ") + (error ? error->message : "?");
                    g_clear_error(&error);
                }
                out->done = true;
            },
            &outcome);
        pump_until([&] { return outcome.done; });
        return outcome.Json;
    }

    // {"ok": value} or {"err": rejection} of one invoke from the page.
    Json invoke(const std::string& name, const Json& args = Json::object())
    {
        std::string text = evaluate("try { return { ok: await window.__OSTRILO__.invoke(" + ostrilo::json::quote(name) + ", " + args.dump() +
                                    ") }; } catch (e) { return { err: typeof e === 'string' ? e : 'not a string: ' + String(e) }; }");
        return Json::parse(text, nullptr, false);
    }

    // Loads the application's page at PATH anew as the shell does, and waits for its bridge.
    bool load_app_page(const std::string& path)
    {
        LoadEvents finished(view(), WEBKIT_LOAD_FINISHED);
        return shell::load_uri(*handle, "main", "ostrilo://localhost" + path) &&
               pump_until([&] { return finished.count() > 0 && page_ready(); });
    }

    // After an act that would have taken the page away: no load started, the page's marker is still
    // on `window`, no window was added, nothing was downloaded, and a call is still answered.
    void expect_document_kept(const LoadEvents& started, guint toplevels, std::string_view act)
    {
        EXPECT_EQ(started.count(), 0);
        expect_page_kept(toplevels, act);
    }

    // The same, for a load that was asked for and refused on its way.
    void expect_page_kept(guint toplevels, std::string_view act)
    {
        EXPECT_EQ(evaluate("return window.marker"), R"("kept")");
        EXPECT_EQ(g_list_model_get_n_items(gtk_window_get_toplevels()), toplevels);
        EXPECT_EQ(downloads, 0);
        EXPECT_EQ(invoke("echo", {{"after", act}}), Json({{"ok", {{"after", act}}}}));
    }

    // A fresh document of the application's page at PATH, marked, listening for the restore's
    // events into `window.heard`.
    bool fresh_marked_page(const std::string& path)
    {
        return load_app_page(path) && evaluate("window.marker = 'kept'; return true") == "true" && listen_heard();
    }

    // The page listens for the restore's events into `window.heard`.
    bool listen_heard()
    {
        return evaluate("window.heard = []; await window.__OSTRILO__.listen('restore://progress', (p) => window.heard.push(p)); return true") ==
               "true";
    }

    // Whether the page hears an event sent now, from a worker as the core sends them.
    bool hears_an_event()
    {
        std::string before = evaluate("return window.heard.length");
        std::thread([sink = handle->event_sink()] { sink("restore://progress", R"({"step":"kept"})"); }).join();
        return pump_until([&] { return evaluate("return window.heard.length") != before; }, std::chrono::seconds(5));
    }

    int view_width() const { return gtk_widget_get_width(GTK_WIDGET(view())); }
    int view_height() const { return gtk_widget_get_height(GTK_WIDGET(view())); }
};

class Window : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        harness = new Harness;
        if (!harness->start(config::build_context())) {
            delete harness;
            harness = nullptr;
        }
    }

    void SetUp() override
    {
        if (!harness) GTEST_SKIP() << "no display to open a window on (set DISPLAY, e.g. to an Xvfb server)";
    }

    // Kept for the process's life: the toolkit cannot be shut down and started again.
    static inline Harness* harness = nullptr;
};

// A development build's window: the page comes from the development server, here a loopback
// server of the test's own on a port that the system picks.
class DevServerWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new LoopbackPage("<!doctype html><title>development</title><p>served</p>");
        if (server->port() == 0) return;
        shell::AppContext context = config::build_context();
        context.frontend.use_dev_server = true;
        context.frontend.dev_url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
        harness = new Harness;
        harness->start(std::move(context));
    }

    void SetUp() override
    {
        ASSERT_NE(server->port(), 0) << "no loopback port for the development server";
        if (!harness->window_opened) GTEST_SKIP() << "no display to open a window on (set DISPLAY, e.g. to an Xvfb server)";
        ASSERT_TRUE(harness->page_ready()) << "the development server's page has no bridge; it is at "
                                           << (harness->view() ? webkit_web_view_get_uri(harness->view()) : "(no view)");
    }

    static inline LoopbackPage* server = nullptr;
    static inline Harness* harness = nullptr;
};


// An X server of the test's own. Input from xdotool goes to whatever window is under the pointer,
// and the other window tests, run side by side, open their windows at the same place on the
// shared display: a display of its own keeps the pointer and the keyboard to one window. The
// toolkit keeps its connection to the display until the process ends, so the server cannot be
// stopped before then without the toolkit ending the process at a lost connection: it is told
// to end when this process does, whichever way it ends.
class PrivateDisplay {
public:
    // Starts Xvfb on a display number that it picks itself; empty when it cannot start.
    static std::string start()
    {
        int fds[2];
        if (::pipe(fds) != 0) return {};
        std::vector<std::string> words{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
        std::vector<char*> args;
        for (std::string& word : words) args.push_back(word.data());
        args.push_back(nullptr);
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            // Only calls that are safe between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::close(fds[0]);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp("Xvfb", args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        return number.empty() ? std::string() : ":" + number;
    }
};

bool xdotool(const std::vector<std::string>& args)
{
    auto ran = process::run({.program = "xdotool", .args = args});
    return ran && ran->status.success();
}

// The application's window on a display of its own, driven by real input.
class InputWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The toolkit opens one display per process; ctest runs each case in a process of its own.
        if (gdk_display_get_default()) return;
        auto found = process::run({.program = "sh", .args = {"-c", "command -v Xvfb && command -v xdotool"}});
        if (!found || !found->status.success()) return;
        std::string name = PrivateDisplay::start();
        if (name.empty()) return;
        ::setenv("DISPLAY", name.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GDK_BACKEND", "x11", 1);
        auto* started = new Harness;
        if (started->start(config::build_context())) harness = started;
        else delete started;
    }

    void SetUp() override
    {
        if (!harness) GTEST_SKIP() << "needs Xvfb and xdotool, and a process of its own (as ctest runs it)";
    }

    static inline Harness* harness = nullptr;
};

// The application's window whose web process keeps ending, in a process of its own: the ends it
// counts are its own alone, and its log, written to standard error as a user sees it, goes to a
// file that the test reads.
class CrashingWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (gdk_display_get_default()) return;
        log_dir = new TempDir;
        std::fflush(stderr);
        saved_stderr = ::dup(2);
        int file = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (saved_stderr < 0 || file < 0) return;
        ::dup2(file, 2);
        ::close(file);
        ::setenv("KAVENOR_LOG", "off,shell=warn", 1);
        log::init_from_env();
        auto* started = new Harness;
        if (started->start(config::build_context())) harness = started;
        else delete started;
    }

    static void TearDownTestSuite()
    {
        // The log goes back to the terminal, where a failure's reader finds it.
        if (saved_stderr < 0) return;
        std::fflush(stderr);
        ::dup2(saved_stderr, 2);
        std::cerr << "the shell's log:\n" << shell_log();
    }

    void SetUp() override
    {
        if (!harness) GTEST_SKIP() << "needs a display and a process of its own (as ctest runs it)";
    }

    static std::filesystem::path log_path() { return log_dir->path() / "shell.log"; }
    static std::string shell_log()
    {
        std::ifstream file(log_path());
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // How many lines of the shell's log hold TEXT.
    static int logged(std::string_view text)
    {
        std::istringstream lines(shell_log());
        int count = 0;
        for (std::string line; std::getline(lines, line);) count += line.find(text) != std::string::npos;
        return count;
    }

    static inline TempDir* log_dir = nullptr;
    static inline int saved_stderr = -1;
    static inline Harness* harness = nullptr;
};

// The texts of the labels and buttons below WIDGET, in order.
std::vector<std::string> widget_texts(GtkWidget* widget)
{
    std::vector<std::string> texts;
    if (GTK_IS_LABEL(widget)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    else if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget))) {
        texts.emplace_back(gtk_button_get_label(GTK_BUTTON(widget)));
        return texts;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        for (std::string& text : widget_texts(child)) texts.push_back(std::move(text));
    return texts;
}

GtkWidget* find_button(GtkWidget* widget)
{
    if (GTK_IS_BUTTON(widget)) return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child))
        if (GtkWidget* button = find_button(child)) return button;
    return nullptr;
}
} // namespace

TEST_F(Window, OpensWithItsTitleAtItsSize)
{
    EXPECT_STREQ(gtk_window_get_title(harness->window()), "Ostrilo");
    ASSERT_TRUE(pump_until([] { return harness->view_width() > 0; }));
    EXPECT_EQ(harness->view_width(), 1200);
    EXPECT_EQ(harness->view_height(), 800);

    // The window queries of the default set answer the page.
    EXPECT_EQ(harness->invoke("plugin:window|title"), Json({{"ok", "Ostrilo"}}));
    EXPECT_EQ(harness->invoke("plugin:window|inner_size"), Json({{"ok", {{"width", 1200}, {"height", 800}}}}));
    EXPECT_EQ(harness->invoke("plugin:app|name"), Json({{"ok", "Ostrilo"}}));
    EXPECT_EQ(harness->invoke("plugin:app|version"), Json({{"ok", "0.1.0"}}));

    if (const char* shot = std::getenv("OSTRILO_SCREENSHOT")) {
        bool saved = false;
        webkit_web_view_get_snapshot(
            harness->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                if (texture) {
                    gdk_texture_save_to_png(texture, std::getenv("OSTRILO_SCREENSHOT"));
                    g_object_unref(texture);
                }
                *static_cast<bool*>(data) = true;
            },
            &saved);
        pump_until([&] { return saved; });
        std::cout << "screenshot: " << shot << '\n';
    }
}

TEST_F(Window, CannotBeMadeSmallerThanItsMinimum)
{
    gtk_window_set_default_size(harness->window(), 400, 300);
    ASSERT_TRUE(pump_until([] { return harness->view_width() != 1200; }));
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(harness->view_width(), 960);
    EXPECT_EQ(harness->view_height(), 640);

    gtk_window_set_default_size(harness->window(), 1000, 700);
    ASSERT_TRUE(pump_until([] { return harness->view_width() == 1000 && harness->view_height() == 700; }));
}

TEST_F(Window, PageCallsCommandsAndGetsTheirAnswers)
{
    Json args = {{"text", "snow \xE2\x9D\x84"}, {"list", {1, 2.5, nullptr, true}}};
    EXPECT_EQ(harness->invoke("echo", args), Json({{"ok", args}}));
    // The real dispatcher's own refusal travels back as the error text itself.
    EXPECT_EQ(harness->invoke("login", {{"email", "a@b.c"}}),
              Json({{"err", "invalid args `password` for command `login`: command login missing required key password"}}));

    // Several calls in flight at once are each answered.
    std::string all = harness->evaluate(
        "const calls = []; for (let i = 0; i < 50; i++) calls.push(window.__OSTRILO__.invoke('echo', { i }));"
        "return (await Promise.all(calls)).map((answer) => answer.i);");
    Json expected = Json::array();
    for (int i = 0; i < 50; ++i) expected.push_back(i);
    EXPECT_EQ(Json::parse(all), expected);
}

TEST_F(Window, AnInjectedScriptIsAnsweredFromTheStart)
{
    EXPECT_EQ(harness->evaluate("return await window.earlyCall"), R"({"early":true})");
}

TEST_F(Window, UnknownCommandsAreNotFound)
{
    EXPECT_EQ(harness->invoke("no_such_command"), Json({{"err", "Command no_such_command not found"}}));
    EXPECT_EQ(harness->invoke("Login"), Json({{"err", "Command Login not found"}}));
    EXPECT_EQ(harness->invoke("plugin:window|frobnicate"), Json({{"err", "Command plugin:window|frobnicate not found"}}));
}

TEST_F(Window, RefusesAWindowSetter)
{
    Json answer = harness->invoke("plugin:window|set_title", {{"title", "Hijacked"}});
    ASSERT_TRUE(answer.contains("err")) << answer;
    std::string text = answer["err"];
    EXPECT_NE(text.find("plugin:window|set_title"), std::string::npos) << text;
    EXPECT_NE(text.find("not allowed"), std::string::npos) << text;
    EXPECT_STREQ(gtk_window_get_title(harness->window()), "Ostrilo");
}

TEST_F(Window, DeliversEmittedEventsToListeners)
{
    ASSERT_EQ(harness->evaluate("window.got = []; window.stop = await window.__OSTRILO__.listen('restore://progress', "
                                "(p) => window.got.push(p)); return true"),
              "true");
    const std::string first = R"({"step":"fetch","message":"Downloading snapshot...","done":false,"current":null,"total":null})";
    const std::string second = R"({"step":"apps","message":"✓ Visual Studio Code","done":false,"current":1,"total":3})";
    // From a worker thread, as the restore sends them; one event nobody listens for in between.
    std::thread([sink = harness->handle->event_sink(), first, second] {
        sink("restore://progress", first);
        sink("other://event", "1");
        sink("restore://progress", second);
    }).join();
    ASSERT_TRUE(pump_until([] { return harness->evaluate("return window.got.length") == "2"; }));
    EXPECT_EQ(Json::parse(harness->evaluate("return window.got")), Json::array({Json::parse(first), Json::parse(second)}));

    // Events a command sends reach the page before its answer.
    EXPECT_EQ(harness->evaluate("await window.__OSTRILO__.invoke('emit_then_answer'); return window.got.length"), "3");

    // The page's own emit reaches its listeners too; after unlisten nothing more arrives.
    harness->invoke("plugin:event|emit", {{"event", "restore://progress"}, {"payload", {{"from", "page"}}}});
    ASSERT_TRUE(pump_until([] { return harness->evaluate("return window.got.length") == "4"; }));
    harness->evaluate("window.stop(); return true");
    harness->invoke("echo");  // the unlisten call is ahead of this one
    harness->handle->emit("restore://progress", first);
    harness->invoke("echo");
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(harness->evaluate("return window.got.length"), "4");

    EXPECT_EQ(harness->invoke("plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}}).value("err", ""),
              "invalid event name `bad name!`: only letters, digits, '-', '/', ':' and '_' are allowed");
}

TEST_F(Window, RefusesCallsFromOtherOrigins)
{
    // A remote page in the window gets no bridge, and its direct messages are refused.
    {
        LoadEvents finished(harness->view(), WEBKIT_LOAD_FINISHED);
        ASSERT_TRUE(shell::load_html(*harness->handle, "main", "<p>elsewhere</p>", "https://example.com/"));
        ASSERT_TRUE(pump_until([&] { return finished.count() > 0; }));
    }
    EXPECT_EQ(harness->evaluate("return typeof window.__OSTRILO__"), R"("undefined")");
    std::string reply = harness->evaluate("try { await window.webkit.messageHandlers.ostrilo.postMessage("
                                          "JSON.stringify({ cmd: 'echo', args: {} })); return 'answered'; } catch (e) { return e.message; }");
    EXPECT_EQ(reply.substr(0, 2), R"("0)") << reply;
    EXPECT_NE(reply.find("https://example.com"), std::string::npos) << reply;

    ASSERT_TRUE(harness->load_app_page("/index.html"));
}

TEST_F(Window, AFailureOfTheWebViewReachesThePageUnchanged)
{
    // Without its message handler the web view itself refuses the call: the page gets that
    // refusal as it is, an error object and not a text of the core's.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(harness->view());
    webkit_user_content_manager_unregister_script_message_handler(content, "ostrilo", nullptr);
    std::string failure = harness->evaluate(
        "try { await window.__OSTRILO__.invoke('echo', {}); return 'answered'; } "
        "catch (e) { return { text: typeof e === 'string', error: e instanceof Error, name: e.name }; }");
    EXPECT_EQ(Json::parse(failure), Json({{"text", false}, {"error", true}, {"name", "InvalidAccessError"}}));

    // A new page takes the handler up again.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ostrilo", nullptr);
    ASSERT_TRUE(shell::load_uri(*harness->handle, "main", "ostrilo://localhost/index.html"));
    ASSERT_TRUE(pump_until([] { return harness->invoke("echo", {{"a", 1}}).contains("ok"); }));
    EXPECT_EQ(harness->invoke("echo", {{"a", 1}}), Json({{"ok", {{"a", 1}}}}));
}

TEST_F(Window, APageThatComesBackIsAnsweredAndHearsItsEvents)
{
    // Only the shell takes the window to another document and back (the page's own attempts are
    // refused, see below); whatever brings the first page back, its calls are answered and it hears
    // the events it listens for. Each document is told by its address at its commit: its router
    // may send a visitor without a session on to the log-in route at any time after that.
    {
        LoadEvents committed(harness->view(), WEBKIT_LOAD_COMMITTED);
        LoadEvents finished(harness->view(), WEBKIT_LOAD_FINISHED);
        ASSERT_TRUE(shell::load_uri(*harness->handle, "main", "ostrilo://localhost/devices"));
        ASSERT_TRUE(pump_until([&] { return finished.count() == 1 && harness->page_ready(); }));
        ASSERT_TRUE(shell::go_back(*harness->handle, "main"));
        ASSERT_TRUE(pump_until([&] { return finished.count() == 2 && harness->page_ready(); }));
        ASSERT_EQ(committed.count(), 2);
        EXPECT_EQ(committed.uris()[0], "ostrilo://localhost/devices");
        // Back, on the first document's route.
        EXPECT_NE(committed.uris()[1], "ostrilo://localhost/devices");
        EXPECT_TRUE(committed.uris()[1].starts_with("ostrilo://localhost/")) << committed.uris()[1];
    }

    EXPECT_EQ(harness->invoke("echo", {{"back", true}}), Json({{"ok", {{"back", true}}}}));
    ASSERT_EQ(harness->evaluate("window.got = []; await window.__OSTRILO__.listen('restore://progress', (p) => window.got.push(p)); return true"),
              "true");
    std::thread([sink = harness->handle->event_sink()] { sink("restore://progress", R"({"step":"fetch"})"); }).join();
    ASSERT_TRUE(pump_until([] { return harness->evaluate("return window.got.length") == "1"; })) << harness->evaluate("return window.got");
    EXPECT_EQ(harness->evaluate("return window.got"), R"([{"step":"fetch"}])");
}

// What a page may try to take its window to another document, or to open a second one.
struct LeavingCase {
    std::string_view name;
    std::string_view script;  // `remote` is a page of a loopback server
};
constexpr LeavingCase leaving_cases[] = {
    {"history.back() into the document before", "history.back()"},
    {"location.assign of its own route", "location.assign('/devices')"},
    {"location.assign of a remote page", "location.assign(remote)"},
    {"location.href of about:blank", "location.href = 'about:blank'"},
    {"location.reload()", "location.reload()"},
    {"window.open", "window.open('/devices'); window.open(remote, 'named')"},
    {"a click on a link with target _blank", "const a = document.createElement('a'); a.href = '/devices'; a.target = '_blank';"
                                             "document.body.appendChild(a); a.click(); a.remove()"},
    {"a Ctrl+click and a middle click on a link", "const a = document.createElement('a'); a.href = '/devices'; document.body.appendChild(a);"
                                                  "a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));"
                                                  "a.dispatchEvent(new MouseEvent('auxclick', { bubbles: true, cancelable: true, button: 1 })); a.remove()"},
    {"a form sent", "const f = document.createElement('form'); f.action = remote; f.method = 'post';"
                    "document.body.appendChild(f); f.submit(); f.remove()"},
    {"a link that downloads", "const a = document.createElement('a'); a.href = '/index.html'; a.download = 'page.html';"
                              "document.body.appendChild(a); a.click(); a.remove()"},
    {"an anchor of the address it left by the History API", "const left = location.href; history.pushState({}, '', '/register');"
                                                             "location.assign(left + '#part')"},
    {"a move to an anchor of the page", "location.hash = 'part'"},
    {"a frame that is loaded", "const frame = document.createElement('iframe'); frame.src = remote; document.body.appendChild(frame)"},
};

TEST_F(Window, ThePageCannotLeaveItsDocumentNorOpenAnother)
{
    LoopbackPage remote("<!doctype html><p>remote</p>");
    ASSERT_NE(remote.port(), 0);
    for (const LeavingCase& c : leaving_cases) {
        SCOPED_TRACE(c.name);
        // Each act starts from a document of the shell's own, on a route that stays, with another
        // document before it in the history: one that leaves fails its own case and no other.
        ASSERT_TRUE(harness->fresh_marked_page("/register"));
        LoadEvents started(harness->view(), WEBKIT_LOAD_STARTED);
        guint toplevels = g_list_model_get_n_items(gtk_window_get_toplevels());
        int requests = remote.requests();
        harness->evaluate("const remote = " + ostrilo::json::quote(remote.uri()) + "; " + std::string(c.script) + "; return true");
        // Time for whatever the act would load, open or download.
        pump_until([] { return false; }, std::chrono::milliseconds(400));
        harness->expect_document_kept(started, toplevels, c.name);
        EXPECT_EQ(remote.requests(), requests);
        EXPECT_TRUE(harness->hears_an_event());
    }
}

// A response of the shell's own load that would be saved rather than shown: the shell never
// downloads, and the page stays as it was.
TEST_F(Window, AResponseThatWouldBeSavedIsRefused)
{
    struct Saved {
        std::string_view name;
        std::string type;
        std::string disposition;
    };
    const Saved cases[] = {
        {"an attachment", "text/html; charset=utf-8", "attachment; filename=\"page.html\""},
        {"a type the view does not show", "application/octet-stream", ""},
    };
    for (const Saved& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPage saved("<!doctype html><p>saved</p>", c.type, c.disposition);
        ASSERT_NE(saved.port(), 0);
        ASSERT_TRUE(harness->fresh_marked_page("/register"));
        guint toplevels = g_list_model_get_n_items(gtk_window_get_toplevels());
        LoadEvents failed(harness->view(), WEBKIT_LOAD_FINISHED);
        ASSERT_TRUE(shell::load_uri(*harness->handle, "main", saved.uri()));
        // The refused load ends, once, where the page was.
        ASSERT_TRUE(pump_until([&] { return saved.requests() > 0 && failed.count() > 0; })) << "the load did not end";
        pump_until([] { return false; }, std::chrono::milliseconds(400));
        ASSERT_EQ(failed.count(), 1);
        EXPECT_EQ(failed.uris()[0], "ostrilo://localhost/register");
        EXPECT_FALSE(webkit_web_view_is_loading(harness->view()));
        harness->expect_page_kept(toplevels, c.name);
        EXPECT_TRUE(harness->hears_an_event());
    }
}

// The web process ends under the page (here it is killed, as a crash or the system's memory
// killer would end it): the window loads the application's page anew, which is answered and hears
// its events.
TEST_F(Window, APageWhoseProcessEndsIsLoadedAnew)
{
    ASSERT_TRUE(harness->fresh_marked_page("/register"));
    std::vector<pid_t> killed = ostrilo::testing::kill_web_processes();
    ASSERT_FALSE(killed.empty()) << "no web process of this test's own was found";
    LoadEvents finished(harness->view(), WEBKIT_LOAD_FINISHED);
    ASSERT_TRUE(pump_until([&] { return finished.count() > 0 && harness->page_ready(); }))
        << "the window did not load its page again; it is at " << webkit_web_view_get_uri(harness->view());
    for (pid_t pid : ostrilo::testing::web_processes()) EXPECT_EQ(std::count(killed.begin(), killed.end(), pid), 0) << pid;
    EXPECT_EQ(harness->evaluate("return window.marker ?? 'new'"), R"("new")");
    EXPECT_EQ(harness->invoke("echo", {{"after", "the crash"}}), Json({{"ok", {{"after", "the crash"}}}}));
    EXPECT_EQ(harness->invoke("plugin:window|title"), Json({{"ok", "Ostrilo"}}));
    ASSERT_TRUE(harness->listen_heard());
    EXPECT_TRUE(harness->hears_an_event());
}

// A page whose web process ends at every load (here it is killed each time the page has loaded):
// the first two ends within a minute load it anew, the third gives it up. Nothing is loaded any
// more, the log says so once as an error, and the window shows a notice of its own whose button
// brings the page back with its ends counted afresh: two more reloads, then the notice again.
TEST_F(CrashingWindow, APageWhoseProcessKeepsEndingIsGivenUpUntilTheUserLoadsItAgain)
{
    const std::string given_up = " error shell] window `main`: its web process ended 3 times within a minute "
                                 "(last: it crashed or was killed); the page is no longer loaded";
    const std::string reloaded = " warning shell] window `main`: its web process ended (it crashed or was killed); "
                                 "loading the application's page anew";
    std::vector<pid_t> killed;
    auto kill_the_page = [&] {
        std::vector<pid_t> now = ostrilo::testing::kill_web_processes();
        killed.insert(killed.end(), now.begin(), now.end());
        return !now.empty();
    };
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int end = 1; end < 3; ++end) {
            SCOPED_TRACE("end " + std::to_string(end));
            LoadEvents finished(harness->view(), WEBKIT_LOAD_FINISHED);
            ASSERT_TRUE(kill_the_page()) << "no web process of this test's own was found";
            ASSERT_TRUE(pump_until([&] { return finished.count() > 0 && harness->page_ready(); }))
                << "the window did not load its page again; it is at " << webkit_web_view_get_uri(harness->view());
            EXPECT_EQ(shell::native_notice(*harness->handle, "main"), nullptr);
        }

        LoadEvents started(harness->view(), WEBKIT_LOAD_STARTED);
        ASSERT_TRUE(kill_the_page());
        ASSERT_TRUE(pump_until([&] { return shell::native_notice(*harness->handle, "main") != nullptr; }, std::chrono::seconds(10)))
            << "the third end within a minute did not give the page up";
        // Time for a load that would start another process.
        pump_until([] { return false; }, std::chrono::seconds(2));
        EXPECT_EQ(started.count(), 0);
        for (pid_t pid : ostrilo::testing::web_processes())
            EXPECT_EQ(std::count(killed.begin(), killed.end(), pid), 1) << "a new web process " << pid << " after the page was given up";
        EXPECT_EQ(logged(given_up), round) << shell_log();
        EXPECT_EQ(logged(reloaded), 2 * round) << shell_log();

        // The notice, drawn in place of the view, and its button.
        GtkWidget* notice = shell::native_notice(*harness->handle, "main");
        ASSERT_NE(notice, nullptr);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(notice); }));
        EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(harness->view())));
        std::vector<std::string> texts = widget_texts(notice);
        ASSERT_EQ(texts.size(), 3U);
        EXPECT_EQ(texts[0], "The page stopped working");
        EXPECT_NE(texts[1].find("ended 3 times within a minute; the last time it crashed or was stopped."), std::string::npos) << texts[1];
        EXPECT_EQ(texts[2], "Load the page again");
        GtkWidget* button = find_button(notice);
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(gtk_widget_has_focus(button));

        LoadEvents finished(harness->view(), WEBKIT_LOAD_FINISHED);
        gtk_widget_activate(button);
        ASSERT_TRUE(pump_until([&] { return finished.count() > 0 && harness->page_ready(); }))
            << "the button did not bring the page back";
        EXPECT_EQ(shell::native_notice(*harness->handle, "main"), nullptr);
        EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(harness->view())));
        EXPECT_EQ(harness->invoke("echo", {{"after", "the notice"}}), Json({{"ok", {{"after", "the notice"}}}}));
        ASSERT_TRUE(harness->listen_heard());
        EXPECT_TRUE(harness->hears_an_event());
    }
    // The window process itself lived through it all.
    EXPECT_EQ(harness->invoke("plugin:window|title"), Json({{"ok", "Ostrilo"}}));
}

// A page that stays up for the period has its ends counted afresh. With the period shortened, two
// ends within it load the page anew; the page then stays up past the period, and its next end loads
// it anew too, as the first of a new count, whose own third end gives the page up.
TEST_F(CrashingWindow, APageThatStaysUpForThePeriodHasItsEndsCountedAfresh)
{
    // Long enough for the three ends of the new count, a page load after each, on a busy machine.
    constexpr auto period = std::chrono::seconds(30);
    ASSERT_TRUE(shell::set_process_end_period(*harness->handle, "main", period));
    auto notice = [] { return shell::native_notice(*harness->handle, "main"); };
    // Ends the page's web process, and says what became of the page.
    auto end_the_page = [&]() -> std::string {
        LoadEvents finished(harness->view(), WEBKIT_LOAD_FINISHED);
        if (ostrilo::testing::kill_web_processes().empty()) return "no web process of this test's own was found";
        // A page given up loads nothing, so the page is asked for its bridge only after a load.
        if (!pump_until([&] { return notice() || (finished.count() > 0 && harness->page_ready()); }))
            return std::string("neither loaded anew nor given up; at ") + webkit_web_view_get_uri(harness->view());
        return notice() ? "given up" : "loaded anew";
    };

    ASSERT_EQ(end_the_page(), "loaded anew");
    // The first end has been counted by now.
    const auto counted = std::chrono::steady_clock::now();
    ASSERT_EQ(end_the_page(), "loaded anew");
    pump_until([&] { return std::chrono::steady_clock::now() - counted > period; }, period + std::chrono::seconds(1));

    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_EQ(end_the_page(), "loaded anew") << "the page that stayed up for the period was given up at its third end";
    ASSERT_EQ(end_the_page(), "loaded anew");
    EXPECT_EQ(end_the_page(), "given up");
    ASSERT_LT(std::chrono::steady_clock::now() - restarted, period) << "the new count's ends took longer than the period";
    EXPECT_EQ(logged("loading the application's page anew"), 4) << shell_log();
    EXPECT_EQ(logged("its web process ended 3 times"), 1) << shell_log();
}

TEST_F(Window, ThePageMovesWithinItsDocument)
{
    // The router's moves, and its history inside the document both ways, once the page has been
    // sent to the log-in route.
    ASSERT_TRUE(pump_until([] { return harness->evaluate("return location.pathname") == R"("/login")"; }));
    ASSERT_EQ(harness->evaluate("window.marker = 'moved';"
                                "history.pushState({}, '', '/register'); history.pushState({}, '', '/login');"
                                "const popped = () => new Promise((done) => addEventListener('popstate', done, { once: true }));"
                                "let pop = popped(); history.back(); await pop; const back = location.pathname;"
                                "pop = popped(); history.forward(); await pop;"
                                "return [window.marker, back, location.pathname]"),
              R"(["moved","/register","/login"])");
    ASSERT_TRUE(pump_until([] { return std::string_view(webkit_web_view_get_uri(harness->view())) == "ostrilo://localhost/login"; }));
    EXPECT_EQ(harness->invoke("echo", {{"moved", true}}), Json({{"ok", {{"moved", true}}}}));
}

// What a user does to a link with the mouse and the keyboard: real input, which WebKit may turn into
// another document or a new window when the page leaves it alone. A click of BUTTON with MODIFIER
// held, or KEY on the focused link.
struct InputCase {
    std::string_view name;
    std::string modifier;
    int button = 0;
    std::string key;
};

TEST_F(InputWindow, NoClickOrKeyOnALinkLeavesTheDocument)
{
    std::string window = ostrilo::testing::x11_window_id(harness->window());
    ASSERT_FALSE(window.empty()) << "the window is not an X11 window";
    // A plain link that covers the page, which the page does not handle: whatever WebKit makes of
    // the act reaches the shell.
    ASSERT_EQ(harness->evaluate("window.marker = 'kept'; window.acts = [];"
                                "const a = document.createElement('a'); a.id = 'probe'; a.href = '/devices'; a.textContent = 'probe';"
                                "a.style.cssText = 'position:fixed;inset:0;z-index:2147483647;display:block;background:white';"
                                "a.addEventListener('mousemove', () => { window.pointed = true; });"
                                "for (const type of ['click', 'auxclick'])"
                                "  a.addEventListener(type, (e) => window.acts.push(type + ' ' + e.button + ' ' + [e.ctrlKey, e.shiftKey, e.altKey].map(Number).join('')));"
                                "document.body.appendChild(a); return true"),
              "true");
    // The pointer's input reaches the page: a window that the X server has not mapped and drawn
    // yet, which a loaded machine takes a while for, drops the events it gets meanwhile.
    ASSERT_TRUE(pump_until([&, step = 0]() mutable {
        if (harness->evaluate("return window.pointed === true") == "true") return true;
        std::string x = std::to_string(300 + step++ % 2 * 10);
        xdotool({"mousemove", "--window", window, x, x});
        pump_until([] { return false; }, std::chrono::milliseconds(200));
        return false;
    })) << "the pointer never reached the page";
    LoadEvents started(harness->view(), WEBKIT_LOAD_STARTED);
    guint toplevels = g_list_model_get_n_items(gtk_window_get_toplevels());
    const std::vector<InputCase> cases = {
        {"Ctrl+click", "ctrl", 1, ""},
        {"Shift+click", "shift", 1, ""},
        {"Alt+click", "alt", 1, ""},
        {"middle click", "", 2, ""},
        {"Ctrl+Enter", "", 0, "ctrl+Return"},
        {"Shift+Enter", "", 0, "shift+Return"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const InputCase& c = cases[i];
        SCOPED_TRACE(c.name);
        std::vector<std::string> act;
        if (c.button) {
            act = {"mousemove", "--window", window, "300", "300"};
            if (!c.modifier.empty()) act.insert(act.end(), {"keydown", c.modifier});
            act.insert(act.end(), {"click", std::to_string(c.button)});
            if (!c.modifier.empty()) act.insert(act.end(), {"keyup", c.modifier});
        } else {
            gtk_widget_grab_focus(GTK_WIDGET(harness->view()));
            ASSERT_TRUE(xdotool({"windowfocus", window}));
            harness->evaluate("document.getElementById('probe').focus(); return true");
            act = {"key", c.key};
        }
        ASSERT_TRUE(xdotool(act));
        // The act arrived as a click of the link, not stopped by the page.
        ASSERT_TRUE(pump_until([&] { return harness->evaluate("return window.acts.length") == std::to_string(i + 1); }, std::chrono::seconds(15)))
            << harness->evaluate("return window.acts");
        // Time for whatever the act would load or open.
        pump_until([] { return false; }, std::chrono::milliseconds(500));
        harness->expect_document_kept(started, toplevels, c.name);
    }
    EXPECT_EQ(harness->evaluate("return window.acts"),
              R"(["click 0 100","click 0 010","click 0 001","auxclick 1 000","click 0 100","click 0 010"])");
}

TEST_F(DevServerWindow, ItsPageIsAnsweredAndPagesOnOtherLocalPortsAreNot)
{
    std::string page = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
    EXPECT_EQ(webkit_web_view_get_uri(harness->view()), page);
    EXPECT_EQ(harness->evaluate("return await window.earlyCall"), R"({"early":true})");
    EXPECT_EQ(harness->invoke("echo", {{"from", "development"}}), Json({{"ok", {{"from", "development"}}}}));
    EXPECT_EQ(harness->invoke("plugin:window|title"), Json({{"ok", "Ostrilo"}}));

    // The same host on another port gets nothing answered.
    LoopbackPage other("<!doctype html><p>another server</p>");
    ASSERT_NE(other.port(), 0);
    std::string elsewhere = "http://127.0.0.1:" + std::to_string(other.port());
    harness->calls.clear();
    ASSERT_TRUE(shell::load_uri(*harness->handle, "main", elsewhere + "/"));
    ASSERT_TRUE(pump_until([&] {
        return webkit_web_view_get_uri(harness->view()) == elsewhere + "/" && !webkit_web_view_is_loading(harness->view());
    }));
    std::string refusal = "Commands are not allowed from " + elsewhere + ": only the application's own pages may call them";
    for (const char* name : {"echo", "logout", "plugin:window|title"}) {
        std::string answer = harness->evaluate(
            "if (!window.__OSTRILO__) return 'no bridge';"
            "try { await window.__OSTRILO__.invoke(" + ostrilo::json::quote(name) + ", {}); return 'answered'; }"
            "catch (e) { return typeof e === 'string' ? e : 'not a string: ' + String(e); }");
        if (answer != R"("no bridge")") {
            EXPECT_EQ(answer, ostrilo::json::quote(refusal)) << name;
        }
    }
    std::string raw = harness->evaluate("try { return await window.webkit.messageHandlers.ostrilo.postMessage("
                                        "JSON.stringify({ cmd: 'echo', args: {} })); } catch (e) { return e.message; }");
    EXPECT_EQ(raw, ostrilo::json::quote("0" + ostrilo::json::quote(refusal)));
    EXPECT_EQ(harness->calls, std::vector<std::string>{});
}

// What a frame tries: a command of the program, a test command, a shell command and a forged
// progress event, each posted raw to every handler name of the shell, and its report posted to
// the page that holds it.
constexpr std::string_view frame_script = R"JS(
(async () => {
  const calls = [
    ["logout", {}],
    ["echo", { from: "frame" }],
    ["plugin:window|title", {}],
    ["plugin:event|emit", { event: "restore://progress", payload: { step: "done", message: "Restore completed successfully.", done: true, current: null, total: null } }],
  ];
  const handlers = window.webkit && window.webkit.messageHandlers;
  const report = { bridge: typeof window.__OSTRILO__, answers: [] };
  for (const name of ["ostrilo", "ostrilo_bridge"]) {
    const handler = handlers && handlers[name];
    if (!handler) { report.answers.push(name + ": absent"); continue; }
    for (const [cmd, args] of calls) {
      let answer;
      try { answer = "answered " + String(await handler.postMessage(JSON.stringify({ cmd, args }))); }
      catch (e) { answer = e instanceof Error ? e.message : "threw " + String(e); }
      report.answers.push(name + " " + cmd + ": " + answer);
    }
  }
  parent.postMessage(JSON.stringify(report), "*");
})();
)JS";

TEST_F(Window, FramesOfThePageCannotReachTheBridge)
{
    std::string frame_page = "<!doctype html><p>frame</p><script>" + std::string(frame_script) + "</script>";
    LoopbackPage server(frame_page);
    ASSERT_NE(server.port(), 0) << "no loopback port for the frame's server";
    std::string http_frame = server.uri() + "frame.html";

    // Frames that load a document load nothing; a frame whose document the page writes itself
    // runs the script, and its messages carry no key.
    harness->calls.clear();
    ASSERT_EQ(harness->evaluate("window.reports = []; window.addEventListener('message', (e) => window.reports.push(e.data));"
                                "window.got = []; window.stopGot = await window.__OSTRILO__.listen('restore://progress', (p) => window.got.push(p));"
                                "for (const src of ['data:text/html,' + encodeURIComponent(" + ostrilo::json::quote(frame_page) + "), " +
                                ostrilo::json::quote(http_frame) + "]) {"
                                "  const frame = document.createElement('iframe'); frame.className = 'foreign'; frame.src = src;"
                                "  document.body.appendChild(frame); }"
                                "const written = document.createElement('iframe'); written.className = 'foreign';"
                                "document.body.appendChild(written);"
                                "written.contentDocument.open(); written.contentDocument.write(" + ostrilo::json::quote(frame_page) + ");"
                                "written.contentDocument.close();"
                                "return true"),
              "true");
    ASSERT_TRUE(pump_until([] { return harness->evaluate("return window.reports.length") == "1"; }))
        << harness->evaluate("return window.reports");
    pump_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(harness->evaluate("return window.reports.length"), "1");
    EXPECT_EQ(server.requests(), 0);

    const std::string refusal = "0\"Commands are not allowed from ";
    for (const Json& text : Json::parse(harness->evaluate("return window.reports"))) {
        Json report = Json::parse(text.get<std::string>(), nullptr, false);
        SCOPED_TRACE(report.dump());
        EXPECT_EQ(report.value("bridge", ""), "undefined");
        for (const Json& answer : report["answers"]) {
            std::string line = answer;
            if (line.starts_with("ostrilo_bridge")) {
                EXPECT_EQ(line, "ostrilo_bridge: absent");
                continue;
            }
            std::size_t colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos) << line;
            std::string reply = line.substr(colon + 2);
            EXPECT_TRUE(reply.starts_with(refusal)) << line;
            EXPECT_NE(reply.find("only the application's own pages may call them"), std::string::npos) << line;
        }
        EXPECT_EQ(report["answers"].size(), 5U);
    }
    // Nothing of the frames reached a command, and no forged event reached the page.
    EXPECT_EQ(harness->calls, std::vector<std::string>{});
    EXPECT_EQ(harness->invoke("echo", {{"from", "page"}}), Json({{"ok", {{"from", "page"}}}}));
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_EQ(harness->evaluate("return window.got"), "[]");

    // The page itself is still answered and hears its own events.
    EXPECT_EQ(harness->invoke("plugin:window|title"), Json({{"ok", "Ostrilo"}}));
    harness->invoke("plugin:event|emit", {{"event", "restore://progress"}, {"payload", {{"from", "page"}}}});
    ASSERT_TRUE(pump_until([] { return harness->evaluate("return window.got.length") == "1"; }));
    EXPECT_EQ(harness->evaluate("return window.got"), R"([{"from":"page"}])");
    harness->evaluate("window.stopGot(); for (const frame of document.querySelectorAll('iframe.foreign')) frame.remove(); return true");
}

// Last in the file: it closes the window that the cases above share.
TEST_F(Window, AClosedWindowIsNoLongerReached)
{
    ASSERT_EQ(harness->evaluate("window.stopClosed = await window.__OSTRILO__.listen('restore://progress', () => {}); return true"), "true");
    webkit_web_view_evaluate_javascript(harness->view(), "window.__OSTRILO__.invoke('hold')", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(pump_until([] { return bool(harness->held); }));

    gtk_window_destroy(harness->window());
    EXPECT_EQ(harness->window(), nullptr);
    EXPECT_EQ(harness->view(), nullptr);

    // A running command's events and answer still arrive, from a worker, and go nowhere.
    std::thread([sink = harness->handle->event_sink(), respond = std::move(harness->held)] {
        sink("restore://progress", R"({"step":"fetch","message":"Downloading snapshot...","done":false,"current":null,"total":null})");
        respond({true, "null"});
    }).join();
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(harness->handle->core().window("main"), nullptr);
}
