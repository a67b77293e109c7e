#!/usr/bin/env bash
# The upload's toast ("Snapshot uploaded successfully!") and the keyboard, in the real application
# window. The toast's stops, the toast itself and its close button, stand first in the document's
# order, before the sidebar; with the toast up on the dashboard:
#
#   - Shift+Tab from the sidebar's "Dashboard" passes the close button and the toast once each and
#     comes round to the page's last control, "Restore Device"; Tab from there passes the toast and
#     its close button once each and goes on to "Dashboard";
#   - the toast, left with the focus on "Devices" (the next control, not the one that the focus
#     first came to the toast from), goes in its own time and leaves the focus there, and so does
#     the next toast when it comes;
#   - a toast that holds the focus is still there 8 s after it came (its display time is 4 s), and
#     Enter or Space on its close button closes it and puts the focus, with its ring, back on the
#     control that the user left for it: "Dashboard" after a Shift+Tab from it, "Restore Device"
#     after a Tab past it (through the page's focus guard, which the focus does not go back to).
#
# The page's focus and whether it matches :focus-visible are read through WebKit's remote inspector;
# the pointer stays on the sidebar, away from the toast, whose timer it would hold.
#
#   tests/e2e/window_toast_focus.sh BIN_DIR     (BIN_DIR holds ostrilo and ostrilo-devbackend)
#
# Runs as root in namespaces of its own, as window_restore_away.sh does: a private 127.0.0.1 for
# the stand-in, and the fake macOS tools bound over /usr/local/bin for the window alone, which the
# dashboard's scan reads. Uses $DISPLAY, or a private Xvfb when it is unset. Evidence is kept in
# tests/e2e/artifacts/window_toast_focus.*. Exits 0 when the test passes or is skipped, 1 otherwise.
set -uo pipefail

name="window toast focus"
evidence="window_toast_focus"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user
device_name="Toast MacBook"
start_pretend_mac_window "$inspector_setting"

# The focused element as focused_element reads it, with the toast's stops named: "the toast's close
# button" and "the toast" (its text), each with or without its ring.
focused_stop() {
    page_eval '(() => {
        const element = document.activeElement;
        const toast = element?.closest("[data-sonner-toast]");
        if (!toast) return null;
        const stop = element === toast ? `the toast "${toast.textContent.trim()}"` : `the toast'"'"'s ${element.getAttribute("aria-label") === "Close toast" ? "close button" : element.tagName.toLowerCase()}`;
        return `${stop}, ${element.matches(":focus-visible") ? "with" : "without"} its ring`;
    })()' | { read -r stop; [[ "$stop" == null ]] && focused_element || echo "$stop"; }
}
close_stop="the toast's close button, with its ring"
toast_stop='the toast "Snapshot uploaded successfully!", with its ring'
first_control='a "Dashboard", with its ring'
devices_link='a "Devices", with its ring'
last_control='button "Restore Device", with its ring'

# Presses KEY and waits up to 5 s for the focus to be on EXPECTED (exactly); fails the test with
# WHAT otherwise.
step_to() {
    keys "$1"
    await_stop "$2" "$3" "$1 went to"
}
# Waits up to 5 s for the focus to be on EXPECTED; fails the test with WHAT, then HOW (what took the
# focus there) and where it is, otherwise.
await_stop() {
    await_value 5 "$1" "$2" focused_stop || fail "$2: $3 $found, not to $1"
}

# The success toast: "shown", "closing" (on its way out), or "none".
success_toast() {
    page_eval '(() => {
        const toast = document.querySelector("[data-sonner-toast][data-type=success]");
        return toast === null ? "none" : toast.getAttribute("data-removed") === "true" ? "closing" : "shown";
    })()'
}
# The number of toasts in the document, the closing ones among them.
toast_count() { page_eval 'document.querySelectorAll("[data-sonner-toast]").length'; }

# Presses the dashboard's button NAME from a script, which starts what it starts as a click does
# but leaves the focus where the test has put it.
press() {
    local answer
    answer=$(page_eval "(() => {
        const button = Array.from(document.querySelectorAll('main button')).find((node) => node.textContent.trim() === '$1');
        if (button === undefined || button.disabled) return 'not there';
        button.click();
        return 'pressed';
    })()") || fail "the page could not be reached to press \"$1\""
    [[ "$answer" == pressed ]] || fail "no enabled \"$1\" on the dashboard: $(window_text)"
}

# Uploads the scan and waits up to 30 s for its toast, alone (the loading toast gone); sets
# toast_seen to the time it was first seen, in seconds.
show_toast() {
    local deadline=$((SECONDS + 30)) state count
    press "Upload Snapshot"
    while :; do
        state=$(success_toast) && count=$(toast_count) || fail "the page's toasts could not be read"
        [[ "$state" == shown && "$count" == 1 ]] && break
        ((SECONDS < deadline)) || fail "no upload toast within 30 s (the success toast: $state, $count toasts); the window reads: $(window_text)"
        sleep 0.1
    done
    toast_seen=$EPOCHREALTIME
}
since_toast() { awk -v now="$EPOCHREALTIME" -v then="$toast_seen" 'BEGIN { printf "%.1f\n", now - then }'; }
toast_younger_than() { awk -v age="$(since_toast)" -v bound="$1" 'BEGIN { exit !(age < bound) }'; }

# Puts the focus on the sidebar's "Dashboard" by the keyboard: a click on it, Tab to "Devices" and
# Shift+Tab back. The pointer stays there, on the sidebar.
focus_dashboard() {
    xdotool mousemove --window "$window" $dashboard_point click 1
    sleep 0.3
    step_to Tab "$devices_link" "after a click on the sidebar's \"Dashboard\""
    step_to shift+Tab "$first_control" "from the sidebar's \"Devices\""
}

# Waits up to SECONDS for the success toast to be STATE (success_toast); fails with WHAT when it
# is not.
await_toast() {
    await_value "$2" "$1" "$3" success_toast || fail "$3: the toast is $found, not $1, after $2 s"
}

# ---- the dashboard's scan of the pretend Mac ------------------------------------------------
expect_texts 15 "on the dashboard" "Welcome, $email"
dashboard_point=$(sidebar_point Dashboard) || fail "no sidebar on the screen: $(window_text)"
press "Scan Computer"
expect_texts 30 "after the scan" "E2E MacBook Pro"

# ---- Tab and Shift+Tab pass the toast's stops once each -------------------------------------
focus_dashboard
show_toast
step_to shift+Tab "$close_stop" "with the toast up, from \"Dashboard\""
step_to shift+Tab "$toast_stop" "with the toast up, from its close button"
step_to shift+Tab "$last_control" "with the toast up, from the toast"
say "Shift+Tab from \"Dashboard\" passed the close button and the toast once each, round to \"Restore Device\""
step_to Tab "$toast_stop" "with the toast up, from \"Restore Device\""
step_to Tab "$close_stop" "with the toast up, from the toast"
step_to Tab "$first_control" "with the toast up, from its close button"
say "Tab from \"Restore Device\" passed the toast and its close button once each, on to \"Dashboard\""

# ---- a toast that goes, or comes, while the focus is elsewhere moves no focus ----------------
step_to Tab "$devices_link" "with the toast up, from \"Dashboard\""
await_toast none 20 "with the focus on \"Devices\""
sleep 0.5
found=$(focused_stop) || fail "the page's focus could not be read once the toast went"
[[ "$found" == "$devices_link" ]] || fail "the toast went and took the focus from \"Devices\" to $found"
say "the toast went $(since_toast) s after it came and left the focus on \"Devices\""

# ---- a focused toast stays, and its close button gives the focus back ------------------------
# Each case: the control that has the focus when the toast comes, the keys from there onto its
# close button, the key that closes it, and the control that the user left for it.
cases=(
    "$devices_link|shift+Tab shift+Tab|space|$first_control|Shift+Tab past \"Dashboard\", then Space"
    "$first_control|shift+Tab shift+Tab shift+Tab Tab Tab|Return|$last_control|Tab past \"Restore Device\", then Enter"
)
for case in "${cases[@]}"; do
    IFS='|' read -r start entry close left what <<<"$case"
    show_toast
    found=$(focused_stop) || fail "$what: the page's focus could not be read"
    [[ "$found" == "$start" ]] || fail "$what: the toast came and took the focus from ${start%%,*} to $found"
    read -ra steps <<<"$entry"
    keys "${steps[@]}"
    await_stop "$close_stop" "$what" "the keys went to"
    # Well past the toast's 4 s: it stays, with the focus on its close button.
    while toast_younger_than 8; do
        state=$(success_toast) && found=$(focused_stop) || fail "$what: the page could not be read"
        [[ "$state" == shown ]] || fail "$what: the focused toast went $(since_toast) s after it came ($state)"
        [[ "$found" == "$close_stop" ]] || fail "$what: the focus moved to $found $(since_toast) s after the toast came"
        sleep 0.5
    done
    say "$what: the focused toast was still there $(since_toast) s after it came"
    step_to "$close" "$left" "$what: on the toast's close button"
    await_toast none 5 "$what: after $close on its close button"
    say "$what: the toast closed and the focus went back to $left"
done
pass
