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

here=$(cd "$(dirname "$0")" && pwd)
artifacts="$here/artifacts"
name="window e2e"
email="window.e2e@example.com"
password="correct-horse-battery-9"

scratch= xvfb_pid= backend_pid= app_pid=

say() { echo "$name: $*"; }
# The last screenshot and its text, and the programs' output, of this run only.
keep_evidence() {
    [[ -n "$scratch" ]] || return 0
    mkdir -p "$artifacts"
    local from to
    for pair in window.png:window_login.png words.txt:window_login.txt \
                ostrilo.log:window_login.ostrilo.log backend.log:window_login.backend.log; do
        from=${pair%%:*} to=${pair#*:}
        [[ -f "$scratch/$from" ]] && cp "$scratch/$from" "$artifacts/$to"
    done
    return 0
}

pass() { keep_evidence; say "1 passed, 0 failed"; exit 0; }
fail() { echo "$name: FAILED: $*" >&2; keep_evidence; say "0 passed, 1 failed"; exit 1; }
skip() { say "skipped: $*"; exit 0; }

[[ $# -eq 1 ]] || { echo "usage: $0 BIN_DIR" >&2; exit 2; }
bin=$(cd "$1" 2>/dev/null && pwd) || { echo "$name: no folder $1" >&2; exit 2; }
cache="$bin/../CMakeCache.txt"
rm -f "$artifacts"/window_login.*

# ---- what the run needs ------------------------------------------------------------------------
[[ -f "$cache" ]] || fail "no CMakeCache.txt beside $bin (BIN_DIR is a build's bin folder)"
setting() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
if [[ "$(setting OSTRILO_BUILD_SHELL)" =~ ^(OFF|FALSE|NO|0)$ ]]; then
    skip "this build has no application window (OSTRILO_BUILD_SHELL=OFF in $(cd "$bin/.." && pwd))"
fi
for program in ostrilo ostrilo-devbackend; do
    [[ -x "$bin/$program" ]] || fail "$bin/$program is missing (build it first)"
done
for tool in xdotool import tesseract curl; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/deps installs it)"
done

backend_url=$(setting OSTRILO_BACKEND_URL)
publishable_key=$(setting OSTRILO_PUBLISHABLE_KEY)
# The address is compiled into the program, so the stand-in has to be where the build looks.
[[ "$backend_url" =~ ^http://(127\.0\.0\.1|localhost):([0-9]+)$ ]] ||
    skip "the build talks to $backend_url, not to a local stand-in"
port=${BASH_REMATCH[2]}
answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
# Someone else's backend (scripts/run's, with a user's data) is never written to.
answers && skip "something already listens on 127.0.0.1:$port, the port this build's backend address names"

# ---- processes, and their end on every path ----------------------------------------------------
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ostrilo-window-e2e.XXXXXX") || fail "no scratch folder"

stop() {
    local pid=$1 group=$2
    [[ -n "$pid" ]] || return 0
    if [[ -n "$group" ]]; then kill -TERM -- "-$pid" 2>/dev/null; else kill -TERM "$pid" 2>/dev/null; fi
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if [[ -n "$group" ]]; then kill -KILL -- "-$pid" 2>/dev/null; else kill -KILL "$pid" 2>/dev/null; fi
    wait "$pid" 2>/dev/null
}
cleanup() {
    # The program runs in its own session: the whole group goes, WebKit's helper processes with it.
    stop "$app_pid" group
    stop "$backend_pid" ""
    stop "$xvfb_pid" ""
    [[ -n "$scratch" ]] && rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ -z "${DISPLAY:-}" ]]; then
    command -v Xvfb >/dev/null || fail "no DISPLAY and no Xvfb"
    display=":$((100 + RANDOM % 800))"
    Xvfb "$display" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=$display
    for _ in $(seq 50); do [[ -e "/tmp/.X11-unix/X${display#:}" ]] && break; sleep 0.1; done
fi
timeout 5 xdotool getdisplaygeometry >/dev/null 2>&1 || fail "the X display $DISPLAY does not answer"

# ---- the stand-in backend and the user ---------------------------------------------------------
mkdir -p "$scratch/data"
"$bin/ostrilo-devbackend" --port "$port" --data "$scratch/data" --publishable-key "$publishable_key" \
    >"$scratch/backend.log" 2>&1 &
backend_pid=$!
for _ in $(seq 100); do
    grep -q "^listening on 127.0.0.1:$port\$" "$scratch/backend.log" && break
    if ! kill -0 "$backend_pid" 2>/dev/null; then
        grep -q "cannot listen" "$scratch/backend.log" && skip "127.0.0.1:$port was taken meanwhile"
        fail "ostrilo-devbackend ended: $(cat "$scratch/backend.log")"
    fi
    sleep 0.1
done
grep -q "^listening on 127.0.0.1:$port\$" "$scratch/backend.log" || fail "ostrilo-devbackend did not listen on port $port"

status=$(curl -sS --max-time 10 -o "$scratch/signup.json" -w '%{http_code}' -X POST \
    -H "apikey: $publishable_key" -H "Content-Type: application/json" \
    --data "{\"email\":\"$email\",\"password\":\"$password\"}" "$backend_url/auth/v1/signup") ||
    fail "the sign-up request did not complete"
[[ "$status" == 200 ]] || fail "the sign-up answered $status: $(cat "$scratch/signup.json")"

# ---- the program -------------------------------------------------------------------------------
mkdir -p "$scratch/home" "$scratch/runtime" && chmod 700 "$scratch/runtime"

# A clean environment: nothing of the caller's (proxies, log settings, a session bus) reaches it,
# and it starts in the scratch folder so that no .env of the checkout is read.
(
    cd "$scratch" &&
    exec env -i PATH=/usr/bin:/bin HOME="$scratch/home" LANG=C.UTF-8 \
        DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} GDK_BACKEND=x11 \
        XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/home/.config" \
        XDG_DATA_HOME="$scratch/home/.local/share" XDG_CACHE_HOME="$scratch/home/.cache" \
        NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory \
        setsid "$bin/ostrilo"
) >"$scratch/ostrilo.log" 2>&1 &
app_pid=$!

window=
for _ in $(seq 200); do
    window=$(xdotool search --onlyvisible --name '^Ostrilo$' 2>/dev/null | head -n 1)
    [[ -n "$window" ]] && break
    kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended before showing its window"
    sleep 0.1
done
[[ -n "$window" ]] || fail "no window named Ostrilo within 20 s"

# Screenshot of the window, then its words: plain text, and one row per word with its box.
shot="$scratch/window.png"
export OMP_THREAD_LIMIT=1  # tesseract is much faster without its thread pool on small images
look() {
    import -window "$window" "$shot" 2>/dev/null || return 1
    tesseract "$shot" "$scratch/words" txt tsv >/dev/null 2>&1 || return 1
}
seen() { grep -qF -- "$1" "$scratch/words.txt"; }

# The page is loaded once the log-in card is drawn.
deadline=$((SECONDS + 20))
while ((SECONDS < deadline)); do
    kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended before the log-in screen"
    look && seen "Welcome back" && seen "Log in to Ostrilo" && break
    sleep 0.3
done
seen "Log in to Ostrilo" 2>/dev/null || fail "the log-in screen was not shown"

# The e-mail input sits right under its label: click its middle (label, 4px, then a 38px input).
read -r left top height < <(awk -F'\t' '$12 == "Email" { print $7, $8, $10; exit }' "$scratch/words.tsv")
[[ -n "${left:-}" ]] || fail "no \"Email\" label found on the log-in screen"
xdotool mousemove --window "$window" $((left + 20)) $((top + height + 27)) click 1
sleep 0.3
xdotool type --delay 10 -- "$email"
xdotool key Tab
xdotool type --delay 10 -- "$password"
xdotool key Return

# The stand-in answers a log-in at once; an error line on the log-in card ends the wait early.
heading="Welcome, $email"
deadline=$((SECONDS + 15))
while ((SECONDS < deadline)); do
    kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended after the log-in"
    if look; then
        seen "$heading" && break
        seen "Log in to Ostrilo" && grep -qiE 'incorrect|failed|error' "$scratch/words.txt" && break
    fi
    sleep 0.3
done

if ! seen "$heading"; then
    fail "the dashboard was not shown; the window reads: $(tr -s '\n' ' ' <"$scratch/words.txt")"
fi
seen "state of your workspace." || fail "the dashboard's subtitle is missing"
seen "Signed in as" || fail "the signed-in layout's sidebar is missing"
! seen "Log in to Ostrilo" || fail "the log-in screen is still shown"
pass
