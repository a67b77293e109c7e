// The application's life: the handle, the builder and the application that the program holds, the
// start of the toolkit and of the web context with the scheme that serves the application's pages,
// the loop, the one posting function onto it, and the quit.

#include "shell/gtk/window_parts_gtk.hpp"

#include "shell/assets.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace ostrilo::shell {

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

void AppCore::quit(int exit_code)
{
    post([this, exit_code] {
        m_exit_code = exit_code;
        g_application_quit(G_APPLICATION(m_app));
    });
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
