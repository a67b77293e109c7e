#!/usr/bin/env bash
# The keys that quit the real application window: the program started as scripts/run starts it,
# the focus put in the log-in form's e-mail field (where a user is when the window opens) and a
# few letters typed there, then Ctrl+Q in one run and Ctrl+W in another. Each must end the
# program, with exit status 0.
#
#   tests/e2e/window_keys.sh BIN_DIR     (BIN_DIR holds ostrilo and ostrilo-devbackend)
#
# Uses $DISPLAY, or a private Xvfb when it is unset. No backend is needed: the log-in screen asks
# for nothing. Evidence is kept in tests/e2e/artifacts/window_keys.*. Exits 0 when the test passes
# or is skipped, 1 otherwise.
set -uo pipefail

name="window keys"
evidence="window_keys"
source "$(dirname "$0")/window_common.sh"

window_setup "$@"
window_start

typed="keys@example.com"

# The focus in the e-mail field and letters typed there, read back from the screen.
focus_email_field() {
    focus_login_email
    xdotool type --delay 10 -- "$typed"
    await_texts 10 "$typed" || fail "the e-mail field did not take the typed text; the window reads: $(window_text)"
}

# Waits up to 10 s for the program to end after KEY and checks its exit status.
press_and_expect_exit() {
    local key=$1 status
    xdotool key --clearmodifiers "$key"
    for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$app_pid" 2>/dev/null && fail "$key did not end the program within 10 s"
    wait "$app_pid"
    status=$?
    app_pid=
    [[ "$status" == 0 ]] || fail "$key ended the program with exit status $status"
    say "$key ended the program with exit status 0"
}

for key in ctrl+q ctrl+w; do
    start_app
    focus_email_field
    press_and_expect_exit "$key"
done
pass
