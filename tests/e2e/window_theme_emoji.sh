#!/usr/bin/env bash
# The real application window's Settings screen: the theme buttons "☀️ Light", "🌙 Dark" and
# "💻 System" draw their emoji. A machine without a font for them draws a box in the text colour
# instead; the colour emoji font (which scripts/deps installs) draws the sun and the moon in
# yellow, which is what this looks for in the screenshot, just left of each button's word.
#
#   tests/e2e/window_theme_emoji.sh BIN_DIR     (BIN_DIR holds ostrilo and ostrilo-devbackend)
#
# Uses $DISPLAY, or a private Xvfb when it is unset. The last screenshot, its OCR text and the
# programs' output are kept in tests/e2e/artifacts/. Exits 0 when the test passes or is skipped
# (a build without the window, a build for another backend, the backend's port taken), 1 otherwise.
set -uo pipefail

name="window theme emoji"
evidence="window_theme_emoji"
source "$(dirname "$0")/window_common.sh"

# The number of yellow pixels (red and green high, blue low) in the row of theme buttons.
yellow_in_button_row() { theme_row_pixels 360 '(r > 0.75 && g > 0.5 && b < 0.35) ? 1 : 0'; }

window_setup "$@"
# Someone else's backend (scripts/run's, with a user's data) is never written to.
port_answers && skip "something already listens on 127.0.0.1:$port, the port this build's backend address names"
command -v convert >/dev/null || fail "convert is not installed (scripts/deps installs imagemagick)"

window_start
start_backend_with_user
start_app
log_in

click_word "Settings" min || fail "no \"Settings\" link in the sidebar"
await_texts 10 "Appearance" "Choose how OSTRILO"
case $? in
    2) fail "ostrilo ended before the Settings screen" ;;
    1) fail "the Settings screen was not shown; the window reads: $(window_text)" ;;
esac
# The buttons' colours change over 200 ms as the screen appears.
sleep 0.5
look || fail "no screenshot of the Settings screen"

count=$(yellow_in_button_row) || fail "no line \"Choose how OSTRILO looks.\" found; the window reads: $(window_text)"
say "yellow pixels in the row of theme buttons: $count"
# The sun and the moon come to about 150 yellow pixels at the default size; a box has none.
((count >= 50)) || fail "the theme buttons' emoji are not drawn in colour (boxes, or nothing)"
pass
