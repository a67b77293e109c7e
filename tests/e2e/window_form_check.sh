#!/usr/bin/env bash
# The real application window refusing a form: the sign-in screens' fields are checked by the web
# view itself before anything is sent, and since WebKitGTK draws no message of its own, the screen's
# error line has to say why. Types into the window with xdotool and reads it back with OCR:
#
#   1. "Log in" with an empty e-mail: the e-mail field's message is shown, the screen stays.
#   2. "Create account" with a three-character password: the message names the eight characters.
#   3. The same form with a long enough password goes through: the line is gone, the dashboard shown.
#
#   tests/e2e/window_form_check.sh BIN_DIR     (BIN_DIR holds ostrilo and ostrilo-devbackend)
#
# Uses $DISPLAY, or a private Xvfb when it is unset. The screenshots of the two refusals, the last
# screenshot, its OCR text and the programs' output are kept in tests/e2e/artifacts/. Exits 0 when
# the test passes or is skipped (a build without the window, a build for another backend, the
# backend's port taken), 1 otherwise.
set -uo pipefail

name="window form check"
evidence="window_form_check"
source "$(dirname "$0")/window_common.sh"

new_email="form.check@example.com"

# Waits for TEXT on the screen; keeps that screenshot as STEP.png among the artifacts.
expect_text() {
    local text=$1 step=$2 why=$3
    await_texts 10 "$text"
    case $? in
        2) fail "ostrilo ended while waiting for \"$text\"" ;;
        1) fail "$why; the window reads: $(window_text)" ;;
    esac
    mkdir -p "$artifacts" && cp "$scratch/window.png" "$artifacts/$evidence.$step.png"
}

window_setup "$@"
# Someone else's backend (scripts/run's, with a user's data) is never written to.
port_answers && skip "something already listens on 127.0.0.1:$port, the port this build's backend address names"

window_start
start_backend_with_user
start_app

await_texts 20 "Welcome back" "Log in to Ostrilo"
case $? in
    2) fail "ostrilo ended before the log-in screen" ;;
    1) fail "the log-in screen was not shown" ;;
esac

# 1. The e-mail left empty, a password typed, Enter.
click_input_under "Email"
xdotool key Tab
xdotool type --delay 10 -- "$password"
xdotool key Return
expect_text "Fill out this field" login-refused "a log-in with an empty e-mail shows no reason"
seen "Log in to Ostrilo" || fail "the log-in screen is gone after a refused log-in"

# 2. The registration screen, a valid e-mail and a password of three characters.
click_word "Register" max || fail "no \"Register\" link on the log-in screen"
await_texts 10 "Create your account" || fail "the registration screen was not shown; the window reads: $(window_text)"
! seen "Fill out this field" || fail "the log-in screen's message outlived the screen"
click_input_under "Email"
xdotool type --delay 10 -- "$new_email"
xdotool key Tab
xdotool type --delay 10 -- "abc"
xdotool key Return
expect_text "8 characters" register-refused "a three-character password shows no reason"
seen "Create your account" || fail "the registration screen is gone after a refused registration"

# 3. The password made long enough (the field keeps its focus and its three characters).
xdotool type --delay 10 -- "defghijk"
xdotool key Return
await_texts 15 "Welcome, $new_email"
case $? in
    2) fail "ostrilo ended after the registration" ;;
    1) fail "the registration with an eleven-character password did not reach the dashboard; the window reads: $(window_text)" ;;
esac
! seen "8 characters" || fail "the refusal's line is still shown"
pass
