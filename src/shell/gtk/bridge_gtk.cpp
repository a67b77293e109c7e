// The page bridge on WebKitGTK: the scripts that give a page `invoke` and `listen`, the handlers of
// its calls and of its key, the answers sent back as text, and the delivery of events to the pages
// that listen for them.

#include "shell/gtk/window_parts_gtk.hpp"

#include "core/json.hpp"
#include "shell/bridge.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrilo::shell {
namespace {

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

// The page's calls, and whatever frames post.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    if (!window->is_open()) return FALSE;
    window->core->handle_call(*window, reply, value);
    return TRUE;
}

// The page's key, from the bridge's world of the top frame.
gboolean on_key_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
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

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<WindowState*>(data);
    window->listeners.clear();
    window->pending_events.clear();
}

} // namespace

WebKitUserContentManager* make_bridge_content(WindowState& window, std::span<const std::string> scripts)
{
    const AppContext& context = window.core->context();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string page_pattern = std::string(app_origin) + "/*";
    std::string dev_pattern;
    std::vector<const char*> allow{page_pattern.c_str()};
    if (context.frontend.use_dev_server && !context.frontend.dev_url.empty()) {
        dev_pattern = dev_server_pattern(context.frontend.dev_url);
        if (dev_pattern.empty()) warn("the development server's address " + context.frontend.dev_url + " is not a URI");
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
    for (const std::string& script : scripts) add_script(script, nullptr);
    auto connect_handler = [&](std::string_view name, const char* world_name, auto callback) {
        std::string text(name);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, text.c_str(), world_name);
        std::string signal = "script-message-with-reply-received::" + text;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(callback), &window);
    };
    connect_handler(bridge_handler_name, nullptr, on_message);
    connect_handler(key_handler_name, world.c_str(), on_key_message);
    return content;
}

void connect_bridge(WindowState& window)
{
    g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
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

void AppCore::emit(std::string_view event, std::string payload_json)
{
    post([this, event = std::string(event), payload = std::move(payload_json)] { deliver(event, payload); });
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

} // namespace ostrilo::shell
