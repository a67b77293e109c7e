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
#     to the sidebar's first link and on to "Settings", which Enter opens.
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

# Presses each key in turn, leaving the page time to move the focus between them.
keys() {
    local key
    for key in "$@"; do
        xdotool key --clearmodifiers "$key"
        sleep 0.25
    done
}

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
pass
