# Shared pieces of the real-window tests: the build's settings, a display, the stand-in backend on
# the build's address, a registered user, the program started with a clean environment, and the
# window read back through screenshots and OCR. Sourced by the tests; each sets `name` (its line
# prefix) and `evidence` (the file name prefix of what it keeps in tests/e2e/artifacts/) first.
#
# Expects BIN_DIR as "$1" of the sourcing script, passed to window_setup.

e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
artifacts="$e2e_dir/artifacts"
email="window.e2e@example.com"
password="correct-horse-battery-9"

scratch= xvfb_pid= backend_pid= app_pid= window=

say() { echo "$name: $*"; }
# The last screenshot and its text, and the programs' output, of this run only.
keep_evidence() {
    [[ -n "$scratch" ]] || return 0
    mkdir -p "$artifacts"
    local pair from to
    for pair in window.png:png words.txt:txt ostrilo.log:ostrilo.log backend.log:backend.log; do
        from=${pair%%:*} to=${pair#*:}
        [[ -f "$scratch/$from" ]] && cp "$scratch/$from" "$artifacts/$evidence.$to"
    done
    return 0
}

# What tells a stuck window from a dead one, kept only when a test fails: every thread's stack of
# the window process (and of its web processes), and a second screenshot after the pointer has
# moved (a page that lives repaints its hover; a dead web process leaves the last frame). gdb takes
# a few seconds, which the passing path never pays. Argument: the failure's message.
keep_failure_evidence() {
    [[ -n "$scratch" ]] || return 0
    mkdir -p "$artifacts"
    local line
    if [[ "$1" != *"web process ended"* ]] && line=$(web_process_ended); then
        echo "$name: the shell logged: $line" >&2
    fi
    [[ -n "$app_pid" ]] && kill -0 "$app_pid" 2>/dev/null || return 0
    local pid web
    if pid=$(window_process_pid) && command -v gdb >/dev/null; then
        {
            echo "== the window process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
            gdb_threads "$pid"
            for web in $(web_process_pids "$pid"); do
                echo "== its web process $web"
                gdb_threads "$web"
            done
        } >"$artifacts/$evidence.backtrace.txt" 2>&1
        echo "$name: the window's threads are in tests/e2e/artifacts/$evidence.backtrace.txt" >&2
    fi
    [[ -n "$window" && -f "$scratch/window.png" ]] || return 0
    xdotool mousemove --window "$window" 144 300 sleep 0.5 mousemove --window "$window" 150 420 2>/dev/null
    sleep 1
    import -window "$window" "$artifacts/$evidence.after-pointer.png" 2>/dev/null || return 0
    tesseract "$artifacts/$evidence.after-pointer.png" "$artifacts/$evidence.after-pointer" txt >/dev/null 2>&1
    local changed
    changed=$(compare -metric AE "$scratch/window.png" "$artifacts/$evidence.after-pointer.png" null: 2>&1)
    echo "$name: after the pointer moved, $changed pixels differ from the last screenshot" \
        "(tests/e2e/artifacts/$evidence.after-pointer.png)" >&2
}
gdb_threads() {
    timeout 120 gdb -p "$1" -batch -nx -iex 'set debuginfod enabled off' -ex 'thread apply all bt' </dev/null 2>&1 |
        grep -v '^\[New LWP\|^warning: could not find\|^Reading symbols'
}

pass() { keep_evidence; say "1 passed, 0 failed"; exit 0; }
fail() { echo "$name: FAILED: $*" >&2; keep_failure_evidence "$*"; keep_evidence; say "0 passed, 1 failed"; exit 1; }
skip() { say "skipped: $*"; exit 0; }

setting() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }

# Checks the build and the tools; sets bin, cache, backend_url, publishable_key and port. Skips a
# build without the window or one that talks to another backend.
window_setup() {
    [[ $# -eq 1 ]] || { echo "usage: $0 BIN_DIR" >&2; exit 2; }
    bin=$(cd "$1" 2>/dev/null && pwd) || { echo "$name: no folder $1" >&2; exit 2; }
    cache="$bin/../CMakeCache.txt"
    rm -f "$artifacts/$evidence".*
    [[ -f "$cache" ]] || fail "no CMakeCache.txt beside $bin (BIN_DIR is a build's bin folder)"
    if [[ "$(setting OSTRILO_BUILD_SHELL)" =~ ^(OFF|FALSE|NO|0)$ ]]; then
        skip "this build has no application window (OSTRILO_BUILD_SHELL=OFF in $(cd "$bin/.." && pwd))"
    fi
    local program tool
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
}

# Runs the sourcing script again, with its arguments, in a network and mount namespace of its own:
# a private 127.0.0.1 (so that it never meets a backend that is already running) with its loopback
# up, and mounts that only it sees. Skips where the namespaces cannot be made.
in_private_namespaces() {
    local why
    if [[ -z "${OSTRILO_E2E_NAMESPACES:-}" ]]; then
        [[ $EUID -eq 0 ]] || skip "the namespaces need root (this runs as uid $EUID)"
        why=$(unshare --net --mount --propagation private true 2>&1) || skip "no private network and mount namespace here: $why"
        OSTRILO_E2E_NAMESPACES=1 exec unshare --net --mount --propagation private -- "$0" "$@"
    fi
    why=$(ip link set lo up 2>&1) || skip "the private network namespace has no loopback: $why"
}

# The pretend Mac of the end-to-end suite (frontend/e2e/fake-tools.mjs) in $scratch/machine, its
# folder in `machine`.
make_fake_machine() {
    machine="$scratch/machine"
    node --input-type=module -e 'const { makeFakeMachine } = await import(process.argv[1]); makeFakeMachine(process.argv[2]);' \
        "$e2e_dir/../../frontend/e2e/fake-tools.mjs" "$machine" || fail "the fake tools could not be written"
}

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

stop() {
    local pid=$1 group=$2
    [[ -n "$pid" ]] || return 0
    if [[ -n "$group" ]]; then kill -TERM -- "-$pid" 2>/dev/null; else kill -TERM "$pid" 2>/dev/null; fi
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if [[ -n "$group" ]]; then kill -KILL -- "-$pid" 2>/dev/null; else kill -KILL "$pid" 2>/dev/null; fi
    wait "$pid" 2>/dev/null
}
cleanup() {
    # A second Ctrl+C must not cut the clean-up short and leave a server behind.
    trap '' INT TERM HUP
    # The program runs in its own session: the whole group goes, WebKit's helper processes with it.
    stop "$app_pid" group
    stop "$backend_pid" ""
    stop "$xvfb_pid" ""
    [[ -n "$scratch" ]] && rm -rf "$scratch"
}

source "$e2e_dir/xvfb.sh"

# A display of this run's own, in DISPLAY, its server in xvfb_pid (see xvfb.sh).
start_xvfb() { start_private_xvfb "$scratch/xvfb.log" || fail "$xvfb_error"; }

# The scratch folder, the clean-up on every path, and a display: $DISPLAY, or a private Xvfb.
window_start() {
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/ostrilo-$evidence.XXXXXX") || fail "no scratch folder"
    trap cleanup EXIT
    trap 'exit 130' INT TERM HUP
    if [[ -z "${DISPLAY:-}" ]]; then
        command -v Xvfb >/dev/null || fail "no DISPLAY and no Xvfb"
        start_xvfb
    fi
    timeout 5 xdotool getdisplaygeometry >/dev/null 2>&1 || fail "the X display $DISPLAY does not answer"
}

# The stand-in on the build's port with its data in the scratch folder, and one registered user
# whose sign-up answer is kept in signup.json.
start_backend_with_user() {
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

    local status
    status=$(curl -sS --max-time 10 -o "$scratch/signup.json" -w '%{http_code}' -X POST \
        -H "apikey: $publishable_key" -H "Content-Type: application/json" \
        --data "{\"email\":\"$email\",\"password\":\"$password\"}" "$backend_url/auth/v1/signup") ||
        fail "the sign-up request did not complete"
    [[ "$status" == 200 ]] || fail "the sign-up answered $status: $(cat "$scratch/signup.json")"
}

# Starts the program as scripts/run starts it, in a clean environment: nothing of the caller's
# (proxies, log settings, a session bus) reaches it, and it starts in the scratch folder so that
# no .env of the checkout is read. Arguments: extra VAR=value settings, then "--", then a command
# that the program is started through (optional). Waits for its window.
start_app() {
    local -a extra=() launcher=()
    while (($#)) && [[ "$1" != "--" ]]; do extra+=("$1"); shift; done
    (($#)) && shift
    launcher=("$@")
    mkdir -p "$scratch/home" "$scratch/runtime" && chmod 700 "$scratch/runtime"
    (
        cd "$scratch" &&
        exec env -i PATH=/usr/bin:/bin HOME="$scratch/home" LANG=C.UTF-8 \
            DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} GDK_BACKEND=x11 \
            XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/home/.config" \
            XDG_DATA_HOME="$scratch/home/.local/share" XDG_CACHE_HOME="$scratch/home/.cache" \
            NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory "${extra[@]}" \
            "${launcher[@]}" setsid "$bin/ostrilo"
    ) >"$scratch/ostrilo.log" 2>&1 &
    app_pid=$!

    for _ in $(seq 200); do
        window=$(xdotool search --onlyvisible --name '^Ostrilo$' 2>/dev/null | head -n 1)
        [[ -n "$window" ]] && return 0
        kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended before showing its window"
        sleep 0.1
    done
    fail "no window named Ostrilo within 20 s"
}

# The window process itself (start_app starts it through env, unshare and setsid), or nothing.
window_process_pid() {
    local -a queue=("$app_pid")
    local pid program
    program=$(realpath "$bin/ostrilo")
    while ((${#queue[@]})); do
        pid=${queue[0]} queue=("${queue[@]:1}")
        [[ -n "$pid" ]] || continue
        [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$program" ]] && { echo "$pid"; return 0; }
        queue+=($(pgrep -P "$pid"))
    done
    return 1
}
# The WebKitWebProcess processes under the window process PID (WebKit starts them through bwrap).
web_process_pids() {
    local -a queue=($(pgrep -P "$1"))
    local pid
    while ((${#queue[@]})); do
        pid=${queue[0]} queue=("${queue[@]:1}")
        [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == */WebKitWebProcess ]] && echo "$pid"
        queue+=($(pgrep -P "$pid"))
    done
}
# The shell's warning that the web process has ended (its page is then gone or being loaded again),
# or nothing.
web_process_ended() { grep -F -m 1 "web process ended" "$scratch/ostrilo.log" 2>/dev/null; }

# Screenshot of the window, then its words: plain text, and one row per word with its box.
export OMP_THREAD_LIMIT=1  # tesseract is much faster without its thread pool on small images
look() {
    import -window "$window" "$scratch/window.png" 2>/dev/null || return 1
    tesseract "$scratch/window.png" "$scratch/words" txt tsv >/dev/null 2>&1 || return 1
}
seen() { grep -qF -- "$1" "$scratch/words.txt"; }
# The box of the first word that OCR read exactly as TEXT: "left top width height", or nothing.
word_box() { awk -F'\t' -v text="$1" '$12 == text { print $7, $8, $9, $10; exit }' "$scratch/words.tsv"; }
window_text() { tr -s '\n' ' ' <"$scratch/words.txt"; }

# A command that a test may set to run before each look of await_texts, one that fails the test at
# once when something it watches for has gone wrong.
await_watch=

# Waits up to SECONDS for every given text to be on the screen; answers 2 when the program ends.
await_texts() {
    local seconds=$1 text missing
    shift
    local deadline=$((SECONDS + seconds))
    while ((SECONDS < deadline)); do
        kill -0 "$app_pid" 2>/dev/null || return 2
        [[ -z "$await_watch" ]] || $await_watch
        if look; then
            missing=
            for text in "$@"; do seen "$text" || { missing=1; break; }; done
            [[ -z "$missing" ]] && return 0
        fi
        sleep 0.3
    done
    return 1
}

# Clicks the middle of a word that OCR found, moved down by BELOW pixels: the first (leftmost with
# "min", rightmost with "max") of the words that read exactly TEXT and start right of LEFT_BOUND.
click_word() { click_word_where "$1" "" "${@:2}"; }
# The same for the words that match the awk regular expression PATTERN, for a word that OCR now and
# then misreads.
click_word_like() { click_word_where "" "$1" "${@:2}"; }
click_word_where() {
    local text=$1 pattern=$2 pick=$3 bound=${4:-0} below=${5:-0} left top width height
    read -r left top width height < <(awk -F'\t' -v text="$text" -v pattern="$pattern" -v pick="$pick" -v bound="$bound" '
        (pattern == "" ? $12 == text : $12 ~ pattern) && $7 > bound &&
        (best == "" || (pick == "min" ? $7 < best : $7 > best)) { best = $7; row = $7 " " $8 " " $9 " " $10 }
        END { if (row != "") print row }' "$scratch/words.tsv")
    [[ -n "${left:-}" ]] || return 1
    xdotool mousemove --window "$window" $((left + width / 2)) $((top + below + height / 2)) click 1
}

# Clicks the input under the OCR'd label TEXT: the label, 4px, then a 38px input.
click_input_under() {
    local left top height
    read -r left top _ height < <(word_box "$1")
    [[ -n "${left:-}" ]] || fail "no \"$1\" label on the screen; the window reads: $(window_text)"
    xdotool mousemove --window "$window" $((left + 20)) $((top + height + 27)) click 1
    sleep 0.3
}

# Waits for the log-in screen and puts the focus in its e-mail field.
focus_login_email() {
    await_texts 20 "Welcome back" "Log in to Ostrilo"
    case $? in
        2) fail "ostrilo ended before the log-in screen" ;;
        1) fail "the log-in screen was not shown" ;;
    esac
    click_input_under "Email"
}

# The log-in screen, the registered user's e-mail and password typed in, and the dashboard.
log_in() {
    focus_login_email
    xdotool type --delay 10 -- "$email"
    xdotool key Tab
    xdotool type --delay 10 -- "$password"
    xdotool key Return

    # The stand-in answers a log-in at once; an error line on the log-in card ends the wait early.
    local heading="Welcome, $email"
    local deadline=$((SECONDS + 15))
    while ((SECONDS < deadline)); do
        kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended after the log-in"
        if look; then
            seen "$heading" && break
            seen "Log in to Ostrilo" && grep -qiE 'incorrect|failed|error' "$scratch/words.txt" && break
        fi
        sleep 0.3
    done
    seen "$heading" || fail "the dashboard was not shown; the window reads: $(window_text)"
}

# Uploads a snapshot of the pretend Mac (make_fake_machine) for the registered user, through the
# core driver, as the device named $device_name. Its applications folder is empty, so the snapshot
# lists only the home's applications.
upload_fake_snapshot() {
    local user_id access_token
    read -r user_id access_token < <(python3 -c 'import json, sys; a = json.load(open(sys.argv[1])); print(a["user"]["id"], a["access_token"])' \
        "$scratch/signup.json") || fail "the sign-up answer holds no user and token: $(cat "$scratch/signup.json")"
    mkdir -p "$machine/no-applications"
    printf '{"id":1,"cmd":"upload_snapshot","args":{"userId":"%s","deviceName":"%s","hostname":"pretend-mac","operatingSystem":"macOS","accessToken":"%s"}}\n' \
        "$user_id" "$device_name" "$access_token" |
        env -i PATH="$machine/bin:/usr/bin:/bin" HOME="$machine/home" OSTRILO_FAKE_STATE="$machine/state" LANG=C.UTF-8 \
            "$bin/ostrilo-core-driver" --backend-url "$backend_url" --api-key "$publishable_key" \
            --applications-dir "$machine/no-applications" 3>"$scratch/seed.out" >"$scratch/seed.log" 2>&1
    grep -q '"ok":' "$scratch/seed.out" || fail "the snapshot upload failed: $(cat "$scratch/seed.out" "$scratch/seed.log")"
}

# The window on the pretend Mac, signed in: the snapshot of the device named $device_name uploaded,
# the fake macOS tools bound over /usr/local/bin for the window alone, and the snapshot's
# applications in the window's own home, so that its restores find them installed. Arguments: extra
# VAR=value settings for the program.
start_pretend_mac_window() {
    make_fake_machine
    upload_fake_snapshot
    mkdir -p "$scratch/home/Applications/Slack.app" "$scratch/home/Applications/Visual Studio Code.app"
    start_app OSTRILO_FAKE_STATE="$machine/state" "$@" -- \
        unshare --mount --propagation private sh -c 'mount --bind "$0" /usr/local/bin && exec "$@"' "$machine/bin"
    log_in
}

# Waits up to SECONDS for the restore to reach its last step, as the program's log tells.
await_last_step() {
    local deadline=$((SECONDS + $1))
    while ((SECONDS < deadline)); do
        grep -q "PYTHON RESTORE" "$scratch/ostrilo.log" && return 0
        kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended during the restore"
        sleep 0.25
    done
    fail "the restore did not reach its last step: $(tail -n 5 "$scratch/ostrilo.log")"
}

# Waits up to SECONDS for every given text, as await_texts does, and fails the test with WHAT
# (where the screen should be) when they do not all come.
expect_texts() {
    local seconds=$1 what=$2
    shift 2
    await_texts "$seconds" "$@"
    case $? in
        2) fail "ostrilo ended $what" ;;
        1) fail "$what: not all of [$*] on the screen; it reads: $(window_text)" ;;
    esac
}

# The middle of the sidebar link NAME in the last screenshot, "x y", or nothing. The links are 52 px
# apart. OCR now and then misses one of them (it once missed the dark theme's "Dashboard"), so the
# first that it reads left of the sidebar's edge places the others.
sidebar_point() {
    local left top width height
    read -r left top width height < <(awk -F'\t' -v target="$1" '
        BEGIN { y["Dashboard"] = 0; y["Devices"] = 52; y["Restore"] = 104; y["Settings"] = 156 }
        ($12 in y) && $7 < 288 { print $7, $8 + y[target] - y[$12], $9, $10; exit }' "$scratch/words.tsv")
    [[ -n "${left:-}" ]] && echo $((left + width / 2)) $((top + height / 2))
}

# Clicks the sidebar link NAME.
sidebar() {
    local point
    look || fail "no screenshot"
    point=$(sidebar_point "$1") || fail "no sidebar on the screen: $(window_text)"
    xdotool mousemove --window "$window" $point click 1
}

# Presses each key in turn, each from an xdotool process of its own (under Xvfb a click's press
# reaches the page only once the xdotool that sent it has ended), leaving the page time to take it.
keys() {
    local key
    for key in "$@"; do
        xdotool key --clearmodifiers "$key"
        sleep 0.25
    done
}

# How many pixels of the last screenshot's row of theme buttons match the -fx test EXPRESSION,
# counted over the row's first WIDTH pixels. The row sits 1.25rem under the line "Choose how
# OSTRILO looks." and is 42px high; OCR reads that line but not the buttons' small bold words, so
# the row is found from the line. Prints nothing and returns the exit status 1 when the line is not
# on the screen.
theme_row_pixels() {
    local width=$1 expression=$2 left top height
    read -r left top _ height < <(word_box "Choose")
    [[ -n "${left:-}" ]] || return 1
    convert "$scratch/window.png" -crop "${width}x56+$((left - 4))+$((top + height + 8))" +repage \
        -fx "$expression" -format '%[fx:round(mean * w * h)]' info:
}

# The card's "Restore" button as OCR reads it: beside its icon it once lost its first letter.
restore_button='^.?.?estore$'

# Presses "Restore" on the card of the device named $device_name. The sidebar is 18rem wide: the
# card's button is the rightmost word of that name.
restore_the_device() {
    sidebar Devices
    expect_texts 30 "on the devices screen" "Hostname:" "$device_name"
    click_word_like "$restore_button" max 288 || fail "no \"Restore\" button on the device card: $(window_text)"
}

# The sidebar's "Log out" button, and the log-in screen it leads to.
log_out() {
    look && click_word "Log" min 0 || fail "no \"Log out\" button on the screen: $(window_text)"
    expect_texts 15 "after the log-out" "Welcome back"
}

# The page's own state, read through WebKit's remote inspector (page_eval.mjs) from a program
# started with $inspector_setting among its settings (start_app's VAR=value arguments). A debug
# build has the developer extras that the inspector needs. The address is the private namespace's.
inspector_address="127.0.0.1:9339"
inspector_setting="WEBKIT_INSPECTOR_HTTP_SERVER=$inspector_address"
# Node.js before 22 has WebSocket behind a flag; asked once, by the first evaluation.
node_websocket=
page_eval() {
    if [[ -z "$node_websocket" ]]; then
        node_websocket=--no-warnings
        node -e 'process.exit(typeof WebSocket === "function" ? 0 : 1)' 2>/dev/null || node_websocket="--experimental-websocket --no-warnings"
    fi
    # shellcheck disable=SC2086  # one or two flags
    node $node_websocket "$e2e_dir/page_eval.mjs" "$inspector_address" "$1"
}

# The focused element as the page sees it: its tag and its text (an input's type), its place among
# the elements of that tag with that text where there are several, and whether it matches
# :focus-visible, the state in which the web view draws its focus ring. "nothing" when the focus is
# on the page itself or off it.
focused_element() {
    page_eval '(() => {
        const element = document.activeElement;
        if (element === null || element === document.body) return "nothing";
        const name = (node) => (node instanceof HTMLInputElement ? node.type : (node.textContent ?? "").replace(/\s+/g, " ").trim());
        const alike = Array.from(document.querySelectorAll(element.tagName)).filter((node) => name(node) === name(element));
        const place = alike.length > 1 ? ` ${alike.indexOf(element) + 1} of ${alike.length}` : "";
        return `${element.tagName.toLowerCase()} "${name(element)}"${place}, ${element.matches(":focus-visible") ? "with" : "without"} its ring`;
    })()'
}

# Waits up to SECONDS for the command CMD (with its arguments) to print EXPECTED, and sets `found`
# to what it printed last ("unreadable" when it failed). Answers 1 when it did not within that
# time, and fails the test, saying WHAT, when the program has ended.
await_value() {
    local seconds=$1 expected=$2 what=$3 deadline=$((SECONDS + $1))
    shift 3
    while :; do
        found=$("$@") || found=unreadable
        [[ "$found" == "$expected" ]] && return 0
        kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended $what"
        ((SECONDS < deadline)) || return 1
        sleep 0.2
    done
}

# Waits up to 5 s for the focused element (focused_element) to match the glob pattern EXPECTED, a
# key's step reaching the page in its own time, and fails the test when it does not. WHAT says
# after what.
expect_focus() {
    local what=$1 expected=$2 found deadline=$((SECONDS + 5))
    while :; do
        found=$(focused_element) || fail "$what: the page's focus could not be read"
        # shellcheck disable=SC2053  # a pattern, for the emoji before a button's word
        [[ "$found" == $expected ]] && return 0
        ((SECONDS < deadline)) || fail "$what: the focus is on $found, not on $expected"
        sleep 0.2
    done
}

# Presses KEY and sets `focused` to the element that it focuses: the focus read once it has moved
# off where it was before the key, or after 5 s where it stays.
focus_after_key() {
    local before deadline=$((SECONDS + 5))
    before=$(focused_element) || fail "the page's focus could not be read before $1"
    keys "$1"
    while :; do
        focused=$(focused_element) || fail "the page's focus could not be read after $1"
        [[ "$focused" != "$before" ]] && return 0
        ((SECONDS < deadline)) || return 0
        sleep 0.2
    done
}
