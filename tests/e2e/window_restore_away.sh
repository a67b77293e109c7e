#!/usr/bin/env bash
# The real application window with a restore that the user leaves and comes back to, as a user
# does: a restore held in its Homebrew step (the fake `brew update` waits) left for the dashboard
# and reached again through the sidebar while it runs and after it has ended, a second "Restore"
# while it runs, a cask install that fails, and then, in both themes, the texts' contrast measured on the
# screenshot: a finished restore line, the failed restore's error line, the hovered "Log out", a
# hovered secondary button and sidebar link, and the log-in screen's "Register" link.
#
#   tests/e2e/window_restore_away.sh BIN_DIR
#
# Runs as root in namespaces of its own, as window_restore_soak.sh does: a private 127.0.0.1 for
# the stand-in, and the fake macOS tools bound over /usr/local/bin for the window alone. Evidence
# is kept in tests/e2e/artifacts/window_restore_away.*.
set -uo pipefail

name="window restore away"
evidence="window_restore_away"
source "$(dirname "$0")/window_common.sh"

in_private_namespaces "$@"

window_setup "$1"
window_start
start_backend_with_user

# ---- the pretend Mac and its uploaded snapshot (with Slack and Visual Studio Code) --------------
device_name="Away MacBook"
start_pretend_mac_window

idle_text="No restore in progress"

# ---- a restore held in its Homebrew step, left and reached again while it runs ----------------
: >"$machine/state/hold-update"
restore_the_device
expect_texts 30 "once the restore started" "Starting restore" "Installing Homebrew"
sidebar Dashboard
expect_texts 15 "on the dashboard" "Welcome,"
sidebar Restore
expect_texts 15 "back on the restore screen while it runs" "Starting restore" "Downloading snapshot" "Installing Homebrew"
seen "$idle_text" && fail "the restore screen says no restore runs while one does: $(window_text)"

# A second "Restore" while it runs: the running restore's lines stay, and the page says why.
restore_the_device
expect_texts 15 "after a second Restore" "already running" "Starting restore" "Downloading snapshot"

# It ends while the user is on the dashboard; its end is there on return.
sidebar Dashboard
expect_texts 15 "on the dashboard" "Welcome,"
rm -f "$machine/state/hold-update"
await_last_step 30
sleep 2
sidebar Restore
expect_texts 15 "back on the restore screen after its end" "Restore completed successfully." "Downloading snapshot"
seen "Starting restore" && fail "the ended restore still says it runs: $(window_text)"
seen "already running" && fail "the notice of the refused second restore outlived the restore: $(window_text)"
say "a restore left and reached again, running and ended, keeps its lines"

# ---- a cask that will not install -------------------------------------------------------------
rm -rf "$scratch/home/Applications/Slack.app"
: >"$machine/state/fail-installs"
restore_the_device
expect_texts 60 "after the failed cask install" "Failed to install missing app" "Slack failed"
rm -f "$machine/state/fail-installs"
grep -qF 'Restore failed: Failed to install missing app `Slack` (cask `slack`)' "$scratch/ostrilo.log" &&
    grep -qF '`brew install --cask slack` exited with status exit status: 1: Error: no bottle for install --cask slack' "$scratch/ostrilo.log" ||
    fail "the console lacks the failure's cause: $(tail -n 8 "$scratch/ostrilo.log")"
say "a failed cask install ends its line and leaves Homebrew's words on the console"

# ---- the texts' contrast in both themes ---------------------------------------------------------
# The contrast of the text in a box of the screenshot: its darkest and lightest pixels, in relative
# luminance, are the text and its background.
contrast_in() {
    convert "$scratch/window.png" -crop "$1" +repage -colorspace RGB -fx "0.2126*r+0.7152*g+0.0722*b" \
        -format "%[fx:minima] %[fx:maxima]" info: | awk '{ printf "%.2f\n", ($2 + 0.05) / ($1 + 0.05) }'
}
at_least() { awk -v r="$1" -v min="$2" 'BEGIN { exit !(r >= min) }'; }
# Hovers X,Y, waits for the colour transitions and takes a screenshot.
hover() {
    xdotool mousemove --window "$window" 1 1
    sleep 0.4
    xdotool mousemove --window "$window" "$1" "$2"
    sleep 0.6
    import -window "$window" "$scratch/window.png" 2>/dev/null
}
# The crop of a word box "left top width height" that OCR found, 2px taller at either edge but no
# wider, since a neighbouring word in another colour may stand that close.
crop_of() { echo "$3x$(($4 + 4))+$1+$(($2 - 2))"; }
# The box spanning the first word FIRST and the word LAST after it on the same line.
line_box() {
    awk -F'\t' -v first="$1" -v last="$2" '
        $12 == first && left == "" { left = $7; top = $8; bottom = $8 + $10 }
        left != "" && $12 == last && $7 > left && $8 < bottom && $8 + $10 > top {
            if ($8 < top) top = $8
            if ($8 + $10 > bottom) bottom = $8 + $10
            print left, top, $7 + $9 - left, bottom - top; exit
        }' "$scratch/words.tsv"
}
# Measures the text in CROP of the last screenshot, keeps the crop as evidence and notes a contrast
# below 4.5:1; the run fails after all have been measured, naming each.
shortfalls=()
measure() {
    local what=$1 crop=$2 ratio
    [[ "$crop" =~ ^[0-9]+x[0-9]+\+[0-9]+\+[0-9]+$ ]] || fail "$theme theme: $what not found on the screen: $(window_text)"
    mkdir -p "$artifacts"
    convert "$scratch/window.png" -crop "$crop" +repage "$artifacts/$evidence.$theme-${what//[^A-Za-z]/}.png"
    ratio=$(contrast_in "$crop")
    at_least "$ratio" 4.5 || shortfalls+=("$theme theme: $what at $ratio:1")
    say "$theme theme: $what at $ratio:1"
}
# OCR reads the line above the theme buttons but not their small bold words: the row of buttons
# is found from the line, 1.25rem under it and 42px high; "Light" is the first button, "Dark" the
# second. A hovered button's word is measured in a box around it, right of its emoji, that stays
# inside the button as the card and the button rise under the pointer. The line is found once, in
# the theme the window starts with: OCR misses the dark theme's muted line now and then.
button_y=
declare -A button_x word_box
choose_theme() {
    sidebar Settings
    if [[ -n "$button_y" ]]; then
        expect_texts 15 "on the settings screen" "Appearance"
    else
        expect_texts 15 "on the settings screen" "Appearance" "Choose how OSTRILO"
        read -r row_left row_top _ row_height < <(word_box "Choose")
        [[ -n "${row_left:-}" ]] || fail "no line \"Choose how OSTRILO looks.\" found: $(window_text)"
        button_y=$((row_top + row_height + 20 + 21))
        button_x=([Light]=$((row_left + 50)) [Dark]=$((row_left + 165)))
        word_box=([Light]="50x22+$((row_left + 40))+$((button_y - 17))" [Dark]="48x22+$((row_left + 154))+$((button_y - 17))")
    fi
    xdotool mousemove --window "$window" "${button_x[$1]}" "$button_y" click 1
    xdotool mousemove --window "$window" 1 1
    sleep 0.5  # the colour transitions
}
# The hovered "Log out" at the foot of the sidebar, its red text on its red-tinted fill.
measure_log_out() {
    look || fail "no screenshot"
    local left top width height
    read -r left top width height < <(line_box "Log" "out")
    [[ -n "${left:-}" ]] || fail "$theme theme: no \"Log out\" button: $(window_text)"
    hover $((left + width / 2)) $((top + height / 2)) || fail "no screenshot"
    measure "the hovered \"Log out\"" "$(crop_of "$left" "$top" "$width" "$height")"
}

# In each theme: the hovered secondary button and sidebar link on the settings screen, then what the
# failed restore left on the Restore screen (its lines, among them the green end of the download,
# and its red error line above them) and the hovered "Log out".
for theme in Light Dark; do
    other=Dark
    [[ $theme == Dark ]] && other=Light
    choose_theme "$theme"
    hover "${button_x[$other]}" "$button_y" || fail "no screenshot"
    measure "the hovered \"$other\" button" "${word_box[$other]}"

    look || fail "no screenshot"
    read -r left top width height < <(word_box "Dashboard")
    [[ -n "${left:-}" ]] || fail "$theme theme: no \"Dashboard\" link: $(window_text)"
    hover $((left + width / 2)) $((top + height / 2)) || fail "no screenshot"
    measure "the hovered \"Dashboard\" link" "$((width + 4))x$((height + 4))+$((left - 2))+$((top - 2))"

    # Away from the link, so that OCR reads the sidebar again.
    xdotool mousemove --window "$window" 1 1
    sleep 0.4
    sidebar Restore
    expect_texts 15 "back on the restore screen after the failed restore" "downloaded" "Failed"
    sleep 0.4 && look || fail "no screenshot"
    measure "the green line \"Snapshot downloaded successfully.\"" "$(crop_of $(word_box "downloaded"))"
    measure "the red error line" "$(crop_of $(line_box "Failed" "install"))"
    measure_log_out
done

# The log-in screen's "Register" link, reached by logging out: the theme outlives the session.
for theme in Dark Light; do
    if [[ $theme == Light ]]; then
        log_in
        choose_theme Light
    fi
    log_out
    expect_texts 15 "after logging out" "Register"
    xdotool mousemove --window "$window" 1 1
    sleep 0.4 && look || fail "no screenshot"
    measure "the \"Register\" link" "$(crop_of $(word_box "Register"))"
done

((${#shortfalls[@]} == 0)) || fail "texts below 4.5:1: $(printf '%s; ' "${shortfalls[@]}")"
pass
