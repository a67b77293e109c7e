#!/usr/bin/env bash
# The real application window through repeated restores: a registered user whose devices have
# snapshots with a host name of about 300 KiB each (so that every device list the page asks for is
# large), then cycles of Devices → Restore → the restore ended in the core and "Restore completed
# successfully." on the screen → 12 s idle, the window's own idle time in which WebKit lets go of
# its script contexts. The window must live through every cycle, its web process too (the shell
# logs "web process ended" when that one goes), and still answer a command at the end.
#
#   tests/e2e/window_restore_soak.sh BIN_DIR [CYCLES]      (CYCLES: 10 unless given)
#
# Runs as root in namespaces of its own: a private network namespace gives it its own
# 127.0.0.1 (so it never meets a backend that is already running), and the window alone gets the
# fake macOS tools bound over /usr/local/bin, which start-up puts first on PATH. Skips where the
# namespaces cannot be made. Evidence is kept in tests/e2e/artifacts/window_restore_soak.*; on a
# failure also every thread's stack of the window (.backtrace.txt) and a screenshot taken after the
# pointer moved (.after-pointer.png).
set -uo pipefail

name="window soak"
evidence="window_restore_soak"
source "$(dirname "$0")/window_common.sh"

cycles=${2:-10}
[[ "$cycles" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 BIN_DIR [CYCLES]" >&2; exit 2; }
idle_seconds=12

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user

# ---- the pretend Mac, and the device with its large snapshot -----------------------------------
make_fake_machine
# No applications in the snapshot (the scan's home and applications folder hold none): a restore
# installs them into /Applications, which the window cannot be given here.
mkdir -p "$machine/seed" "$machine/seed-home" "$machine/no-applications"
printf 'node%05d-' $(seq 1 30000) >"$machine/state/hostname.txt"
printf '#!/bin/sh\ncat "$OSTRILO_FAKE_STATE/hostname.txt"\n' >"$machine/seed/hostname"
chmod +x "$machine/seed/hostname"

read -r user_id access_token < <(python3 -c 'import json, sys; a = json.load(open(sys.argv[1])); print(a["user"]["id"], a["access_token"])' \
    "$scratch/signup.json") || fail "the sign-up answer holds no user and token: $(cat "$scratch/signup.json")"
# Six such devices: every device list is then about 1.8 MiB, which the window's script engine
# has to collect often.
devices=6
calls=
for device in $(seq 1 "$devices"); do
    calls+=$(printf '{"id":%d,"cmd":"upload_snapshot","args":{"userId":"%s","deviceName":"Soak MacBook %d","hostname":"soak","operatingSystem":"macOS","accessToken":"%s"}}' \
        "$device" "$user_id" "$device" "$access_token")$'\n'
done
env -i PATH="$machine/seed:$machine/bin:/usr/bin:/bin" HOME="$machine/seed-home" OSTRILO_FAKE_STATE="$machine/state" LANG=C.UTF-8 \
    "$bin/ostrilo-core-driver" --backend-url "$backend_url" --api-key "$publishable_key" \
    --applications-dir "$machine/no-applications" <<<"$calls" 3>"$scratch/seed.out" >"$scratch/seed.log" 2>&1
[[ $(grep -c '"ok":' "$scratch/seed.out") == "$devices" ]] ||
    fail "the snapshot uploads failed: $(cat "$scratch/seed.out" "$scratch/seed.log")"

# ---- the window, with the fake tools where start-up's PATH looks first --------------------------
# A crash of the window or of a WebKit process leaves its core in the scratch folder (their
# working folder), where the end of the run looks for one.
ulimit -c unlimited 2>/dev/null
start_app OSTRILO_FAKE_STATE="$machine/state" -- \
    unshare --mount --propagation private sh -c 'mount --bind "$0" /usr/local/bin && exec "$@"' "$machine/bin"
log_in

# The program's exit status once it is gone (128 + the signal for a crash), and what it last said.
died() {
    wait "$app_pid"
    local status=$?
    app_pid=
    fail "ostrilo died $1 (exit status $status); its last lines: $(tail -n 5 "$scratch/ostrilo.log" | tr '\n' ' ')"
}

# The restores that the core has ended: the last line that a restore prints, at its very end.
restores_ended() { grep -cxF "Python restore completed." "$scratch/ostrilo.log"; }

# Fails at once, saying WHEN, once the window or its web process has gone or a restore has failed:
# a window whose web process has ended shows its last frame, which no later wait must read.
watch_window() {
    kill -0 "$app_pid" 2>/dev/null || died "$1"
    local line
    if line=$(web_process_ended); then fail "the window's web process ended $1; the shell logged: $line"; fi
    if line=$(grep -m 1 '^Restore failed: ' "$scratch/ostrilo.log"); then fail "a restore failed $1: $line"; fi
}

# Waits up to SECONDS for every given text on the screen, watching the window as WHEN; returns 1
# when they do not all come.
watching=
watch_current() { watch_window "$watching"; }
await_screen() {
    local seconds=$1 status
    watching=$2
    shift 2
    await_watch=watch_current
    await_texts "$seconds" "$@"
    status=$?
    await_watch=
    ((status == 2)) && died "$watching"
    return $((status != 0))
}

# The sidebar's links are 52 px apart; OCR reads "Dashboard" surely, "Devices" beside its icon not.
open_devices() {
    look && click_word "Dashboard" min 0 52 || fail "no \"Dashboard\" link on the screen: $(window_text)"
    await_screen 60 "$1" "Hostname:" "Soak MacBook" ||
        fail "the device list was not shown $1; the window reads: $(window_text)"
}

# The sidebar is 18rem wide: the card's "Restore" button is the rightmost word of that name.
sidebar_width=288
started=$SECONDS
for cycle in $(seq 1 "$cycles"); do
    open_devices "in cycle $cycle"
    click_word_like "$restore_button" max "$sidebar_width" || fail "no \"Restore\" button on the device card: $(window_text)"
    clicked=$SECONDS
    # The screen alone cannot tell this restore's end from the last one's (the Restore screen may
    # first show the lines it had), so the core says when this one has ended, then the screen.
    until (($(restores_ended) >= cycle)); do
        watch_window "during the restore of cycle $cycle"
        ((SECONDS - clicked < 60)) || { look; fail "the core did not end the restore of cycle $cycle within 60 s (it ended $(restores_ended)); the window reads: $(window_text)"; }
        sleep 0.25
    done
    (($(restores_ended) == cycle)) || fail "cycle $cycle: the core has ended $(restores_ended) restores"
    restored=$((SECONDS - clicked))
    await_screen 30 "after the restore of cycle $cycle" "Restore completed successfully." ||
        fail "the core ended the restore of cycle $cycle, but the window does not show it; it reads: $(window_text)"
    for _ in $(seq $((idle_seconds * 4))); do
        watch_window "in the idle time after cycle $cycle"
        sleep 0.25
    done
    say "cycle $cycle of $cycles: restored (the core ended it ${restored} s after the click) and shown, then ${idle_seconds} s idle ($((SECONDS - started)) s so far)"
done

# Still answering: the device list is asked for and shown once more.
open_devices "after the last cycle"
watch_window "after the last cycle"
cores=$(cd "$scratch" && compgen -G 'core*' | tr '\n' ' ')
[[ -z "$cores" ]] || fail "a process of the window dumped core: $cores"
pass
