#pragma once

#include <gtk/gtk.h>

#include <string>

namespace ostrilo::testing {

// The X11 window id of a realised window, in decimal as xdotool takes it; empty off X11. Apart
// from the tests that include it, since X11's headers name a type `Window`.
std::string x11_window_id(GtkWindow* window);

} // namespace ostrilo::testing
