// The baseline of the start-up benchmark: a bare WebKitGTK program that shows the same page as
// the application (the front end's build output, read from its folder) in a window of the same
// size, with the same first-frame probe. Prints "first_frame" on standard output and runs until
// it is stopped.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* probe = R"JS(window.addEventListener("load", () => {
  requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.probe.postMessage("first_frame")));
});)JS";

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

void on_probe(WebKitUserContentManager*, JSCValue*, gpointer)
{
    std::fputs("first_frame\n", stdout);
    std::fflush(stdout);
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

    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    auto* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    gtk_widget_set_size_request(view, 960, 640);
    gtk_window_set_child(GTK_WINDOW(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    gtk_window_present(GTK_WINDOW(window));
}

} // namespace

int main()
{
    GtkApplication* app = gtk_application_new("com.ostrilo.bench.bare", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
    return g_application_run(G_APPLICATION(app), 0, nullptr);
}
