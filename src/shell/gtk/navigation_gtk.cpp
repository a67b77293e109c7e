// The one document that a window holds: the web view's navigation policy, which refuses every move
// to another document but the shell's own loads, the refused `window.open`, the view's menu without
// the items that would leave the page, and the view's settings that keep no page for later.

#include "shell/gtk/window_parts_gtk.hpp"

#include <string>
#include <vector>

namespace ostrilo::shell {
namespace {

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

// The window holds one document, since the session lives in that page's memory: every move of the
// view to another document is refused here, whatever asked for it (a link with or without a
// modifier or another mouse button, a key, a form, a script, a drop, the history, a reload, or
// whatever WebKit offers later), except the shell's own loads. The signal does not say which frame
// navigates, so frames load nothing either; the application has none. Moves within the document
// go on: the History API and traversal through its entries never come here. A move to an anchor
// does come here and is refused with the rest: the view's address, the one thing that would tell
// it apart, lags behind the document's after the page moves through its own history, and a
// stale address would let the load of another document through. The application has no anchors.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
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

// `window.open` asks for a view of its own without a policy decision first.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data)
{
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    log_refusal(*static_cast<WindowState*>(data), std::string("a new window for ") + (uri ? uri : "no address"));
    return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    // Whatever the shell had armed has had its decision by now.
    if (event == WEBKIT_LOAD_STARTED) static_cast<WindowState*>(data)->own_navigation.reset();
}

} // namespace

WebKitSettings* make_one_document_settings()
{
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
    return settings;
}

void hold_one_document(WindowState& window)
{
    g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
    g_signal_connect(window.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
    g_signal_connect(window.view, "create", G_CALLBACK(on_create), &window);
}

void load_own_uri(WindowState& window, const std::string& uri)
{
    load_own(window, uri, [&] { webkit_web_view_load_uri(window.view, uri.c_str()); });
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

} // namespace ostrilo::shell
