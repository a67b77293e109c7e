// The baseline of the start-up benchmark: a bare WebKitGTK program that shows the same page as
// the application (the front end's build output, read from its folder) in a window of the same
// size, with the same first-frame probe. It reports on standard output, one line each:
//   first_frame                the page's first frame after it loaded
//   round_trip_median_us <n>   after SIGUSR1: 2,000 sequential calls from the page in the form of
//                              the application's (a key and the call's JSON text posted to a
//                              script message handler with a reply, the answer read back as the
//                              text of the reply's error), each answered at once on arrival; the
//                              median time between one call's arrival and the next one's
// and runs until it is stopped.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "report.hpp"

#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <string>
#include <vector>

namespace {

const char* probe = R"JS((() => {
  window.addEventListener("load", () => {
    requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.probe.postMessage("first_frame")));
  });
  const calls = window.webkit.messageHandlers.calls;
  const key = "0".repeat(64);
  window.__roundTrips = async () => {
    for (let i = 0; i < 2000; i++) {
      try {
        await calls.postMessage(key + JSON.stringify({ cmd: "logout", args: {} }));
      } catch (answer) {
        JSON.parse(answer.message.slice(1));
      }
    }
    window.webkit.messageHandlers.probe.postMessage("round_trips_done");
  };
})();)JS";

using startup_report::Clock;

// Touched on the main thread only.
std::vector<Clock::time_point> arrivals;
WebKitWebView* page_view = nullptr;

using startup_report::line;

const char* media_type(const std::string& path)
{
    auto ends = [&](const char* ext) { return path.size() >= std::strlen(ext) && path.compare(path.size() - std::strlen(ext), std::string::npos, ext) == 0; };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer)
{
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::string file = std::string(OSTRILO_PAGE_DIR) + path;
    if (!g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) {
        file = std::string(OSTRILO_PAGE_DIR) + "/index.html";
        path = "/index.html";
    }
    char* data = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(file.c_str(), &data, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, media_type(path));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_probe(WebKitUserContentManager*, JSCValue* value, gpointer)
{
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (message == "round_trips_done") line("round_trip_median_us " + std::to_string(startup_report::median_interval_us(arrivals)));
    else line("first_frame");
}

// Answered at once, as text, the way the application answers (see the shell's `reply_text`).
gboolean on_call(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply, gpointer)
{
    arrivals.push_back(Clock::now());
    webkit_script_message_reply_return_error_message(reply, "1null");
    return TRUE;
}

void activate(GtkApplication* app, gpointer)
{
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "app");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(probe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content, "probe", nullptr);
    g_signal_connect(content, "script-message-received::probe", G_CALLBACK(on_probe), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "calls", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::calls", G_CALLBACK(on_call), nullptr);

    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    auto* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    gtk_widget_set_size_request(view, 960, 640);
    gtk_window_set_child(GTK_WINDOW(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    page_view = WEBKIT_WEB_VIEW(view);
    arrivals.reserve(2000);
    g_unix_signal_add(SIGUSR1, +[](gpointer) -> gboolean {
        arrivals.clear();
        webkit_web_view_evaluate_javascript(page_view, "window.__roundTrips()", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return G_SOURCE_CONTINUE;
    }, nullptr);
    gtk_window_present(GTK_WINDOW(window));
}

} // namespace

int main()
{
    GtkApplication* app = gtk_application_new("com.ostrilo.bench.bare", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
    return g_application_run(G_APPLICATION(app), 0, nullptr);
}
