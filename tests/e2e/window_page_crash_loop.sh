#!/usr/bin/env bash
# The real application window when its web process keeps ending: the window's WebKitWebProcess is
# killed from outside each time the log-in screen has come back, as a page that crashes at every
# load would end it. The first two ends load the page anew; the third gives it up: the window shows
# the toolkit's notice that the page stopped working, no web process is started any more, the
# window process lives on, and the shell's log says so once, as an error. The notice's button then
# brings the log-in screen back, and a log-in in it works.
#
#   tests/e2e/window_page_crash_loop.sh BIN_DIR
#
# Runs as root in namespaces of its own, as window_page_crash.sh does. Evidence is kept in
# tests/e2e/artifacts/window_page_crash_loop.*, the notice's screenshot in its .notice.png.
set -uo pipefail

name="window page crash loop"
evidence="window_page_crash_loop"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user
start_app

reloaded="its web process ended (it crashed or was killed); loading the application's page anew"
given_up="error shell] window \`main\`: its web process ended 3 times within a minute (last: it crashed or was killed); the page is no longer loaded"
logged() { grep -cF -- "$1" "$scratch/ostrilo.log"; }

# The web processes under the window process that are not among KILLED (space-separated).
new_web_processes() {
    local pid
    for pid in $(web_process_pids "$window_pid"); do
        [[ " $killed " == *" $pid "* ]] || echo "$pid"
    done
}

# Waits for a web process that was not killed yet, then for the log-in screen that its page draws;
# the killed process's last frame may still be on the screen until the new one draws.
await_new_page() {
    local deadline=$((SECONDS + 20))
    until [[ -n "$(new_web_processes)" ]]; do
        ((SECONDS < deadline)) || fail "$1: no new web process under the window process $window_pid"
        kill -0 "$window_pid" 2>/dev/null || fail "$1: the window process ended"
        sleep 0.2
    done
    # A web process that dies within moments of its start takes the whole application with it
    # (WebKit ends it when it cannot read the new process's id): the page is given time to load.
    sleep 2
    expect_texts 20 "$1" "Welcome back" "Log in to Ostrilo"
}

expect_texts 30 "at the start" "Welcome back" "Log in to Ostrilo"
window_pid=$(window_process_pid) || fail "the window process was not found under $app_pid"
killed=
for end in 1 2 3; do
    webs=$(new_web_processes)
    [[ -n "$webs" ]] || fail "the window process $window_pid has no web process before end $end"
    kill -KILL $webs
    killed+=" $webs"
    say "end $end: killed the web process $webs"
    if ((end < 3)); then
        deadline=$((SECONDS + 10))
        until (($(logged "$reloaded") == end)); do
            ((SECONDS < deadline)) || fail "end $end: the shell did not log that it loads the page anew"
            sleep 0.2
        done
        await_new_page "after end $end"
    fi
done

expect_texts 15 "after the third end" "The page stopped working" "Load the page again"
# Time for a load that would start another web process.
sleep 3
webs=$(new_web_processes)
[[ -z "$webs" ]] || fail "a web process ($webs) was started after the page was given up"
kill -0 "$window_pid" 2>/dev/null || fail "the window process ended"
(($(logged "$given_up") == 1)) || fail "the error line is logged $(logged "$given_up") times, not once: $(grep -F "web process" "$scratch/ostrilo.log")"
(($(logged "$reloaded") == 2)) || fail "the reloads are logged $(logged "$reloaded") times, not twice"

look || fail "no screenshot"
mkdir -p "$artifacts" && cp "$scratch/window.png" "$artifacts/$evidence.notice.png"
click_word "Load" min 0 || fail "no \"Load the page again\" button on the screen: $(window_text)"
say "pressed the notice's button"
await_new_page "after the notice's button"
log_in
(($(logged "$given_up") == 1)) || fail "the error line is logged again after the button"
pass
