#!/usr/bin/env bash
# The real application window when its web process ends under it: signed in on the pretend Mac with
# a slow restore running, the window's WebKitWebProcess is killed from outside (as a crash or the
# system's memory killer would end it). The shell must say so in its log and load the application's
# page anew: the log-in screen comes back and answers a log-in, and a device's "Restore" while the
# first restore still installs gets the core's "A restore is already running.". The new page shows
# that restore's lines from its next event on, and its end takes the notice away.
#
#   tests/e2e/window_page_crash.sh BIN_DIR
#
# Runs as root in namespaces of its own, as window_restore_session.sh does. Evidence is kept in
# tests/e2e/artifacts/window_page_crash.*.
set -uo pipefail

name="window page crash"
evidence="window_page_crash"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user

device_name="Crash MacBook"
start_pretend_mac_window

# Held in its Homebrew step (the fake `brew update` waits) through the crash, a log-in and a
# second "Restore".
: >"$machine/state/hold-update"
restore_the_device
expect_texts 30 "once the restore started" "Starting restore" "Installing Homebrew"

pid=$(window_process_pid) || fail "the window process was not found under $app_pid"
webs=$(web_process_pids "$pid")
[[ -n "$webs" ]] || fail "the window process $pid has no web process"
web_process_ended >/dev/null && fail "the shell logged an ended web process before any was killed"
kill -KILL $webs
say "killed the web process $webs of the window process $pid"

deadline=$((SECONDS + 10))
until line=$(web_process_ended); do
    ((SECONDS < deadline)) || fail "the shell did not log that its web process ended"
    sleep 0.2
done
[[ "$line" == *"warning"* ]] || fail "the ended web process is not logged as a warning: $line"
expect_texts 20 "after the web process was killed" "Welcome back" "Log in to Ostrilo"
# The page came back in place, in the same window, with a web process of its own.
kill -0 "$pid" 2>/dev/null || fail "the window process ended with its web process"
new_webs=$(web_process_pids "$pid")
[[ -n "$new_webs" && "$new_webs" != "$webs" ]] || fail "no new web process under the window (had $webs, now ${new_webs:-none})"

log_in
restore_the_device
expect_texts 15 "after a Restore while the first one installs" "already running"
grep -c "HOMEBREW RESTORE" "$scratch/ostrilo.log" | grep -qx 1 || fail "a second restore began"
seen "No restore in progress" && fail "the notice that a restore runs came with \"No restore in progress\": $(window_text)"
rm -f "$machine/state/hold-update"
# The new page shows the restore that it did not start from its next event on, and its end takes
# the core's notice away.
expect_texts 60 "when the first restore's Homebrew step ended" "Homebrew packages restored"
seen "No restore in progress" && fail "the running restore's lines came with \"No restore in progress\": $(window_text)"
await_last_step 90
expect_texts 30 "at the end of the first restore" "Restore completed successfully."
seen "already running" && fail "the notice outlived the restore: $(window_text)"
seen "No restore in progress" && fail "the ended restore is shown as none: $(window_text)"
pass
