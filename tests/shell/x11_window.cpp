/*
 * Answers a GTK window's X11 id as decimal text, or empty text for a null window or a non-X11
 * surface.
 */
#include "x11_window.hpp"

#include <gdk/x11/gdkx.h>

namespace ostrilo::testing {

std::string x11_window_id(GtkWindow* window)
{
    GdkSurface* surface = window ? gtk_native_get_surface(GTK_NATIVE(window)) : nullptr;
    if (!surface || !GDK_IS_X11_SURFACE(surface)) return {};
    return std::to_string(gdk_x11_surface_get_xid(surface));
}

} // namespace ostrilo::testing
