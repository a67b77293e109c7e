// The page's recovery when its web process ends under it (a crash, the memory limit, a kill): the
// count of the process's recent ends, the page loaded anew while they are few, and the notice of
// the toolkit's own that stands in the window once they keep coming.

#include "shell/gtk/window_parts_gtk.hpp"

#include <chrono>
#include <string>

namespace ostrilo::shell {
namespace {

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

// The notice's button: the page is loaded anew and its process's ends are counted afresh.
void on_load_again(GtkButton*, gpointer data)
{
    auto* window = static_cast<WindowState*>(data);
    if (!window->is_open()) return;
    window->process_ends = {};
    gtk_stack_set_visible_child(window->stack, GTK_WIDGET(window->view));
    gtk_widget_grab_focus(GTK_WIDGET(window->view));
    load_own_uri(*window, window->core->page_url(window->config));
}

// The page's place in the window once it is given up: a heading, the reason and the button that
// loads the page anew.
GtkWidget* make_notice(WindowState& state)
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
    g_signal_connect(button, "clicked", G_CALLBACK(on_load_again), &state);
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
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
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
    const AfterProcessEnd next = count_process_end(window->process_ends, std::chrono::steady_clock::now(), window->process_end_period);
    if (next == AfterProcessEnd::reload) {
        warn("window `" + label + "`: its web process ended (" + why.logged + "); loading the application's page anew");
        load_own_uri(*window, window->core->page_url(window->config));
        return;
    }
    const std::string count = std::to_string(window->process_ends.count);
    log_error("window `" + label + "`: its web process ended " + count + " times within a minute (last: " + why.logged +
              "); the page is no longer loaded");
    show_notice(*window, count + " times within a minute; the last time " + why.shown);
}

} // namespace

AfterProcessEnd count_process_end(ProcessEnds& ends, std::chrono::steady_clock::time_point now,
                                  std::chrono::steady_clock::duration period)
{
    if (ends.count == 0 || now - ends.first >= period) ends = {.count = 1, .first = now};
    else ++ends.count;
    return ends.count < process_end_limit ? AfterProcessEnd::reload : AfterProcessEnd::give_up;
}

GtkWidget* make_recovery(WindowState& window)
{
    // The stack is as large as its largest child, so the window's minimum stays the view's while
    // the notice is shown.
    window.stack = GTK_STACK(gtk_stack_new());
    gtk_stack_add_named(window.stack, GTK_WIDGET(window.view), "page");
    window.notice = make_notice(window);
    gtk_stack_add_named(window.stack, window.notice, "notice");
    gtk_stack_set_visible_child(window.stack, GTK_WIDGET(window.view));
    g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
    return GTK_WIDGET(window.stack);
}

GtkWidget* native_notice(const AppHandle& app, std::string_view label)
{
    WindowState* window = app.core().window(label);
    return window && gtk_stack_get_visible_child(window->stack) == window->notice ? window->notice : nullptr;
}

bool set_process_end_period(const AppHandle& app, std::string_view label, std::chrono::steady_clock::duration period)
{
    WindowState* window = app.core().window(label);
    if (!window) return false;
    window->process_end_period = period;
    return true;
}

} // namespace ostrilo::shell
