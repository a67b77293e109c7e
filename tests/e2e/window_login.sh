#!/usr/bin/env bash
# The real application window, end to end: the stand-in backend with one registered user, the
# program started as scripts/run starts it (the backend address and key compiled into the build),
# a log-in typed into the window with xdotool, and the dashboard read back from a screenshot (OCR).
#
#   tests/e2e/window_login.sh BIN_DIR     (BIN_DIR holds ostrilo and ostrilo-devbackend)
#
# Uses $DISPLAY, or a private Xvfb when it is unset. The last screenshot, the OCR text and the
# program's output are kept in tests/e2e/artifacts/. Exits 0 when the test passes or is skipped
# (a build without the window, a build for another backend, the backend's port taken), 1 otherwise.
set -uo pipefail

name="window e2e"
evidence="window_login"
source "$(dirname "$0")/window_common.sh"

window_setup "$@"
# Someone else's backend (scripts/run's, with a user's data) is never written to.
port_answers && skip "something already listens on 127.0.0.1:$port, the port this build's backend address names"

window_start
start_backend_with_user
start_app
log_in

seen "state of your workspace." || fail "the dashboard's subtitle is missing"
seen "Signed in as" || fail "the signed-in layout's sidebar is missing"
! seen "Log in to Ostrilo" || fail "the log-in screen is still shown"
pass
