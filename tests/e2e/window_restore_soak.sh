#!/usr/bin/env bash
# The real application window through repeated restores: a registered user whose devices have
# snapshots with a host name of about 300 KiB each (so that every device list the page asks for is
# large), then cycles of Devices → Restore → "Restore completed successfully." → 12 s idle, the
# window's own idle time in which WebKit lets go of its script contexts. The window must live
# through every cycle and still answer a command at the end.
#
#   tests/e2e/window_restore_soak.sh BIN_DIR [CYCLES]      (CYCLES: 10 unless given)
#
# Runs as root in namespaces of its own: a private network namespace gives it its own
# 127.0.0.1 (so it never meets a backend that is already running), and the window alone gets the
# fake macOS tools bound over /usr/local/bin, which start-up puts first on PATH. Skips where the
# namespaces cannot be made. Evidence is kept in tests/e2e/artifacts/window_restore_soak.*.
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

# The sidebar's links are 52 px apart; OCR reads "Dashboard" surely, "Devices" beside its icon not.
open_devices() {
    look && click_word "Dashboard" min 0 52 || fail "no \"Dashboard\" link on the screen: $(window_text)"
    await_texts 60 "Hostname:" "Soak MacBook"
    case $? in
        2) died "$1" ;;
        1) fail "the device list was not shown $1; the window reads: $(window_text)" ;;
    esac
}

# The sidebar is 18rem wide: the card's "Restore" button is the rightmost word of that name.
sidebar_width=288
started=$SECONDS
for cycle in $(seq 1 "$cycles"); do
    open_devices "in cycle $cycle"
    click_word "Restore" max "$sidebar_width" || fail "no \"Restore\" button on the device card: $(window_text)"
    await_texts 60 "Restore completed successfully."
    case $? in
        2) died "during the restore of cycle $cycle" ;;
        1) fail "the restore of cycle $cycle did not complete; the window reads: $(window_text)" ;;
    esac
    for _ in $(seq $((idle_seconds * 4))); do
        kill -0 "$app_pid" 2>/dev/null || died "in the idle time after cycle $cycle"
        sleep 0.25
    done
    say "cycle $cycle of $cycles: restored, then ${idle_seconds} s idle ($((SECONDS - started)) s so far)"
done

# Still answering: the device list is asked for and shown once more.
open_devices "after the last cycle"
kill -0 "$app_pid" 2>/dev/null || died "after the last cycle"
cores=$(cd "$scratch" && compgen -G 'core*' | tr '\n' ' ')
[[ -z "$cores" ]] || fail "a process of the window dumped core: $cores"
pass
