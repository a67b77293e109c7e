#!/usr/bin/env bash
# A button that a screen disables while its work runs keeps the user's place in the real
# application window: the web view takes the focus off a disabled control, and when the button is
# enabled again with the focus gone nowhere meanwhile, the focus is back on it, with its ring when
# a key pressed it and without after a click. The page's focus and whether it matches
# :focus-visible are read through WebKit's remote inspector.
#
#   - on the pretend Mac, signed in: Tab to "Scan Computer" and Enter; while the scan is held in
#     its first tool nothing has the focus, and once it has ended the focus is on "Scan Computer"
#     with its ring, from where Tab goes on to "Upload Snapshot";
#   - on the log-in screen, the registered e-mail and a wrong password: Tab to "Log in" and Enter,
#     then Space on it again, and a click on it: once the error line shows (the button having lost
#     the focus while it was busy), the focus is back on "Log in", with its ring after the keys and
#     without after the click.
#
#   tests/e2e/window_busy_focus.sh BIN_DIR     (BIN_DIR holds ostrilo and ostrilo-devbackend)
#
# Runs as root in namespaces of its own (a private 127.0.0.1 for the stand-in backend). Uses
# $DISPLAY, or a private Xvfb when it is unset. Evidence is kept in
# tests/e2e/artifacts/window_busy_focus.*. Exits 0 when the test passes or is skipped, 1 otherwise.
set -uo pipefail

name="window busy focus"
evidence="window_busy_focus"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user
device_name="Busy MacBook"
start_pretend_mac_window "$inspector_setting"

refused="Password or email is incorrect"

# Presses Tab until the focus is on EXPECTED (a focused_element pattern), at most a round of the
# screen's controls.
tab_to() {
    local expected=$1 step
    for step in $(seq 12); do
        focus_after_key Tab
        # shellcheck disable=SC2053  # a pattern
        [[ "$focused" == $expected ]] && return 0
    done
    fail "Tab did not reach $expected; the focus is on $focused"
}

# Waits up to SECONDS for the page's script CONDITION to be true; fails with WHAT otherwise.
await_page() {
    await_value "$1" true "$2" page_eval "Boolean($3)" || fail "$2: not within $1 s"
}

# The button whose text is TEXT, as a page expression.
button() { echo "Array.from(document.querySelectorAll('button')).find((node) => node.textContent.trim() === '$1')"; }

# Records from now on each control that loses the focus, in window.__blurred.
record_blurs() {
    page_eval '(() => {
        window.__blurred = [];
        if (!window.__blurWatch) {
            window.__blurWatch = true;
            document.addEventListener("focusout", (event) => window.__blurred.push(event.target.textContent.trim()));
        }
        return "recording";
    })()' >/dev/null || fail "the page's focus changes could not be recorded"
}

# ---- the dashboard: a scan held in its first tool ---------------------------------------------
# The scan asks sw_vers among its first tools; it waits while "hold-scan" exists.
mv "$machine/bin/sw_vers" "$machine/bin/sw_vers.real" || fail "the pretend Mac has no sw_vers"
cat >"$machine/bin/sw_vers" <<'EOF'
#!/bin/sh
while [ -e "$OSTRILO_FAKE_STATE/hold-scan" ]; do sleep 0.05; done
exec "$(dirname "$0")/sw_vers.real" "$@"
EOF
chmod +x "$machine/bin/sw_vers"
: >"$machine/state/hold-scan"

tab_to 'button "Scan Computer", with its ring'
keys Return
await_page 15 "after Enter on \"Scan Computer\"" "$(button "Scanning...")?.disabled"
expect_focus "while the scan runs" "nothing"
rm -f "$machine/state/hold-scan"
await_page 30 "after the scan was let go" "$(button "Scan Computer")?.disabled === false"
expect_focus "after the scan that Enter started" 'button "Scan Computer", with its ring'
say "after Enter on \"Scan Computer\" the focus was off it while it scanned, and back with its ring after"
focus_after_key Tab
[[ "$focused" == 'button "Upload Snapshot", with its ring' ]] ||
    fail "Tab after the scan went to $focused, not on from \"Scan Computer\" to \"Upload Snapshot\""

# ---- the log-in screen: a refused password ----------------------------------------------------
log_out
focus_login_email
xdotool type --delay 10 -- "$email"
keys Tab
xdotool type --delay 10 -- "wrong-$password"
keys Tab
expect_focus "after Tab from the Password field" 'button "Log in", with its ring'

# KEY or "click" on "Log in"; the error line comes back, and the focus with WHAT ring.
refused_log_in() {
    local how=$1 ring=$2
    record_blurs
    if [[ "$how" == click ]]; then
        local point
        point=$(page_eval "(() => { const box = $(button "Log in").getBoundingClientRect(); return Math.round(box.left + box.width / 2) + ' ' + Math.round(box.top + box.height / 2); })()") ||
            fail "no \"Log in\" button on the screen"
        xdotool mousemove --window "$window" $point click 1
    else
        keys "$how"
    fi
    # The error line is cleared when the form is sent and shown again when the refusal comes.
    await_page 30 "after $how on \"Log in\" with a wrong password" \
        "window.__blurred.includes('Logging in...') && $(button "Log in")?.disabled === false"
    expect_texts 15 "after $how on \"Log in\" with a wrong password" "$refused"
    expect_focus "after $how on \"Log in\" with a wrong password" "button \"Log in\", $ring its ring"
    say "after $how on \"Log in\" with a wrong password the button lost the focus while busy, and has it back $ring its ring"
}

refused_log_in Return with
refused_log_in space with
# A click on the card's title takes the focus off the button first: a click on a button that has
# its ring keeps it.
look && click_word Welcome min 0 || fail "no title \"Welcome back\" on the screen: $(window_text)"
expect_focus "after a click on the title" "nothing"
refused_log_in click without
pass
