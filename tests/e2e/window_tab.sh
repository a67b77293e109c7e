#!/usr/bin/env bash
# Tab keeps the keyboard in the real application window's page: past the page's last control it
# comes round to the first, and Shift+Tab before the first goes to the last, as a browser tab's
# focus cycles. Left to the web view, that Tab hands the GTK focus to a hidden text view inside it,
# which keeps every key from then on, so the checks below type or press Enter after each cycle
# and read on the screen that the page took it:
#
#   - the log-in screen: Email, Password, "Log in", "Register", and a fourth Tab back in the Email
#     field, where typed text shows;
#   - Shift+Tab in the Email field on "Register", which Enter follows to the registration screen
#     (and Shift+Tab there, with nothing focused, on its "Log in" link, back to the log-in screen);
#   - signed in, the dashboard: Shift+Tab with nothing focused on "Restore Device", then Tab round
#     to the sidebar's first link and on to "Settings", which Enter opens;
#   - with nothing focused, Tab goes on from the place last clicked, as the web view's own step does,
#     and comes round only where that step would leave: on the Settings screen, a click on the title
#     "Settings" then Tab on "Light" (Enter fills that button with the accent colour), a click on
#     the last heading "About" then Tab round to the sidebar's "Dashboard" (Enter opens the
#     dashboard), and a click on the title then Shift+Tab back on the sidebar's "Log out" (Enter
#     logs out).
#
#   tests/e2e/window_tab.sh BIN_DIR     (BIN_DIR holds ostrilo and ostrilo-devbackend)
#
# Runs as root in namespaces of its own (a private 127.0.0.1 for the stand-in backend). Uses
# $DISPLAY, or a private Xvfb when it is unset. Evidence is kept in tests/e2e/artifacts/window_tab.*.
# Exits 0 when the test passes or is skipped, 1 otherwise.
set -uo pipefail

name="window tab"
evidence="window_tab"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user
start_app

# The number of accent-coloured pixels (#1e88ff, the fill of the chosen theme's button) on the
# "Light" button, the first of the row of theme buttons, in a new screenshot.
light_button_fill() { look && theme_row_pixels 90 '(r < 0.3 && g > 0.4 && g < 0.65 && b > 0.85) ? 1 : 0'; }

# Clicks the word TEXT in the page's main part (right of the 18rem sidebar), then, from an xdotool
# process of its own (a click's press reaches the page only once the process that sent it has
# ended), presses the keys.
click_then_keys() {
    local text=$1
    shift
    look && click_word "$text" min 288 || fail "no \"$text\" right of the sidebar; the window reads: $(window_text)"
    sleep 0.3
    keys "$@"
}

command -v convert >/dev/null || fail "convert is not installed (scripts/deps installs imagemagick)"

# ---- the log-in screen ---------------------------------------------------------------------
typed="wrapped@example.com"
focus_login_email
keys Tab Tab Tab Tab
xdotool type --delay 10 -- "$typed"
await_texts 10 "$typed" ||
    fail "after Tab past \"Register\" the typed text is not in the Email field; the window reads: $(window_text)"
say "Tab past \"Register\" came back to the Email field"

keys shift+Tab Return
expect_texts 15 "after Shift+Tab in the Email field and Enter (on \"Register\")" "Create your account"
say "Shift+Tab in the Email field went to \"Register\""

keys shift+Tab Return
expect_texts 15 "after Shift+Tab and Enter on the registration screen (on \"Log in\")" "Welcome back"

# ---- signed in: the dashboard and the sidebar -----------------------------------------------
log_in
keys shift+Tab Tab Tab Tab Tab Return
expect_texts 15 "after Tab past \"Restore Device\" round to the sidebar's \"Settings\" and Enter" \
    "Choose how OSTRILO looks."
say "Tab past \"Restore Device\" came round to the sidebar, and Enter opened Settings"

# ---- the place last clicked: the Settings screen ---------------------------------------------
# The sidebar's "Settings" has the focus, which the click on the title takes off it.
sleep 0.5
before=$(light_button_fill) || fail "no line \"Choose how OSTRILO looks.\"; the window reads: $(window_text)"
((before < 100)) || fail "the \"Light\" button is filled before it is chosen ($before accent pixels)"
click_then_keys Settings Tab Return
sleep 0.5
after=$(light_button_fill) || fail "no line \"Choose how OSTRILO looks.\" after the click on the title, Tab and Enter; the window reads: $(window_text)"
((after >= 400)) ||
    fail "after a click on the title \"Settings\", Tab and Enter, the \"Light\" button is not chosen ($after accent pixels, $before before); the window reads: $(window_text)"
say "a click on the title then Tab went to \"Light\", which Enter chose ($before, then $after accent pixels)"

click_then_keys About Tab Return
expect_texts 15 "after a click on \"About\", Tab and Enter (round to the sidebar's \"Dashboard\")" "Welcome, $email"
say "a click on \"About\" then Tab came round to the sidebar's \"Dashboard\""

sidebar Settings
expect_texts 15 "after a click on the sidebar's \"Settings\"" "Choose how OSTRILO looks."
click_then_keys Settings shift+Tab Return
expect_texts 15 "after a click on the title \"Settings\", Shift+Tab and Enter (on the sidebar's \"Log out\")" "Welcome back"
say "a click on the title then Shift+Tab went back to the sidebar's \"Log out\""
pass
