#!/usr/bin/env bash
# The real application window from the click on a device's "Restore" on: the window is filmed (its
# screenshots taken back to back, as fast as they come, for a few seconds after the click) and every
# shot read by OCR. One must say "Starting restore", and none may say that no restore runs ("No
# restore in progress", the screen's idle text) or show the end of an earlier restore ("Restore
# completed successfully."). Filmed in three sessions: the session's first restore, and,
# once that has ended and its lines are on the screen, a second one. Every restore is held in its
# Homebrew step while it is filmed (the fake `brew update` waits), so that none can end then.
#
#   tests/e2e/window_restore_first_frame.sh BIN_DIR
#
# Runs as root in namespaces of its own, as window_restore_away.sh does. Each film's fault is
# reported and the script goes on to the next. Evidence is kept in
# tests/e2e/artifacts/window_restore_first_frame.*: the last screenshot and each film's first shot
# that broke the rule, with its text.
set -uo pipefail

name="window restore first frame"
evidence="window_restore_first_frame"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user

device_name="Frame MacBook"
start_pretend_mac_window

idle_text="No restore in progress"
ended_text="Restore completed successfully."
film_seconds=3
faults=()
fault() { faults+=("$1"); echo "$name: fault: $1" >&2; }

# The camera: screenshots of the window into the folder $1 from several loops at once, for
# $film_seconds seconds after the click. One shot takes longer than the frame that must be caught,
# and the X server takes one shot at a time, so a few loops at once come as close as it goes.
# Each shot's start and end, in ms since the click, go to shots.txt in the order they were taken.
film_loops=3
camera=()
film_start() {
    local folder=$1 loop
    mkdir -p "$folder"
    for ((loop = 1; loop <= film_loops; loop++)); do
        (
            count=0
            # A camera whose script has ended (its scratch folder gone) stops too.
            while [[ -d "$folder" ]] && { [[ ! -e "$folder/click" ]] || (($(date +%s%N) - $(<"$folder/click") < film_seconds * 1000000000)); }; do
                count=$((count + 1))
                from=$(date +%s%N)
                import -window "$window" "$folder/$loop-$count.ppm" 2>/dev/null || continue
                echo "$from $(date +%s%N) $loop-$count" >>"$folder/loop-$loop.txt"
            done
        ) &
        camera+=($!)
    done
}
# Waits for the camera, then reads each shot with OCR on every core at once.
film_end() {
    local folder=$1 click
    wait "${camera[@]}"
    camera=()
    click=$(<"$folder/click")
    sort -n "$folder"/loop-*.txt | awk -v click="$click" '{ printf "%d %d %s\n", ($1 - click) / 1e6, ($2 - click) / 1e6, $3 }' >"$folder/shots.txt"
    find "$folder" -name '*.ppm' -print0 |
        xargs -0 -P "$(nproc)" -I{} sh -c 'tesseract "$1" "${1%.ppm}" txt >/dev/null 2>&1' _ {}
}

# What a shot of the film in $1 shows, as one line of its text.
shot_text() { tr -s '\n' ' ' <"$1/$2.txt"; }

# Clicks a device's "Restore" with the camera running. The restore is held until the film ends, so
# no shot of the film can show its end or the screen idle after it: any shot that does shows the screen as it was
# before the request. WHAT names the restore, FILM its folder's and evidence's name.
filmed_restore() {
    local what=$1 film_name=$2 folder="$scratch/film-$2" from to shot text starting= broken=
    sidebar Devices
    expect_texts 30 "on the devices screen" "Hostname:" "$device_name"
    # OCR now and then misreads the card's button; the camera starts once it is found.
    local tries=1
    until awk -F'\t' -v pattern="$restore_button" '$12 ~ pattern && $7 > 288 { found = 1 } END { exit !found }' "$scratch/words.tsv"; do
        ((tries++ < 5)) || fail "no \"Restore\" button on the device card: $(window_text)"
        sleep 0.3
        look
    done
    : >"$machine/state/hold-update"
    film_start "$folder"
    # The camera's first shots are under way when the click lands.
    sleep 0.4
    click_word_like "$restore_button" max 288 || fail "no \"Restore\" button on the device card: $(window_text)"
    # Renamed into place whole: a camera that read the file while it was being written would read
    # nothing and stop for good.
    date +%s%N >"$folder/click.part" && mv "$folder/click.part" "$folder/click"
    film_end "$folder"
    rm -f "$machine/state/hold-update"
    while read -r from to shot; do
        text=$(shot_text "$folder" "$shot")
        case $text in
            *"$idle_text"* | *"$ended_text"*) [[ -z "$broken" ]] && broken=$shot ;;
            *"Starting restore"*) [[ -z "$starting" ]] && starting="$shot, taken $from to $to ms after the click" ;;
        esac
    done <"$folder/shots.txt"
    say "$what: $(wc -l <"$folder/shots.txt") shots; the first to say \"Starting restore\": ${starting:-none}"
    if [[ -n "$broken" ]]; then
        mkdir -p "$artifacts"
        convert "$folder/$broken.ppm" "$artifacts/$evidence.$film_name-shot.png"
        cp "$folder/$broken.txt" "$artifacts/$evidence.$film_name-shot.txt"
        fault "$what: shot $broken (taken $(grep " $broken\$" "$folder/shots.txt" | cut -d' ' -f1,2 | sed 's/ / to /') ms after the click) shows the screen from before the request: $(shot_text "$folder" "$broken")"
    fi
    [[ -n "$starting" ]] || fault "$what: no shot in $film_seconds s says \"Starting restore\""
    rm -f "$folder"/*.ppm
}

# Waits for the end of the Nth restore of the run: its last step in the program's log, then its
# last line on the screen.
restores_ended=0
await_restore_end() {
    restores_ended=$((restores_ended + 1))
    local deadline=$((SECONDS + 60))
    while (($(grep -c "PYTHON RESTORE" "$scratch/ostrilo.log") < restores_ended)); do
        ((SECONDS < deadline)) || fail "restore $restores_ended did not reach its last step: $(tail -n 5 "$scratch/ostrilo.log")"
        kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended during the restore"
        sleep 0.25
    done
    expect_texts 15 "once restore $restores_ended ended" "$ended_text"
    seen "Starting restore" && fault "restore $restores_ended still says it runs after its end: $(window_text)"
}

# Whether the window ever shows such a frame, and for how long, depends on how soon WebKit draws
# the next: a film catches a frame of a tenth of a second now and then, so each case is filmed in
# three sessions. A log-out forgets the ended restore, so each session's first restore starts from
# the idle screen.
for session in 1 2 3; do
    if ((session > 1)); then
        sidebar Dashboard
        expect_texts 15 "on the dashboard" "Welcome,"
        log_out
        log_in
    fi
    filmed_restore "session $session: its first restore" "$session-first"
    await_restore_end
    filmed_restore "session $session: a restore after an ended one" "$session-second"
    await_restore_end
done

((${#faults[@]} == 0)) || fail "${#faults[@]} fault(s): ${faults[*]}"
pass
