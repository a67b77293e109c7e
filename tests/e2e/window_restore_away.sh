#!/usr/bin/env bash
# The real application window with a restore that the user leaves and comes back to, as a user
# does: a slow restore (the fake `brew update` sleeps) left for the dashboard and reached again
# through the sidebar while it runs and after it has ended, a second "Restore" while it runs, a
# cask install that fails, and the light theme's hovered button and sidebar link, whose text
# contrast is measured on the screenshot.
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
make_fake_machine
device_name="Away MacBook"
upload_fake_snapshot

# The window's own home holds both applications, so that its restores find them installed.
mkdir -p "$scratch/home/Applications/Slack.app" "$scratch/home/Applications/Visual Studio Code.app"
start_app OSTRILO_FAKE_STATE="$machine/state" -- \
    unshare --mount --propagation private sh -c 'mount --bind "$0" /usr/local/bin && exec "$@"' "$machine/bin"
log_in

idle_text="No restore in progress"

# ---- a slow restore, left and reached again while it runs -------------------------------------
echo 12 >"$machine/state/slow-update"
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
for _ in $(seq 120); do
    grep -q "PYTHON RESTORE" "$scratch/ostrilo.log" && break
    kill -0 "$app_pid" 2>/dev/null || fail "ostrilo ended during the restore"
    sleep 0.25
done
grep -q "PYTHON RESTORE" "$scratch/ostrilo.log" || fail "the restore did not reach its last step: $(tail -n 5 "$scratch/ostrilo.log")"
sleep 2
sidebar Restore
expect_texts 15 "back on the restore screen after its end" "Restore completed successfully." "Downloading snapshot"
seen "Starting restore" && fail "the ended restore still says it runs: $(window_text)"
seen "already running" && fail "the notice of the refused second restore outlived the restore: $(window_text)"
say "a restore left and reached again, running and ended, keeps its lines"

# ---- a cask that will not install -------------------------------------------------------------
rm -f "$machine/state/slow-update"
rm -rf "$scratch/home/Applications/Slack.app"
: >"$machine/state/fail-installs"
restore_the_device
expect_texts 60 "after the failed cask install" "Failed to install missing app" "Slack failed"
rm -f "$machine/state/fail-installs"
grep -qF 'Restore failed: Failed to install missing app `Slack` (cask `slack`)' "$scratch/ostrilo.log" &&
    grep -qF '`brew install --cask slack` exited with status exit status: 1: Error: no bottle for install --cask slack' "$scratch/ostrilo.log" ||
    fail "the console lacks the failure's cause: $(tail -n 8 "$scratch/ostrilo.log")"
say "a failed cask install ends its line and leaves Homebrew's words on the console"

# ---- the hovered secondary button and sidebar link, in both themes ------------------------------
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
sidebar Settings
expect_texts 15 "on the settings screen" "Appearance" "Choose how OSTRILO"
# OCR reads the line above the theme buttons but not their small bold words: the row of buttons
# is found from the line, 1.25rem under it and 42px high; "Light" is the first button, "Dark" the
# second. A hovered button's word is measured in a box around it, right of its emoji, that stays
# inside the button as the card and the button rise under the pointer.
read -r row_left row_top _ row_height < <(word_box "Choose")
[[ -n "${row_left:-}" ]] || fail "no line \"Choose how OSTRILO looks.\" found: $(window_text)"
button_y=$((row_top + row_height + 20 + 21))
declare -A button_x=([Light]=$((row_left + 50)) [Dark]=$((row_left + 165)))
declare -A word_box=([Light]="50x22+$((row_left + 40))+$((button_y - 17))" [Dark]="48x22+$((row_left + 154))+$((button_y - 17))")
for theme in Light Dark; do
    other=Dark
    [[ $theme == Dark ]] && other=Light
    xdotool mousemove --window "$window" "${button_x[$theme]}" "$button_y" click 1
    hover "${button_x[$other]}" "$button_y" || fail "no screenshot"
    convert "$scratch/window.png" -crop "${word_box[$other]}" +repage "$artifacts/$evidence.$theme-$other.png"
    ratio=$(contrast_in "${word_box[$other]}")
    at_least "$ratio" 4.5 || fail "$theme theme: the hovered \"$other\" button's text has a contrast of $ratio:1, below 4.5:1"
    say "$theme theme: hovered \"$other\" button at $ratio:1"

    look || fail "no screenshot"
    read -r left top width height < <(word_box "Dashboard")
    [[ -n "${left:-}" ]] || fail "$theme theme: no \"Dashboard\" link: $(window_text)"
    hover $((left + width / 2)) $((top + height / 2)) || fail "no screenshot"
    convert "$scratch/window.png" -crop "$((width + 4))x$((height + 4))+$((left - 2))+$((top - 2))" +repage "$artifacts/$evidence.$theme-Dashboard.png"
    ratio=$(contrast_in "$((width + 4))x$((height + 4))+$((left - 2))+$((top - 2))")
    at_least "$ratio" 4.5 || fail "$theme theme: the hovered \"Dashboard\" link has a contrast of $ratio:1, below 4.5:1"
    say "$theme theme: hovered \"Dashboard\" link at $ratio:1"
done
pass
