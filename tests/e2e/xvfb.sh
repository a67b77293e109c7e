# A private Xvfb for the window tests, shared by scripts/test and window_common.sh. Xvfb's lock file
# (/tmp/.X<n>-lock, made before its sockets) is what keeps two servers off one number, and Xvfb
# takes it only for a number given on its command line: with -displayfd it takes none, and two
# servers in different network namespaces (as the restore scripts run) then both take the first
# number, the second's socket file replacing the first's. So a number is tried, and it is ours once
# its lock names our server and the display answers; a server that finds the number taken ends, and
# another is tried.
#
# start_private_xvfb LOG: exports DISPLAY and sets xvfb_pid (the server, to stop on every path; set
# also when it fails by hanging); answers 1 with the reason in xvfb_error when no display is had.
start_private_xvfb() {
    local log=$1 number lock started
    xvfb_error=
    for _ in $(seq 10); do
        number=$((100 + RANDOM % 900))
        # The server goes with the calling shell even when nothing is left to clean up (a kill -9).
        setpriv --pdeathsig TERM Xvfb ":$number" -screen 0 1600x1200x24 -nolisten tcp >"$log" 2>&1 &
        xvfb_pid=$!
        started=$SECONDS
        while ((SECONDS - started < 20)); do
            kill -0 "$xvfb_pid" 2>/dev/null || break
            lock=$(tr -d ' ' 2>/dev/null <"/tmp/.X$number-lock")
            if [[ "$lock" == "$xvfb_pid" ]] && DISPLAY=":$number" timeout 5 xdotool getdisplaygeometry >/dev/null 2>&1; then
                export DISPLAY=":$number"
                return 0
            fi
            sleep 0.1
        done
        if kill -0 "$xvfb_pid" 2>/dev/null; then
            xvfb_error="Xvfb on :$number did not answer within 20 s: $(tail -n 5 "$log" | tr '\n' ' ')"
            return 1
        fi
        wait "$xvfb_pid" 2>/dev/null
        xvfb_pid=
        if ! grep -qE 'already active|Cannot establish any listening sockets' "$log"; then
            xvfb_error="Xvfb did not start: $(tail -n 5 "$log" | tr '\n' ' ')"
            return 1
        fi
    done
    xvfb_error="Xvfb found every display number it tried taken: $(tail -n 5 "$log" | tr '\n' ' ')"
    return 1
}
