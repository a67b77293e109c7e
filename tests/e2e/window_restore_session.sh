#!/usr/bin/env bash
# The real application window with a restore that outlives the session that started it: a slow
# restore (the fake `brew update` sleeps), a log-out while it runs and a log-in again, the Restore
# screen reached through the sidebar (the restore shows as running, with its lines), a device's
# "Restore" while it runs (the page says it is already running, and says so no longer once it has
# ended). Going back through the history into that "Restore" is left to the Chromium suite
# (frontend/e2e): this WebKitGTK moves back on neither the mouse's back button nor Alt+Left.
#
#   tests/e2e/window_restore_session.sh BIN_DIR
#
# Runs as root in namespaces of its own, as window_restore_away.sh does. Each act's fault is
# reported and the script goes on to the next, so one run shows every fault; it fails when there
# was one. Evidence is kept in tests/e2e/artifacts/window_restore_session.*.
set -uo pipefail

name="window restore session"
evidence="window_restore_session"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user

device_name="Session MacBook"
start_pretend_mac_window

faults=()
fault() { faults+=("$1"); echo "$name: fault: $1" >&2; }
idle_text="No restore in progress"
restores_begun() { grep -c "HOMEBREW RESTORE" "$scratch/ostrilo.log"; }

# ---- a slow restore, and a log-out and log-in while it runs ----------------------------------
# Held in its Homebrew step (the fake `brew update` waits) through two log-ins and a second
# "Restore".
: >"$machine/state/hold-update"
restore_the_device
expect_texts 30 "once the restore started" "Starting restore" "Installing Homebrew"
sidebar Dashboard
expect_texts 15 "on the dashboard" "Welcome,"
log_out
log_in
sidebar Restore
if await_texts 15 "Starting restore" "Downloading snapshot" "Installing Homebrew"; then
    seen "$idle_text" && fault "the restore screen says no restore runs while one does: $(window_text)"
else
    fault "after a new log-in the running restore is not shown; the screen reads: $(window_text)"
fi

# ---- a device's "Restore" while it runs ------------------------------------------------------
begun=$(restores_begun)
restore_the_device
if await_texts 15 "already running" "Starting restore" "Downloading snapshot"; then
    seen "$idle_text" && fault "beside the notice, the screen says no restore runs: $(window_text)"
else
    fault "a second Restore does not show the running restore and the notice; the screen reads: $(window_text)"
fi
[[ $(restores_begun) == "$begun" ]] || fault "a second Restore while one runs started another restore"

rm -f "$machine/state/hold-update"
await_last_step 90
if await_texts 15 "Restore completed successfully."; then
    seen "already running" && fault "the notice stays after the restore has ended: $(window_text)"
    seen "Starting restore" && fault "the ended restore still says it runs: $(window_text)"
    downloads=$(grep -c "Downloading snapshot" "$scratch/words.txt")
    [[ $downloads == 1 ]] || fault "the screen shows $downloads restores' first lines: $(window_text)"
else
    fault "the end of the restore is not shown; the screen reads: $(window_text)"
fi
((${#faults[@]})) || say "a restore that outlived its session, seen running and ended"

((${#faults[@]} == 0)) || fail "${#faults[@]} fault(s): ${faults[*]}"
pass
